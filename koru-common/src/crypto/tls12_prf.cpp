#include "koru_common/crypto/tls12_prf.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <openssl/digest.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>

namespace koru_common::crypto::tls12_prf {
namespace {

const EVP_MD* digest(Hash hash) { return hash == Hash::sha384 ? EVP_sha384() : EVP_sha256(); }

struct HmacCtx {
  HMAC_CTX ctx;
  HmacCtx() { HMAC_CTX_init(&ctx); }
  ~HmacCtx() { HMAC_CTX_cleanup(&ctx); }
  HmacCtx(const HmacCtx&) = delete;
  HmacCtx& operator=(const HmacCtx&) = delete;
};

// One HMAC under the context's key over the concatenation of parts; the
// context keeps its key for the next call.
bool hmac(HMAC_CTX* ctx, std::span<const std::span<const std::uint8_t>> parts, std::uint8_t* mac) {
  if (!HMAC_Init_ex(ctx, nullptr, 0, nullptr, nullptr)) return false;
  for (const auto& part : parts)
    if (!HMAC_Update(ctx, part.data(), part.size())) return false;
  unsigned len = 0;
  return HMAC_Final(ctx, mac, &len) == 1;
}

std::unexpected<std::string> hmac_failed() { return std::unexpected<std::string>("tls12 prf: hmac failed"); }

}  // namespace

Result<void, std::string> p_hash(Hash hash, std::span<const std::uint8_t> secret,
                                 std::span<const std::uint8_t> seed, std::span<std::uint8_t> out) {
  const EVP_MD* md = digest(hash);
  const std::size_t mac_len = EVP_MD_size(md);
  HmacCtx h;
  if (!HMAC_Init_ex(&h.ctx, secret.data(), secret.size(), md, nullptr)) return hmac_failed();
  // A(0) = seed, A(i) = HMAC(secret, A(i-1)); each output block is
  // HMAC(secret, A(i) + seed).
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> a{}, block{};
  std::span<const std::uint8_t> prev = seed;
  std::size_t done = 0;
  while (done < out.size()) {
    const std::span<const std::uint8_t> a_parts[] = {prev};
    if (!hmac(&h.ctx, a_parts, a.data())) return hmac_failed();
    prev = std::span<const std::uint8_t>(a.data(), mac_len);
    const std::span<const std::uint8_t> out_parts[] = {prev, seed};
    if (!hmac(&h.ctx, out_parts, block.data())) return hmac_failed();
    const std::size_t take = std::min(mac_len, out.size() - done);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
  OPENSSL_cleanse(a.data(), a.size());
  OPENSSL_cleanse(block.data(), block.size());
  return {};
}

Result<void, std::string> prf(Hash hash, std::span<const std::uint8_t> secret, std::string_view label,
                              std::span<const std::uint8_t> seed, std::span<std::uint8_t> out) {
  std::vector<std::uint8_t> label_seed(label.begin(), label.end());
  label_seed.insert(label_seed.end(), seed.begin(), seed.end());
  return p_hash(hash, secret, label_seed, out);
}

}  // namespace koru_common::crypto::tls12_prf
