// Hostile configuration text through the document reader that every load
// starts with (koru-cli check among them): the nesting pre-check, the tree
// (tags, anchors and aliases under their expansion budget, the depth limit,
// bad UTF-8, huge scalars), then the top-level record and every section
// reader behind it. The load runs the reader on its parse thread, whose stack
// is the size of the main thread's; here it runs on the calling thread, which
// spares a thread per input. An error is the expected outcome; the unknown
// keys of an accepted document hold valid UTF-8 only (they dump as JSON).
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include <koru_common/log.hpp>
#include <koru_common/yaml.hpp>

#include "document/raw_config.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  koru_common::log::set_level(koru_common::log::Level::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!koru_common::yaml::fits_default_stack(text)) return 0;  // the load's first check
  auto doc = koru_config::yaml_tree::read_document(text);
  if (!doc && doc.error().to_string().empty()) std::abort();
  if (doc) (void)nlohmann::json(doc->extra).dump();
  return 0;
}
