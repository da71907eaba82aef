#include <koru_proxy/vmess.hpp>

namespace koru_proxy {

std::string_view to_string(VmessCipher v) noexcept {
  switch (v) {
    case VmessCipher::Aes128Gcm:
      return "aes-128-gcm";
    case VmessCipher::Chacha20Poly1305:
      return "chacha20-poly1305";
    case VmessCipher::None:
      return "none";
  }
  return "?";
}

}  // namespace koru_proxy
