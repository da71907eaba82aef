// Where the update meets the content readers: format detection with one
// Base64 unwrap and the share-link, YAML and JSON readers, and the removal of
// duplicates by fingerprint.
#include "tarvo_subscription/update.hpp"

namespace tarvo_subscription {

ContentReaders default_content_readers() {
  ContentReaders readers;
  // Bound to the content readers once they are part of this library; until
  // then a body yields no nodes ("no supported nodes found").
  readers.parse = [](std::string_view) { return std::vector<tarvo_engine::Node>{}; };
  readers.dedupe = [](std::vector<tarvo_engine::Node> nodes) { return nodes; };
  return readers;
}

}  // namespace tarvo_subscription
