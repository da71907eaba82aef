// Provider and rule-set payloads, which servers hand us, through their YAML
// reader: events straight into JSON (scalars typed, keys as written, a
// collection key as its JSON text, a repeated key keeping the later value),
// with the tags, the alias expansion budget and the depth limit of the
// document reader. Its callers run the nesting pre-check first, and so does
// this target; the reader runs on the calling thread instead of the parse
// thread (of the same stack size). An accepted payload is JSON with valid
// UTF-8 only: it dumps as JSON text without a throw.
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include <koru_common/yaml.hpp>

#include "document/yaml_payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!koru_common::yaml::fits_default_stack(text)) return 0;
  auto payload = koru_config::yaml_tree::parse_payload_json(text);
  if (!payload) {
    if (payload.error().to_string().empty()) std::abort();
    return 0;
  }
  (void)payload->dump();
  return 0;
}
