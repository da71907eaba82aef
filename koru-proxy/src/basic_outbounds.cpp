#include "koru_proxy/basic_outbounds.hpp"

#include <chrono>

#include <fmt/format.h>

#include <koru_common/log.hpp>

#include "direct/adapter.hpp"
#include "koru_proxy/http/adapter.hpp"
#include "koru_proxy/reject.hpp"
#include "koru_proxy/socks5/adapter.hpp"

namespace koru_proxy {

using koru_common::AdapterPtr;
using koru_common::AdapterType;
using koru_common::fail;
using koru_common::Result;

namespace {

OutboundBuildError wrong_record(std::string_view kind) {
  return OutboundBuildError{OutboundBuildError::Stage::Outbound,
                            fmt::format("{}: the entry's record is not of this kind", kind)};
}

Result<AdapterPtr, OutboundBuildError> build_direct(const OutboundSpec& spec, const OutboundBuildContext& context) {
  const auto* options = std::get_if<DirectOptions>(&spec);
  if (!options) return fail(wrong_record("direct"));
  if (!options->nameservers.empty() && !options->shared_resolver) {
    koru_common::log::warn("koru_proxy::direct",
                           fmt::format("direct[{}]: its own dns list is not used by this build; names resolve "
                                       "through the core's resolver",
                                       context.name));
  }
  std::optional<std::chrono::milliseconds> timeout;
  if (options->connect_timeout_seconds && *options->connect_timeout_seconds > 0) {
    const std::uint64_t capped = std::min<std::uint64_t>(*options->connect_timeout_seconds, 946080000);
    timeout = std::chrono::seconds(static_cast<std::int64_t>(capped));
  }
  return AdapterPtr(std::make_shared<DirectAdapter>(options->kind, options->shared_resolver, timeout));
}

Result<AdapterPtr, OutboundBuildError> build_http(const OutboundSpec& spec, const OutboundBuildContext& context) {
  const auto* options = std::get_if<HttpOptions>(&spec);
  if (!options) return fail(wrong_record("http"));
  std::optional<HttpAdapter::Credentials> credentials;
  if (options->credentials) credentials.emplace(options->credentials->username, options->credentials->password);
  return AdapterPtr(std::make_shared<HttpAdapter>(context.name, options->server, options->port,
                                                  std::move(credentials), options->tls, options->skip_cert_verify,
                                                  options->headers, context.dialer));
}

Result<AdapterPtr, OutboundBuildError> build_socks5(const OutboundSpec& spec, const OutboundBuildContext& context) {
  const auto* options = std::get_if<Socks5Options>(&spec);
  if (!options) return fail(wrong_record("socks5"));
  std::optional<Socks5Adapter::Credentials> credentials;
  if (options->credentials) credentials.emplace(options->credentials->username, options->credentials->password);
  auto adapter = std::make_shared<Socks5Adapter>(context.name, options->server, options->port,
                                                 std::move(credentials), options->tls, options->skip_cert_verify,
                                                 context.dialer);
  adapter->set_udp(options->udp);
  return AdapterPtr(std::move(adapter));
}

Result<AdapterPtr, OutboundBuildError> build_rematch(const OutboundSpec& spec, const OutboundBuildContext& context) {
  const auto* options = std::get_if<RematchOptions>(&spec);
  if (!options) return fail(wrong_record("rematch"));
  return AdapterPtr(
      std::make_shared<RematchOutbound>(context.name, options->target_rematch_name, options->target_sub_rule));
}

}  // namespace

void register_basic_outbounds(OutboundBuilderRegistry& registry) {
  registry.set(AdapterType::Direct, build_direct);
  registry.set(AdapterType::Compatible, build_direct);
  registry.set(AdapterType::Http, build_http);
  registry.set(AdapterType::Socks5, build_socks5);
  registry.set(AdapterType::Rematch, build_rematch);
  for (AdapterType kind : {AdapterType::Reject, AdapterType::RejectDrop, AdapterType::Pass, AdapterType::PassRule}) {
    registry.set(kind, [kind](const OutboundSpec&, const OutboundBuildContext&) -> Result<AdapterPtr, OutboundBuildError> {
      return AdapterPtr(std::make_shared<RejectOutbound>(kind));
    });
  }
}

}  // namespace koru_proxy
