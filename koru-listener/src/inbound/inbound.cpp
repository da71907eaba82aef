/*
 * Gives inbounds their clock, the decision whether a client must authenticate, and the listener's
 * fixed route, each falling back when the optional part is absent: no tunnel means the steady
 * clock, no auth means no login.
 */
#include "koru_listener/inbound.hpp"

namespace koru_listener {

std::shared_ptr<koru_common::time::TimeSource> InboundContext::time() const {
  return tunnel ? tunnel->time_source() : koru_common::time::steady_time_source();
}

bool InboundContext::requires_auth(const koru_common::IpAddr& ip) const {
  return auth && auth->has_users() && !auth->skips_auth(ip);
}

void InboundContext::apply_special_route(koru_common::Metadata& m) const {
  koru_listener::apply_special_route(special_route, m);
}

void apply_special_route(const std::optional<koru_config::ListenerSpecialRoute>& route,
                         koru_common::Metadata& m) {
  if (!route) return;
  // Proxy and rule are independent: a route with only a proxy passes an empty rule along.
  std::optional<koru_common::CompactText> proxy, rule;
  if (route->proxy) proxy = koru_common::CompactText(*route->proxy);
  if (route->rule) rule = koru_common::CompactText(*route->rule);
  m.set_listener_route(std::move(proxy), std::move(rule));
}

}  // namespace koru_listener
