// A proxy-provider payload text into the provider's member list.

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/yaml.hpp>
#include "dns/ech_dns.hpp"
#include "proxies/proxy_parser.hpp"
#include "providers/proxy_provider.hpp"
#include "document/yaml_parse.hpp"
#include <koru_trie/text.hpp>
#include "config_fail.hpp"

namespace koru_config::proxy_provider {

using koru_common::AdapterPtr;
using koru_common::fail;
using koru_common::Result;

namespace {

// Lives in a function-local static, so it exists from the first call on. Both users, set_ech_pass
// and ech_pass, hold ech_pass_mutex while they touch it; a new user has to do the same.
std::shared_ptr<EchPass>& ech_pass_slot() {
  static std::shared_ptr<EchPass> slot;
  return slot;
}
std::mutex& ech_pass_mutex() {
  static std::mutex mu;
  return mu;
}

// The kind found, in the words of the conversion errors. A string is named
// by its length only: a payload that is not a proxy list is often a
// subscription blob whose text carries credentials.
std::string found_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string ({} bytes)", v.get_ref<const std::string&>().size());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Steps before the ECH pass: nesting pre-check, parse, the entry list.
Result<std::vector<RawEntry>, ConfigError> read_entries(std::string_view text) {
  // Depth is tested on the raw text, before the parser walks it, so too deep a nesting ends as an
  // ordinary error.
  if (!koru_common::yaml::fits_default_stack(text)) {
    return invalid_document("provider YAML exceeds the nesting-depth limit");
  }
  auto parsed = yaml::parse_with_big_stack_provider(text);
  if (!parsed) return invalid_document(fmt::format("provider YAML is malformed: {}", parsed.error().message));
  nlohmann::json doc = std::move(*parsed);
  nlohmann::json list;
  if (const auto proxies = doc.find("proxies"); proxies != doc.end()) {  // end() when doc is no mapping
    list = std::move(*proxies);
  } else {
    // A payload may also be the bare list. A mapping without "proxies" lands here too and is
    // refused below as "map".
    list = std::move(doc);
  }
  // `proxies:` with nothing after it gives null, which counts as a provider without members and
  // not as an error.
  if (list.is_null()) return std::vector<RawEntry>{};
  if (!list.is_array())
    return invalid_document(
        fmt::format("provider content is not a proxy list: invalid type: {}, expected a sequence",
                    found_kind(list)));
  std::vector<RawEntry> entries;
  entries.reserve(list.size());
  for (auto& element : list) {
    // One element that is no map refuses the whole payload, even when strict is off. A map that
    // fails to build is judged later, entry by entry, in build_members.
    if (!element.is_object())
      return invalid_document(fmt::format(
          "provider content is not a proxy list: invalid type: {}, expected a map", found_kind(element)));
    entries.push_back(std::move(element));
  }
  return entries;
}

// Whether an entry waits for a lookup, so the caller learns that none was made
// for it.
bool any_entry_waits_for_ech(std::span<const RawEntry> entries) {
  return std::any_of(entries.begin(), entries.end(), [](const RawEntry& entry) {
    return ech_dns::lookup_status(entry) == ech_dns::EchLookupStatus::Ready;
  });
}

// A value of another type reads like an absent one: `name: 123` is a number, so the entry counts
// as unnamed.
std::string text_or_empty(const RawEntry& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Builds the kept entries in payload order and replaces the provider's
// referenced names.
Result<std::vector<AdapterPtr>, ConfigError> build_members(ProxyProvider& provider,
                                                           std::span<const RawEntry> entries) {
  std::vector<AdapterPtr> members;
  std::vector<std::string> referenced;
  for (const auto& entry : entries) {
    const std::string name = text_or_empty(entry, "name");
    // Lowered so that `type: VMess` matches an excluded "vmess". The exclude words are compared as
    // they stand, so one with capitals would match nothing.
    const std::string type = koru_trie::text::to_lower_full(text_or_empty(entry, "type"));
    // Filters run before the build, so an entry that is filtered out can neither trip strict mode
    // nor add a referenced name.
    if (provider.filter() && !filter::partial_match(*provider.filter(), name)) continue;
    if (provider.exclude_filter() && filter::partial_match(*provider.exclude_filter(), name)) continue;
    const auto& words = provider.exclude_types();
    if (std::find(words.begin(), words.end(), type) != words.end()) continue;

    auto built = build_provider_proxy(provider, entry, name, referenced);
    if (built) {
      members.push_back(std::move(*built));
      continue;
    }
    std::string reason = std::move(built.error());
    if (provider.strict())
      return strict_refusal(fmt::format("node '{}' failed to parse (strict mode): {}", name, reason));
    // Tells a dropped node from a kept one. Without a kind there is nothing to stand in for the
    // entry, so it is skipped with a warning; with one, a placeholder takes its position in the
    // list.
    const auto kind = proxy_parser::probe_entry_kind(entry);
    if (!kind) {
      koru_common::log::warn(kTarget, "failed to parse proxy",
                             {{"provider", provider.name()}, {"proxy", name}, {"error", reason}});
      continue;
    }
    const std::string shown = name.empty() ? std::string("<unnamed>") : name;
    koru_common::log::warn(kTarget, "keeping an unavailable node so nothing can dial past it",
                           {{"provider", provider.name()}, {"proxy", shown}, {"error", reason}});
    members.push_back(make_unavailable_proxy(shown, std::move(reason), *kind));
  }
  // Reached only when the loop ran through. A strict refusal returns earlier and leaves the
  // provider's former names in place.
  provider.replace_referenced_names(std::move(referenced));
  return members;
}

}  // namespace

void set_ech_pass(std::shared_ptr<EchPass> pass) {
  std::lock_guard lock(ech_pass_mutex());
  ech_pass_slot() = std::move(pass);
}

std::shared_ptr<EchPass> ech_pass() {
  // Returns a copy of the pointer taken under the lock, so the caller's pass stays alive if
  // set_ech_pass swaps the slot right after.
  std::lock_guard lock(ech_pass_mutex());
  return ech_pass_slot();
}

// provider and text are taken by value because the coroutine can suspend; its frame then owns them
// however long the lookup takes.
asio::awaitable<Result<ParsedPayload, ConfigError>> parse_proxies(ProxyProviderPtr provider, std::string text,
                                                                  bool skip_ech_lookups) {
  auto read = read_entries(text);
  if (!read) co_return fail(std::move(read.error()));
  std::vector<RawEntry> entries = std::move(*read);

  ParsedPayload out;
  // Read once and held to the end, so that the branch taken and the pass awaited belong together
  // even if the slot changes meanwhile.
  const std::shared_ptr<EchPass> pass = ech_pass();
  if (!pass) {
    // No lookups without a pass, but the name check still holds.
    auto checked = ech_dns::check_query_names(entries, provider->strict());
    if (!checked) co_return fail(std::move(checked.error()));
    if (any_entry_waits_for_ech(entries)) {
      // Tells the caller that at least one entry was built without the lookup it asked for.
      out.ech_lookups_done = false;
      // skip_ech_lookups is tested first, so a caller that wanted no lookups does not use up the
      // one warning. The provider logged is the first that met the case.
      if (!skip_ech_lookups && koru_common::log::first_time("koru_config::proxy_provider::no-ech-pass")) {
        koru_common::log::warn(kTarget,
                               "ECH lookups from DNS are not available in this build; proxies that enable "
                               "ECH without a config are built without one",
                               {{"provider", provider->name()}});
      }
    }
  } else if (skip_ech_lookups) {
    auto checked = pass->check_query_names(entries, provider->strict());
    if (!checked) co_return fail(std::move(checked.error()));
    // One waiting entry is enough to clear the flag, so the scan stops there.
    for (const auto& entry : entries) {
      if (pass->lookup_ready(entry)) {
        out.ech_lookups_done = false;
        break;
      }
    }
  } else {
    // Has to finish before build_members, which reads the same entries. An error here ends the
    // parse with no member built.
    auto filled = co_await pass->fill_ech_configs(entries, provider->strict());
    if (!filled) co_return fail(std::move(filled.error()));
  }

  auto members = build_members(*provider, entries);
  if (!members) co_return fail(std::move(members.error()));
  out.members = std::move(*members);
  co_return out;
}

}  // namespace koru_config::proxy_provider
