#include "koru_transport/tls/tls_options.hpp"

#include <arpa/inet.h>

namespace koru_transport::tls {

std::uint16_t protocol_version(TlsVersion v) noexcept { return v == TlsVersion::Tls12 ? 0x0303 : 0x0304; }

bool is_ip_literal(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  const std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string normalize_server_name(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    std::string_view inner = name.substr(1, name.size() - 2);
    if (is_ip_literal(inner)) return std::string(inner);
  }
  return std::string(name);
}

}  // namespace koru_transport::tls
