#include "koru_common/adapter.hpp"

namespace koru_common {

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> OutboundAdapter::connect_over(ProxyStreamPtr stream,
                                                                                  const Metadata& metadata) {
  (void)metadata;
  stream.reset();  // released as soon as the call is awaited
  co_return fail(ProxyError::not_supported(fmt::format("{}: connect_over not supported", name())));
}

AdapterPtr OutboundAdapter::current_member(const Metadata& metadata) const {
  (void)metadata;
  return nullptr;
}

AdapterPtr OutboundAdapter::inner_for(const Metadata& metadata) const {
  (void)metadata;
  return nullptr;
}

}  // namespace koru_common
