// Where the update meets the content readers: format detection with one
// Base64 unwrap and the share-link, YAML and JSON readers (their issues are
// dropped here), and the removal of duplicates by fingerprint.
#include "tarvo_subscription/content.hpp"
#include "tarvo_subscription/node_id.hpp"
#include "tarvo_subscription/update.hpp"

namespace tarvo_subscription {

ContentReaders default_content_readers() {
  ContentReaders readers;
  readers.parse = [](std::string_view text, std::vector<ParseIssue>& skipped) {
    ParseOutput out = parse_subscription_content(text);
    skipped.insert(skipped.end(), out.issues.begin(), out.issues.end());
    return std::move(out.nodes);
  };
  readers.dedupe = [](std::vector<tarvo_node::Node> nodes) { return dedupe_nodes(std::move(nodes)); };
  return readers;
}

}  // namespace tarvo_subscription
