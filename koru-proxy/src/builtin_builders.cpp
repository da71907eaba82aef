// The builders of the nodes that open no socket of their own: the sinks behind
// REJECT, REJECT-DROP, PASS and PASS-RULE, and the rematch control node. They
// do not read the record they are given, apart from rematch.

#include <koru_proxy/outbound_builders.hpp>
#include <koru_proxy/reject.hpp>

#include "builder_support.hpp"

namespace koru_proxy {

using koru_common::AdapterPtr;
using koru_common::AdapterType;

namespace {

BuildResult build_rematch(const RematchOptions& options, const OutboundBuildContext& context) {
  return AdapterPtr(
      std::make_shared<RematchOutbound>(context.name, options.target_rematch_name, options.target_sub_rule));
}

}  // namespace

void register_builtin_nodes(OutboundBuilderRegistry& registry) {
  register_builder<RematchOptions>(registry, AdapterType::Rematch, wrong_record("rematch"), build_rematch);
  for (AdapterType kind :
       {AdapterType::Reject, AdapterType::RejectDrop, AdapterType::Pass, AdapterType::PassRule}) {
    registry.set(kind, [kind](const OutboundSpec&, const OutboundBuildContext&) -> BuildResult {
      return AdapterPtr(std::make_shared<RejectOutbound>(kind));
    });
  }
}

}  // namespace koru_proxy
