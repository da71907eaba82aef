#pragma once
// What the protocols' builders (src/<protocol>/builder.cpp) share: the
// registration of a builder that takes its own record, and the texts of
// their refusals.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <koru_proxy/mux_options.hpp>
#include <koru_proxy/outbound_builders.hpp>

namespace koru_proxy {

// A refusal of the outbound itself (no TLS or transport stage).
inline OutboundBuildError outbound_error(std::string text) {
  return OutboundBuildError{OutboundBuildError::Stage::Outbound, std::move(text)};
}

// The builder of `kind` was handed another protocol's record.
inline OutboundBuildError wrong_record(std::string_view kind) {
  return outbound_error(fmt::format("{}: the entry's record is not of this kind", kind));
}


using BuildResult = koru_common::Result<koru_common::AdapterPtr, OutboundBuildError>;

// Sets the builder of `kind` to `build`, which is handed the entry's record
// of type Options; any other record is refused with `not_this_kind`.
//
//   register_builder<TrojanOptions>(registry, AdapterType::Trojan, wrong_record("trojan"), build_trojan);
template <class Options, class Build>
void register_builder(OutboundBuilderRegistry& registry, koru_common::AdapterType kind,
                      OutboundBuildError not_this_kind, Build build) {
  registry.set(kind,
               [not_this_kind = std::move(not_this_kind), build](
                   const OutboundSpec& spec, const OutboundBuildContext& context) -> BuildResult {
                 const auto* options = std::get_if<Options>(&spec);
                 if (!options) return koru_common::fail(not_this_kind);
                 return build(*options, context);
               });
}

}  // namespace koru_proxy
