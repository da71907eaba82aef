// Subscription bodies, which strangers' servers hand us, through detection,
// the one Base64 unwrap and every reader (share links of each scheme, YAML
// proxy lists, JSON outbound lists). Nothing may crash or leak, and every
// node that comes out has an id and an endpoint the readers' own check takes.
#include <cstdlib>
#include <string_view>

#include "tarvo_subscription/content.hpp"
#include "tarvo_subscription/node_id.hpp"
#include "tarvo_subscription/share_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto out = tarvo_subscription::parse_subscription_content(text);
  for (const auto& node : out.nodes) {
    if (!node.id.starts_with("node-") || node.id.size() != 21) std::abort();
    if (!tarvo_subscription::check_endpoint(node.server, node.port)) std::abort();
    (void)node.validate();
  }
  for (const auto& issue : out.issues)
    if (issue.message.empty()) std::abort();
  const std::size_t before = out.nodes.size();
  if (tarvo_subscription::dedupe_nodes(std::move(out.nodes)).size() > before) std::abort();
  return 0;
}
