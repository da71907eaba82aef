#include "proxies/dial_options_adapter.hpp"

#include <koru_common/socket_protect.hpp>

namespace koru_config {

using koru_common::Metadata;
using koru_common::PacketConnPtr;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;

koru_common::DialContext dial_context_for(const koru_proxy::DialOptions& options) {
  koru_common::DialContext context;
  context.routing_mark = options.routing_mark;
  context.interface_name = options.interface_name
                               ? options.interface_name
                               : koru_common::socket_protect::global_dial_context().interface_name;
  context.tfo = options.tfo;
  context.mptcp = options.mptcp;
  context.ip_version = options.ip_version;
  return context;
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> DialOptionsAdapter::dial_tcp(const Metadata& metadata) {
  auto context = dial_context_for(options_);
  auto op = inner_->dial_tcp(metadata);
  auto result = co_await koru_common::socket_protect::with_dial_context(std::move(context), std::move(op));
  co_return result;
}

asio::awaitable<Result<PacketConnPtr, ProxyError>> DialOptionsAdapter::dial_udp(const Metadata& metadata) {
  auto context = dial_context_for(options_);
  auto op = inner_->dial_udp(metadata);
  auto result = co_await koru_common::socket_protect::with_dial_context(std::move(context), std::move(op));
  co_return result;
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> DialOptionsAdapter::connect_over(
    ProxyStreamPtr stream, const Metadata& metadata) {
  auto context = dial_context_for(options_);
  auto op = inner_->connect_over(std::move(stream), metadata);
  auto result = co_await koru_common::socket_protect::with_dial_context(std::move(context), std::move(op));
  co_return result;
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> MemberHandle::dial_tcp(const Metadata& metadata) {
  auto result = co_await inner_->dial_tcp(metadata);
  co_return result;
}

asio::awaitable<Result<PacketConnPtr, ProxyError>> MemberHandle::dial_udp(const Metadata& metadata) {
  auto result = co_await inner_->dial_udp(metadata);
  co_return result;
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> MemberHandle::connect_over(ProxyStreamPtr stream,
                                                                               const Metadata& metadata) {
  auto result = co_await inner_->connect_over(std::move(stream), metadata);
  co_return result;
}

}  // namespace koru_config
