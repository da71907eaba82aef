// The builder of the AnyTLS outbound.

#include <koru_proxy/anytls.hpp>
#include <koru_proxy/outbound_builders.hpp>

#include "anytls/adapter.hpp"
#include "builder_support.hpp"

namespace koru_proxy {

using koru_common::AdapterPtr;
using koru_common::fail;

namespace {

// Name and dialer come from the context; the client settings and extra roots keep their defaults.
// The text error from create is wrapped as an outbound error.
BuildResult build_anytls(const AnyTlsOptions& options, const OutboundBuildContext& context) {
  auto adapter = AnyTlsAdapter::create(context.name, options, context.dialer);
  if (!adapter) return fail(outbound_error(std::move(adapter.error())));
  return AdapterPtr(std::move(*adapter));
}

}  // namespace

// Ties the AnyTLS options type to build_anytls, with a separate error for a mismatched record.
void register_anytls(OutboundBuilderRegistry& registry) {
  register_builder<AnyTlsOptions>(registry, koru_common::AdapterType::AnyTLS, wrong_record("anytls"), build_anytls);
}

}  // namespace koru_proxy
