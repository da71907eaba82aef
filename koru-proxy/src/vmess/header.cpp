#include "vmess/header.hpp"

#include <cstring>
#include <functional>

#include <fmt/format.h>
#include <openssl/aes.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <koru_common/protocol_clock.hpp>

#include "aead.hpp"

namespace koru_proxy::vmess {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::read_exact;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::string_view kKdfRoot = "VMess AEAD KDF";
constexpr std::string_view kVmessConstant = "c48619fe-8f02-49e0-b9e9-edf763e17e21";

std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using Digest = std::array<std::uint8_t, 32>;

// Hash of level `level` over `msg`, the path's first `level` keys applied.
Digest nested(const std::vector<std::span<const std::uint8_t>>& path, std::size_t level,
              std::span<const std::uint8_t> msg) {
  Digest out{};
  if (level == 0) {
    SHA256(msg.data(), msg.size(), out.data());
    return out;
  }
  std::array<std::uint8_t, 64> key{};
  const auto k = path[level - 1];
  if (k.size() > 64) {
    const Digest hk = nested(path, level - 1, k);
    std::memcpy(key.data(), hk.data(), hk.size());
  } else {
    std::memcpy(key.data(), k.data(), k.size());
  }
  Bytes buf(64 + std::max<std::size_t>(msg.size(), 32));
  for (std::size_t i = 0; i < 64; ++i) buf[i] = key[i] ^ 0x36;
  std::memcpy(buf.data() + 64, msg.data(), msg.size());
  const Digest inner = nested(path, level - 1, std::span<const std::uint8_t>(buf.data(), 64 + msg.size()));
  for (std::size_t i = 0; i < 64; ++i) buf[i] = key[i] ^ 0x5C;
  std::memcpy(buf.data() + 64, inner.data(), inner.size());
  return nested(path, level - 1, std::span<const std::uint8_t>(buf.data(), 64 + inner.size()));
}

Key16 key16(const Digest& d) {
  Key16 k{};
  std::memcpy(k.data(), d.data(), 16);
  return k;
}

std::array<std::uint8_t, 12> nonce12(const Digest& d) {
  std::array<std::uint8_t, 12> n{};
  std::memcpy(n.data(), d.data(), 12);
  return n;
}

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> a{};
  RAND_bytes(a.data(), a.size());
  return a;
}

}  // namespace

std::array<std::uint8_t, 32> kdf(std::initializer_list<std::span<const std::uint8_t>> path,
                                 std::span<const std::uint8_t> input) {
  const std::vector<std::span<const std::uint8_t>> p(path);
  return nested(p, p.size(), input);
}

Key16 command_key(const std::array<std::uint8_t, 16>& user_id) {
  Bytes buf(user_id.begin(), user_id.end());
  buf.insert(buf.end(), kVmessConstant.begin(), kVmessConstant.end());
  Key16 out{};
  MD5(buf.data(), buf.size(), out.data());
  return out;
}

std::uint32_t crc32(std::span<const std::uint8_t> data) noexcept {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::uint32_t fnv1a32(std::span<const std::uint8_t> data) noexcept {
  std::uint32_t h = 0x811C9DC5u;
  for (std::uint8_t b : data) {
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

Key16 auth_id(const Key16& cmd_key, std::uint64_t unix_seconds, std::array<std::uint8_t, 4> random) {
  const Key16 key = key16(kdf({text(kKdfRoot), text("AES Auth ID Encryption")}, cmd_key));
  Bytes block;
  for (int s = 56; s >= 0; s -= 8) block.push_back(static_cast<std::uint8_t>(unix_seconds >> s));
  block.insert(block.end(), random.begin(), random.end());
  put32(block, crc32(block));
  AES_KEY aes;
  AES_set_encrypt_key(key.data(), 128, &aes);
  Key16 out{};
  AES_encrypt(block.data(), out.data(), &aes);
  return out;
}

koru_common::Result<RequestHeader, std::string> seal_request_header(
    const Key16& cmd_key, std::uint8_t security, Command command, const koru_common::Metadata& metadata,
    std::chrono::system_clock::time_point now) {
  RequestHeader out;
  out.body_key = random_bytes<16>();
  out.body_iv = random_bytes<16>();
  out.response_auth = random_bytes<1>()[0];
  const auto conn_nonce = random_bytes<8>();

  const auto since = now.time_since_epoch();
  const std::uint64_t secs =
      since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  const Key16 aid = auth_id(cmd_key, secs, random_bytes<4>());
  const std::uint8_t padding = random_bytes<1>()[0] & 0x0F;

  Bytes ins;
  ins.reserve(64 + 256);
  ins.push_back(1);
  ins.insert(ins.end(), out.body_iv.begin(), out.body_iv.end());
  ins.insert(ins.end(), out.body_key.begin(), out.body_key.end());
  ins.push_back(out.response_auth);
  ins.push_back(0x01);
  ins.push_back(static_cast<std::uint8_t>((padding << 4) | ((security + 3) & 0x0F)));
  ins.push_back(0);
  ins.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(command) + 1));
  if (command != Command::Mux) {
    const std::string_view host = metadata.host.view();
    if (!host.empty()) {
      if (host.size() > 255) return fail(fmt::format("vmess: domain too long ({} bytes, max 255)", host.size()));
      put16(ins, metadata.destination_port);
      ins.push_back(2);
      ins.push_back(static_cast<std::uint8_t>(host.size()));
      ins.insert(ins.end(), host.begin(), host.end());
    } else if (metadata.destination_ip) {
      put16(ins, metadata.destination_port);
      const auto& ip = *metadata.destination_ip;
      if (ip.is_v4()) {
        ins.push_back(1);
        const auto b = ip.to_v4().to_bytes();
        ins.insert(ins.end(), b.begin(), b.end());
      } else {
        ins.push_back(3);
        const auto b = ip.to_v6().to_bytes();
        ins.insert(ins.end(), b.begin(), b.end());
      }
    } else {
      return fail(std::string("vmess: no destination address"));
    }
  }
  Bytes pad(padding);
  if (padding) RAND_bytes(pad.data(), pad.size());
  ins.insert(ins.end(), pad.begin(), pad.end());
  put32(ins, fnv1a32(ins));
  const std::size_t n = ins.size();

  const auto derive = [&](std::string_view label) {
    return kdf({text(kKdfRoot), text(label), aid, conn_nonce}, cmd_key);
  };
  const Key16 header_key = key16(derive("VMess Header AEAD Key"));
  const auto header_nonce = nonce12(derive("VMess Header AEAD Nonce"));
  const Key16 length_key = key16(derive("VMess Header AEAD Key_Length"));
  const auto length_nonce = nonce12(derive("VMess Header AEAD Nonce_Length"));

  Bytes& h = out.header;
  h.resize(16 + 18 + 8 + n + 16);
  std::memcpy(h.data(), aid.data(), 16);
  h[16] = static_cast<std::uint8_t>(n >> 8);
  h[17] = static_cast<std::uint8_t>(n);
  if (!AeadCipher::aes128gcm(length_key)
           ->seal_detached(length_nonce, aid, std::span<std::uint8_t>(h.data() + 16, 2),
                           std::span<std::uint8_t, 16>(h.data() + 18, 16))) {
    return fail(std::string("vmess: length encrypt failed"));
  }
  std::memcpy(h.data() + 34, conn_nonce.data(), 8);
  std::memcpy(h.data() + 42, ins.data(), n);
  if (!AeadCipher::aes128gcm(header_key)
           ->seal_detached(header_nonce, aid, std::span<std::uint8_t>(h.data() + 42, n),
                           std::span<std::uint8_t, 16>(h.data() + 42 + n, 16))) {
    return fail(std::string("vmess: header encrypt failed"));
  }
  return out;
}

koru_common::Result<RequestHeader, std::string> seal_request_header(const Key16& cmd_key, std::uint8_t security,
                                                                    Command command,
                                                                    const koru_common::Metadata& metadata) {
  return seal_request_header(cmd_key, security, command, metadata, koru_common::protocol_now());
}

Key16 response_half(const Key16& v) {
  Digest d{};
  SHA256(v.data(), v.size(), d.data());
  return key16(d);
}

asio::awaitable<IoResult<void>> read_response_header(koru_common::ProxyStream& stream, const Key16& response_key,
                                                     const Key16& response_iv, std::uint8_t expected) {
  const Key16 len_key = key16(kdf({text(kKdfRoot), text("AEAD Resp Header Len Key")}, response_key));
  const auto len_nonce = nonce12(kdf({text(kKdfRoot), text("AEAD Resp Header Len IV")}, response_iv));
  std::array<std::uint8_t, 18> len{};
  if (auto r = co_await read_exact(stream, len, "early eof"); !r) co_return fail(std::move(r.error()));
  if (!AeadCipher::aes128gcm(len_key)->open_detached(len_nonce, {}, std::span<std::uint8_t>(len.data(), 2),
                                                     std::span<const std::uint8_t, 16>(len.data() + 2, 16))) {
    co_return fail(IoError(IoErrorKind::InvalidData, "vmess: response length AEAD open failed"));
  }
  const std::size_t m = (std::size_t(len[0]) << 8) | len[1];
  const Key16 hdr_key = key16(kdf({text(kKdfRoot), text("AEAD Resp Header Key")}, response_key));
  const auto hdr_nonce = nonce12(kdf({text(kKdfRoot), text("AEAD Resp Header IV")}, response_iv));
  Bytes body(m + 16);
  if (auto r = co_await read_exact(stream, body, "early eof"); !r) co_return fail(std::move(r.error()));
  if (!AeadCipher::aes128gcm(hdr_key)->open_detached(hdr_nonce, {}, std::span<std::uint8_t>(body.data(), m),
                                                     std::span<const std::uint8_t, 16>(body.data() + m, 16))) {
    co_return fail(IoError(IoErrorKind::InvalidData, "vmess: response header AEAD open failed"));
  }
  if (m == 0 || body[0] != expected) {
    co_return fail(IoError(IoErrorKind::InvalidData, "vmess: response header verification byte mismatch"));
  }
  co_return IoResult<void>{};
}

}  // namespace koru_proxy::vmess
