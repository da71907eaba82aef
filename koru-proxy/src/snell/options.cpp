#include <koru_proxy/snell.hpp>

namespace koru_proxy {

std::string_view to_string(SnellObfsMode v) noexcept {
  switch (v) {
    case SnellObfsMode::Off:
      return "off";
    case SnellObfsMode::Http:
      return "http";
    case SnellObfsMode::Tls:
      return "tls";
  }
  return "?";
}

std::string_view to_string(SnellVersion v) noexcept {
  switch (v) {
    case SnellVersion::V3:
      return "v3";
    case SnellVersion::V4:
      return "v4";
    case SnellVersion::V5:
      return "v5";
    case SnellVersion::V6:
      return "v6";
  }
  return "?";
}

std::string_view to_string(SnellV6Mode v) noexcept {
  switch (v) {
    case SnellV6Mode::Default:
      return "default";
    case SnellV6Mode::Unshaped:
      return "unshaped";
    case SnellV6Mode::UnsafeRaw:
      return "unsafe-raw";
  }
  return "?";
}

}  // namespace koru_proxy
