// Configuration and payload parses on the "yaml-parse" thread.

#include "document/yaml_parse.hpp"

#include <koru_common/log.hpp>
#include <koru_common/panic_message.hpp>

#include "document/yaml_payload.hpp"

namespace koru_config::yaml {

using koru_common::fail;
using koru_common::Result;
using yaml_tree::NodeKind;
using yaml_tree::TreeError;
using yaml_tree::YamlNode;

namespace {

// The display text is rendered first because the second statement moves `e` away; both fields of
// the result then describe the same failure.
ParseError from_tree(TreeError e) {
  std::string text = e.to_string();
  return ParseError{std::move(text), std::move(e)};
}

// The parse thread's body: whatever `body` throws ends there as the parse's
// error, so that nothing is raised again on the waiting thread.
std::function<void()> sealed(std::optional<ParseError>& error, std::function<void()> body) {
  // `error` is held by reference while `body` is owned, so the caller's optional must stay alive
  // until the thread has finished. A throw replaces whatever `body` had stored there.
  return [&error, body = std::move(body)] {
    try {
      body();
    } catch (...) {
      error = ParseError{
          fmt::format("YAML parse failed: {}", koru_common::panic_message(std::current_exception())),
          std::nullopt};
    }
  };
}

}  // namespace

namespace detail {

Result<void, ParseError> parse_document_on_thread(
    std::string_view text,
    const std::function<std::optional<TreeError>(const YamlNode&, const yaml_tree::SourceMap&)>& read_root) {
  // Tested on the calling thread, so a text that nests too deeply fails before any thread is
  // started.
  if (!koru_common::yaml::fits_default_stack(text)) {
    return fail(ParseError{koru_common::yaml::nesting_message(), std::nullopt});
  }
  std::optional<ParseError> error;
  auto spawned = koru_common::yaml::run_on_parse_thread(sealed(error, [&] {
    auto doc = yaml_tree::parse_tree(text);
    if (!doc) {
      error = from_tree(std::move(doc.error()));
      return;
    }
    const YamlNode& root = doc->root;
    // Null passes because parse_with_big_stack turns it into an empty mapping; every other kind
    // must stop here, since that reader calls as_map() on the rest.
    if (root.kind() != NodeKind::Null && root.kind() != NodeKind::Map) {
      TreeError e = TreeError::custom("expected mapping start");
      e.locate(root.referenced);
      error = from_tree(std::move(e));
      return;
    }
    if (auto e = read_root(root, doc->source)) {
      e->locate(root.referenced);
      error = from_tree(std::move(*e));
    }
    // The tree is dropped here, on the parse thread's stack.
  }));
  // A thread that could not be started reports its own text and is tested first; `error` only
  // tells about a body that ran.
  if (!spawned) return fail(ParseError{std::move(spawned.error()), std::nullopt});
  if (error) return fail(std::move(*error));
  return {};
}

}  // namespace detail

Result<yaml_tree::Json, ParseError> parse_with_big_stack_provider(std::string_view text) {
  std::optional<ParseError> error;
  yaml_tree::Json value;
  auto spawned = koru_common::yaml::run_on_parse_thread(sealed(error, [&] {
    auto parsed = yaml_tree::parse_payload_json(text);
    if (!parsed) {
      error = from_tree(std::move(parsed.error()));
      return;
    }
    // Written on the parse thread and read by the caller after the wait. On failure it stays null,
    // and the tests below keep that null from being returned as a result.
    value = std::move(*parsed);
  }));
  if (!spawned) return fail(ParseError{std::move(spawned.error()), std::nullopt});
  if (error) return fail(std::move(*error));
  return value;
}

void warn_fake_ip_store_disagreement(std::optional<bool> profile_value, std::optional<bool> dns_value) {
  // A warning needs both values set and different. Neither value is changed here; the function
  // only logs.
  if (!profile_value || !dns_value || *profile_value == *dns_value) return;
  koru_common::log::warn(
      "koru_config::validation",
      fmt::format("profile.store-fake-ip ({}) and dns.store-fake-ip ({}) disagree \u2014 the "
                  "profile value wins",
                  *profile_value ? "true" : "false", *dns_value ? "true" : "false"));
}

}  // namespace koru_config::yaml
