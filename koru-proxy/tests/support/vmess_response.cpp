#include "support/vmess_response.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#include "aead.hpp"
#include "support/peers.hpp"

namespace proxy_test {

std::vector<std::uint8_t> vmess_response(const koru_proxy::vmess::Key16& rk,
                                         const koru_proxy::vmess::Key16& ri,
                                         const std::vector<std::uint8_t>& body) {
  namespace vmess = koru_proxy::vmess;
  auto k = [](std::string_view l, const vmess::Key16& x) {
    return vmess::kdf({bytes("VMess AEAD KDF"), bytes(l)}, x);
  };
  const auto lk = k("AEAD Resp Header Len Key", rk);
  const auto ln = k("AEAD Resp Header Len IV", ri);
  const auto hk = k("AEAD Resp Header Key", rk);
  const auto hn = k("AEAD Resp Header IV", ri);
  std::vector<std::uint8_t> out(18 + body.size() + 16);
  out[0] = static_cast<std::uint8_t>(body.size() >> 8);
  out[1] = static_cast<std::uint8_t>(body.size());
  koru_proxy::AeadKey(EVP_aead_aes_128_gcm(), std::span<const std::uint8_t>(lk.data(), 16))
      .seal_detached(std::span<const std::uint8_t, 12>(ln.data(), 12), {},
                     std::span<std::uint8_t>(out.data(), 2), std::span<std::uint8_t, 16>(out.data() + 2, 16));
  std::copy(body.begin(), body.end(), out.begin() + 18);
  koru_proxy::AeadKey(EVP_aead_aes_128_gcm(), std::span<const std::uint8_t>(hk.data(), 16))
      .seal_detached(std::span<const std::uint8_t, 12>(hn.data(), 12), {},
                     std::span<std::uint8_t>(out.data() + 18, body.size()),
                     std::span<std::uint8_t, 16>(out.data() + 18 + body.size(), 16));
  return out;
}

}  // namespace proxy_test
