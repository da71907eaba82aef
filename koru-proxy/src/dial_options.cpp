#include <koru_proxy/dial_options.hpp>

#include <fmt/format.h>

#include "option_text.hpp"

namespace koru_proxy {

using option_text::opt_num;

std::string dump(const DialOptions& v) {
  return fmt::format("mark={} iface={} tfo={} mptcp={} ip-version={}", opt_num(v.routing_mark),
                     v.interface_name ? *v.interface_name : std::string("-"), v.tfo, v.mptcp, v.ip_version);
}

}  // namespace koru_proxy
