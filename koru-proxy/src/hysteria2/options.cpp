#include <koru_proxy/hysteria2.hpp>

namespace koru_proxy {

std::string_view to_string(Hysteria2ObfsKind v) noexcept {
  switch (v) {
    case Hysteria2ObfsKind::None:
      return "none";
    case Hysteria2ObfsKind::Salamander:
      return "salamander";
    case Hysteria2ObfsKind::Gecko:
      return "gecko";
  }
  return "?";
}

}  // namespace koru_proxy
