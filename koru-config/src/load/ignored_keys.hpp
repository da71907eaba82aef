#pragma once
// Warnings for keys a section carries but the core does not act on. Every key
// is named with its section and, where the key is known, the reason it is
// ignored or the place where it belongs. Nothing here fails or changes the
// configuration; strict mode does not apply.

#include <span>
#include <string>
#include <string_view>

#include "document/yaml_values.hpp"

namespace koru_config::ignored_keys {

inline constexpr std::string_view kTarget = "koru_config::validation";

// Sorts and de-duplicates `keys`, then warns per key in ascending order:
// unsupported keys, misplaced keys and the two known misspellings one line
// each, and all remaining keys together in one closing "unknown keys" line.
void report_ignored_keys(std::string_view section, std::span<const std::string> keys);

// The keys of one section's or entry's extra-key map (absent: nothing).
void report_section_extras(std::string_view section, const yaml_tree::Extra* extras);
inline void report_section_extras(std::string_view section, const yaml_tree::Extra& extras) {
  report_section_extras(section, &extras);
}

// Makes report_ignored_keys the report of the proxies-entry key check.
void install_proxy_key_reporter() noexcept;

}  // namespace koru_config::ignored_keys
