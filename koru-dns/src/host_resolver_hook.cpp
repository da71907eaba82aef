/*
 * Passes each host lookup on to the resolver that active() returns at the time of the call.
 */
#include <koru_dns/host_resolver_hook.hpp>

namespace koru_dns::host_resolver_hook {

asio::awaitable<koru_common::IoResult<asio::ip::address>> ResolverHostHook::lookup_first(std::string host) {
  // Fetched once and held in the coroutine frame, so the whole lookup stays with one resolver.
  const resolver::ResolverPtr r = active();
  co_return co_await r->lookup_first(std::move(host));
}

asio::awaitable<koru_common::IoResult<std::vector<asio::ip::address>>> ResolverHostHook::lookup(
    std::string host) {
  const resolver::ResolverPtr r = active();
  co_return co_await r->lookup(std::move(host));
}

std::optional<std::vector<asio::ip::address>> ResolverHostHook::lookup_hosts(std::string_view host) {
  return active()->lookup_hosts(host);
}

}  // namespace koru_dns::host_resolver_hook
