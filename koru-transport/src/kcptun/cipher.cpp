#include "koru_transport/kcptun/cipher.hpp"

#include <cstring>

#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <nettle/blowfish.h>
#include <nettle/cast128.h>
#include <nettle/des.h>
#include <nettle/salsa20.h>
#include <nettle/twofish.h>

#include <zlib.h>

namespace koru_transport::kcptun {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

namespace {

constexpr std::size_t kNonceCrc = 20;
constexpr std::size_t kXorTable = 1500;
constexpr std::string_view kXorSalt = "sH3CIVoF#rWLtJo6";

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

class AesBlock final : public BlockCipher {
 public:
  explicit AesBlock(std::span<const std::uint8_t> key) {
    AES_set_encrypt_key(key.data(), static_cast<unsigned>(key.size() * 8), &key_);
  }
  std::size_t block_size() const noexcept override { return 16; }
  void encrypt_block(std::uint8_t* b) const noexcept override { AES_encrypt(b, b, &key_); }

 private:
  AES_KEY key_;
};

class BlowfishBlock final : public BlockCipher {
 public:
  explicit BlowfishBlock(std::span<const std::uint8_t, 32> key) {
    blowfish_set_key(&ctx_, key.size(), key.data());
  }
  std::size_t block_size() const noexcept override { return 8; }
  void encrypt_block(std::uint8_t* b) const noexcept override { blowfish_encrypt(&ctx_, 8, b, b); }

 private:
  blowfish_ctx ctx_;
};

class TwofishBlock final : public BlockCipher {
 public:
  explicit TwofishBlock(std::span<const std::uint8_t, 32> key) {
    twofish_set_key(&ctx_, key.size(), key.data());
  }
  std::size_t block_size() const noexcept override { return 16; }
  void encrypt_block(std::uint8_t* b) const noexcept override { twofish_encrypt(&ctx_, 16, b, b); }

 private:
  twofish_ctx ctx_;
};

class Cast5Block final : public BlockCipher {
 public:
  explicit Cast5Block(std::span<const std::uint8_t, 16> key) { cast5_set_key(&ctx_, key.size(), key.data()); }
  std::size_t block_size() const noexcept override { return 8; }
  void encrypt_block(std::uint8_t* b) const noexcept override { cast128_encrypt(&ctx_, 8, b, b); }

 private:
  cast128_ctx ctx_;
};

class Des3Block final : public BlockCipher {
 public:
  // Encrypt-decrypt-encrypt with three independent keys; parity bits are
  // ignored by the key schedule.
  explicit Des3Block(std::span<const std::uint8_t, 24> key) { des3_set_key(&ctx_, key.data()); }
  std::size_t block_size() const noexcept override { return 8; }
  void encrypt_block(std::uint8_t* b) const noexcept override { des3_encrypt(&ctx_, 8, b, b); }

 private:
  des3_ctx ctx_;
};

constexpr std::uint32_t kDelta = 0x9E3779B9;

class TeaBlock final : public BlockCipher {
 public:
  explicit TeaBlock(std::span<const std::uint8_t, 16> key) {
    for (int i = 0; i < 4; ++i) k_[i] = be32(key.data() + 4 * i);
  }
  std::size_t block_size() const noexcept override { return 8; }
  // 16 rounds: 8 cycles of two Feistel rounds.
  void encrypt_block(std::uint8_t* b) const noexcept override {
    std::uint32_t v0 = be32(b), v1 = be32(b + 4), sum = 0;
    for (int i = 0; i < 8; ++i) {
      sum += kDelta;
      v0 += ((v1 << 4) + k_[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k_[1]);
      v1 += ((v0 << 4) + k_[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k_[3]);
    }
    put_be32(b, v0);
    put_be32(b + 4, v1);
  }

 private:
  std::uint32_t k_[4];
};

class XteaBlock final : public BlockCipher {
 public:
  explicit XteaBlock(std::span<const std::uint8_t, 16> key) {
    for (int i = 0; i < 4; ++i) k_[i] = be32(key.data() + 4 * i);
  }
  std::size_t block_size() const noexcept override { return 8; }
  void encrypt_block(std::uint8_t* b) const noexcept override {
    std::uint32_t v0 = be32(b), v1 = be32(b + 4), sum = 0;
    for (int i = 0; i < 32; ++i) {
      v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k_[sum & 3]);
      sum += kDelta;
      v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k_[(sum >> 11) & 3]);
    }
    put_be32(b, v0);
    put_be32(b + 4, v1);
  }

 private:
  std::uint32_t k_[4];
};

std::uint32_t crc_of(std::span<const std::uint8_t> b) {
  return static_cast<std::uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

}  // namespace

struct KcpCipher::Aead {
  EVP_AEAD_CTX ctx;
  explicit Aead(std::span<const std::uint8_t, 16> key) {
    EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_128_gcm(), key.data(), key.size(), 16, nullptr);
  }
  ~Aead() { EVP_AEAD_CTX_cleanup(&ctx); }
};

std::unique_ptr<BlockCipher> make_tea(std::span<const std::uint8_t, 16> key) {
  return std::make_unique<TeaBlock>(key);
}
std::unique_ptr<BlockCipher> make_xtea(std::span<const std::uint8_t, 16> key) {
  return std::make_unique<XteaBlock>(key);
}

std::vector<std::uint8_t> xor_table(std::span<const std::uint8_t, 32> pass) {
  std::vector<std::uint8_t> table(kXorTable);
  PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(pass.data()), pass.size(),
                         reinterpret_cast<const std::uint8_t*>(kXorSalt.data()), kXorSalt.size(), 32,
                         table.size(), table.data());
  return table;
}

KcpCipher::KcpCipher(KcpCipher&&) noexcept = default;
KcpCipher& KcpCipher::operator=(KcpCipher&&) noexcept = default;
KcpCipher::~KcpCipher() = default;

KcpCipher KcpCipher::from_name(std::string_view name, std::span<const std::uint8_t, 32> pass) {
  KcpCipher c;
  auto first16 = pass.first<16>();
  auto first24 = pass.first<24>();
  c.kind_ = Kind::Block;
  if (name == "null") {
    c.kind_ = Kind::Null;
  } else if (name == "none") {
    c.kind_ = Kind::None;
  } else if (name == "xor") {
    c.kind_ = Kind::Xor;
    c.table_ = xor_table(pass);
  } else if (name == "salsa20") {
    c.kind_ = Kind::Salsa20;
    std::copy(pass.begin(), pass.end(), c.salsa_key_.begin());
  } else if (name == "aes-128") {
    c.block_ = std::make_unique<AesBlock>(first16);
  } else if (name == "aes-192") {
    c.block_ = std::make_unique<AesBlock>(first24);
  } else if (name == "blowfish") {
    c.block_ = std::make_unique<BlowfishBlock>(pass);
  } else if (name == "twofish") {
    c.block_ = std::make_unique<TwofishBlock>(pass);
  } else if (name == "cast5") {
    c.block_ = std::make_unique<Cast5Block>(first16);
  } else if (name == "3des") {
    c.block_ = std::make_unique<Des3Block>(first24);
  } else if (name == "tea") {
    c.block_ = make_tea(first16);
  } else if (name == "xtea") {
    c.block_ = make_xtea(first16);
  } else if (name == "aes-128-gcm") {
    c.kind_ = Kind::Aead;
    c.aead_ = std::make_unique<Aead>(first16);
  } else {
    c.block_ = std::make_unique<AesBlock>(pass);
  }
  return c;
}

std::size_t KcpCipher::header_size() const noexcept {
  switch (kind_) {
    case Kind::Null:
      return 0;
    case Kind::Aead:
      return 12;
    default:
      return kNonceCrc;
  }
}

void KcpCipher::transform(std::span<std::uint8_t> b, bool decrypt) const {
  switch (kind_) {
    case Kind::Null:
    case Kind::None:
    case Kind::Aead:
      return;
    case Kind::Xor: {
      const std::size_t n = std::min(b.size(), kXorTable);
      for (std::size_t i = 0; i < n; ++i) b[i] ^= table_[i];
      return;
    }
    case Kind::Salsa20: {
      if (b.size() <= 8) return;
      salsa20_ctx ctx;
      salsa20_256_set_key(&ctx, salsa_key_.data());
      salsa20_set_nonce(&ctx, b.data());
      salsa20_crypt(&ctx, b.size() - 8, b.data() + 8, b.data() + 8);
      return;
    }
    case Kind::Block: {
      const std::size_t bs = block_->block_size();
      std::uint8_t feedback[16], ks[16];
      std::memcpy(feedback, kBlockIv.data(), bs);
      std::size_t i = 0;
      for (; i + bs <= b.size(); i += bs) {
        std::memcpy(ks, feedback, bs);
        block_->encrypt_block(ks);
        if (decrypt) {
          std::memcpy(feedback, b.data() + i, bs);
          for (std::size_t j = 0; j < bs; ++j) b[i + j] ^= ks[j];
        } else {
          for (std::size_t j = 0; j < bs; ++j) b[i + j] ^= ks[j];
          std::memcpy(feedback, b.data() + i, bs);
        }
      }
      if (i < b.size()) {
        std::memcpy(ks, feedback, bs);
        block_->encrypt_block(ks);
        for (std::size_t j = 0; i + j < b.size(); ++j) b[i + j] ^= ks[j];
      }
      return;
    }
  }
}

void KcpCipher::seal(std::vector<std::uint8_t>& d) const {
  switch (kind_) {
    case Kind::Null:
      return;
    case Kind::Aead: {
      std::uint8_t nonce[12];
      RAND_bytes(nonce, sizeof nonce);
      const std::size_t plain = d.size() - 12;
      std::vector<std::uint8_t> out(plain + 16);
      std::size_t out_len = 0;
      EVP_AEAD_CTX_seal(&aead_->ctx, out.data(), &out_len, out.size(), nonce, sizeof nonce, d.data() + 12,
                        plain, nullptr, 0);
      std::memcpy(d.data(), nonce, 12);
      d.resize(12 + out_len);
      std::memcpy(d.data() + 12, out.data(), out_len);
      return;
    }
    default: {
      RAND_bytes(d.data(), 16);
      const std::uint32_t crc = crc_of(std::span(d).subspan(kNonceCrc));
      for (int i = 0; i < 4; ++i) d[16 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
      transform(d, false);
      return;
    }
  }
}

IoResult<std::span<std::uint8_t>> KcpCipher::open(std::span<std::uint8_t> d) const {
  switch (kind_) {
    case Kind::Null:
      return d;
    case Kind::Aead: {
      if (d.size() <= 27) return fail(IoError(IoErrorKind::InvalidData, "kcp: short aead packet"));
      std::size_t out_len = 0;
      // Opened in place: the plaintext lands where the ciphertext was.
      if (!EVP_AEAD_CTX_open(&aead_->ctx, d.data() + 12, &out_len, d.size() - 12, d.data(), 12, d.data() + 12,
                             d.size() - 12, nullptr, 0)) {
        ERR_clear_error();
        return fail(IoError(IoErrorKind::InvalidData, "kcp: gcm open"));
      }
      return d.subspan(12, out_len);
    }
    default: {
      if (d.size() < kNonceCrc) return fail(IoError(IoErrorKind::InvalidData, "kcp: short crypted packet"));
      transform(d, true);
      const std::uint32_t want = std::uint32_t{d[16]} | (std::uint32_t{d[17]} << 8) |
                                 (std::uint32_t{d[18]} << 16) | (std::uint32_t{d[19]} << 24);
      if (crc_of(d.subspan(kNonceCrc)) != want)
        return fail(IoError(IoErrorKind::InvalidData, "kcp: packet crc mismatch"));
      return d.subspan(kNonceCrc);
    }
  }
}

}  // namespace koru_transport::kcptun
