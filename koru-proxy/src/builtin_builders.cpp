// The builders of the nodes that open no socket of their own: the sinks behind
// REJECT, REJECT-DROP, PASS and PASS-RULE, and the rematch control node. They
// do not read the record they are given, apart from rematch.

#include <koru_proxy/outbound_builders.hpp>
#include <koru_proxy/reject.hpp>

#include "builder_support.hpp"

namespace koru_proxy {

using koru_common::AdapterPtr;
using koru_common::AdapterType;
using koru_common::fail;
using koru_common::Result;

namespace {

Result<AdapterPtr, OutboundBuildError> build_rematch(const OutboundSpec& spec, const OutboundBuildContext& context) {
  const auto* options = std::get_if<RematchOptions>(&spec);
  if (!options) return fail(wrong_record("rematch"));
  return AdapterPtr(
      std::make_shared<RematchOutbound>(context.name, options->target_rematch_name, options->target_sub_rule));
}

}  // namespace

void register_builtin_nodes(OutboundBuilderRegistry& registry) {
  registry.set(AdapterType::Rematch, build_rematch);
  for (AdapterType kind : {AdapterType::Reject, AdapterType::RejectDrop, AdapterType::Pass, AdapterType::PassRule}) {
    registry.set(kind, [kind](const OutboundSpec&, const OutboundBuildContext&) -> Result<AdapterPtr, OutboundBuildError> {
      return AdapterPtr(std::make_shared<RejectOutbound>(kind));
    });
  }
}

}  // namespace koru_proxy
