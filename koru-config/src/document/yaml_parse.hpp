#pragma once
// Parsing configuration text on a fitting stack: the nesting pre-check, then
// the tree built and read on the "yaml-parse" thread while the caller waits.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <koru_common/result.hpp>
#include <koru_common/yaml.hpp>
#include "document/yaml_tree.hpp"
#include "document/yaml_values.hpp"

namespace koru_config::yaml {

// The error of a parse: its display text is final (the nesting message, the
// thread message, the YAML reader's message or a rendered TreeError).
struct ParseError {
  std::string message;
  std::optional<yaml_tree::TreeError> tree;  // when the failure was a TreeError
  const std::string& to_string() const noexcept { return message; }
};

namespace detail {
koru_common::Result<void, ParseError> parse_document_on_thread(
    std::string_view text,
    const std::function<std::optional<yaml_tree::TreeError>(const yaml_tree::YamlNode&,
                                                            const yaml_tree::SourceMap&)>& read_root);
}

// Parses a configuration document and reads its root mapping with
// `read_root(const YamlMap& pairs, const SourceMap&) -> Result<T, TreeError>`.
// A null root reads as an empty mapping; any other non-mapping root fails with
// "expected mapping start" at the root; an error without a location gets the
// root's location. Whatever the parse or `read_root` throws ends the parse
// with "YAML parse failed: <what it threw>"; nothing is raised to the caller.
template <class T, class F>
koru_common::Result<T, ParseError> parse_with_big_stack(std::string_view text, F&& read_root) {
  std::optional<T> out;
  auto done = detail::parse_document_on_thread(
      text,
      [&](const yaml_tree::YamlNode& root,
          const yaml_tree::SourceMap& source) -> std::optional<yaml_tree::TreeError> {
        static const yaml_tree::YamlMap kEmpty;
        const yaml_tree::YamlMap& pairs = root.is_null() ? kEmpty : root.as_map();
        auto r = read_root(pairs, source);
        if (!r) return std::move(r.error());
        out.emplace(std::move(*r));
        return std::nullopt;
      });
  if (!done) return koru_common::fail(std::move(done.error()));
  return std::move(*out);
}

// Parses a provider or rule-set payload straight into a JSON value (null,
// boolean, number, string, array, object; no node tree). Mapping keys are the
// scalars as written ("0x10" stays "0x10"; a collection key is its compact
// JSON text); a repeated key keeps the later value; non-finite floats are
// null. Tags, aliases with their budget and the nesting limit work as for the
// tree. No nesting pre-check: the callers run
// koru_common::yaml::fits_default_stack themselves. A throw during the parse
// ends it with "YAML parse failed: <what it threw>".
koru_common::Result<yaml_tree::Json, ParseError> parse_with_big_stack_provider(std::string_view text);

// Logs the warning for differing "store-fake-ip" values of the "profile" and
// "dns" sections (the profile value wins); nothing when either is unset.
void warn_fake_ip_store_disagreement(std::optional<bool> profile_value, std::optional<bool> dns_value);

}  // namespace koru_config::yaml
