#include "settings/hosts.hpp"

#include <unordered_map>
#include <unordered_set>

#include <koru_common/fs.hpp>
#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include <koru_common/panic_message.hpp>
#include <koru_common/runtime.hpp>
#include <koru_rules/policy_key.hpp>
#include <koru_trie/text.hpp>
#include "config_fail.hpp"

namespace koru_config::hosts {
namespace {

namespace text = koru_trie::text;
using koru_common::fail;
using koru_trie::Duplicate;
using koru_trie::HostsTable;
using koru_trie::HostsTarget;

constexpr std::string_view kTarget = "koru_config::dns_parser";

bool is_letter_or_digit(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A domain name in presentation form: escapes decoded, labels of 1 to 63
// ASCII bytes, letters/digits/'_'/escaped dots first, then also '-', and at
// most 255 bytes in wire form.
bool is_presentation_name(std::string_view s) {
  struct Ch {
    unsigned char c;
    bool escaped_dot;
  };
  std::vector<std::vector<Ch>> labels(1);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= '0' && n <= '9') {
        if (i + 3 >= s.size()) return false;
        unsigned code = 0;
        for (std::size_t k = 1; k <= 3; ++k) {
          const auto d = static_cast<unsigned char>(s[i + k]);
          if (d < '0' || d > '7') return false;
          code = code * 8 + (d - '0');
        }
        if (code > 0xFF) return false;
        labels.back().push_back({static_cast<unsigned char>(code), code == '.'});
        i += 3;
      } else {
        labels.back().push_back({n, n == '.'});
        i += 1;
      }
      continue;
    }
    if (c == '.') {
      labels.emplace_back();
      continue;
    }
    if (c < 0x20 || c == 0x7F || c == ' ') return false;
    if (c >= 0x80) {
      // a non-ASCII white-space or control character is an error like any non-ASCII byte
      return false;
    }
    labels.back().push_back({c, false});
  }
  std::size_t wire = 1;
  for (const auto& label : labels) {
    if (label.empty() || label.size() > 63) return false;
    for (std::size_t k = 0; k < label.size(); ++k) {
      const Ch& ch = label[k];
      if (ch.c >= 0x80) return false;
      const bool ok = ch.escaped_dot || is_letter_or_digit(ch.c) || ch.c == '_' || (k > 0 && ch.c == '-');
      if (!ok) return false;
    }
    wire += label.size() + 1;
  }
  return wire <= 255;
}

// The whole file as UTF-8 text, or the reason it cannot be had.
koru_common::Result<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto out = koru_common::fs::read_file(path);
  if (!out) return out;
  if (auto bad = text::check_utf8(*out))
    return fail(fmt::format("stream did not contain valid UTF-8 ({})", bad->description));
  return out;
}

}  // namespace

bool parse_plain_ip(std::string_view s, asio::ip::address& out) {
  if (s.starts_with('[')) return false;
  const auto ip = koru_common::net::parse_ip_literal(s);
  if (!ip) return false;
  out = *ip;
  return true;
}

koru_common::Result<HostsTable, ConfigError> build_trie(const HostsMap* map, bool strict) {
  HostsTable table;
  if (map == nullptr) return table;
  std::vector<std::pair<std::string, std::string>> aliases;  // trimmed key, alias
  for (const auto& [key, value] : *map) {
    std::vector<std::string_view> values;
    if (value.is_one()) {
      values.push_back(value.one());
    } else {
      for (const auto& v : value.many()) values.push_back(v);
    }
    HostsTarget target;
    if (values.empty()) {
      if (strict) return strict_refusal(fmt::format("hosts: entry '{}' has no values (strict mode)", key));
      koru_common::log::warn(kTarget, fmt::format("hosts: entry '{}' has no values, skipping", key));
      continue;
    }
    if (values.size() >= 2) {
      HostsTarget::Addresses list;
      for (std::string_view v : values) {
        asio::ip::address ip;
        if (!parse_plain_ip(v, ip))
          return invalid_document(
              fmt::format("hosts: invalid IP '{}' for host '{}': invalid IP address syntax (lists may "
                          "contain only IP addresses)",
                          v, key));
        list.list.push_back(ip);
      }
      target = HostsTarget(std::move(list));
    } else {
      const std::string_view one = text::trim(values.front());
      asio::ip::address ip;
      if (parse_plain_ip(one, ip)) {
        target = HostsTarget(HostsTarget::Addresses{{ip}});
      } else {
        const std::string alias = text::ascii_lowercase(text::strip_trailing_dots(one));
        const bool ok = !alias.empty() && alias.find('.') != std::string::npos &&
                        alias.find_first_of("*+") == std::string::npos && is_presentation_name(alias);
        if (!ok)
          return invalid_document(fmt::format(
              "hosts: value '{}' for host '{}' is neither an IP address nor a valid domain alias", one, key));
        aliases.emplace_back(std::string(text::trim(key)), alias);
        target = HostsTarget(HostsTarget::Alias{alias});
      }
    }
    const std::string_view trimmed_key = text::trim(key);
    if (auto checked = koru_rules::policy_key::check_domain_pattern("hosts", trimmed_key, strict); !checked)
      return strict_refusal(std::move(checked.error()));
    if (!table.insert_lowercased(trimmed_key, std::move(target), Duplicate::Replace)) {
      if (strict)
        return strict_refusal(
            fmt::format("hosts: '{}' is not a valid domain pattern (strict mode)", trimmed_key));
      koru_common::log::warn(kTarget, fmt::format("hosts: failed to insert '{}' into trie", key));
    }
  }
  for (const auto& [key, alias] : aliases) {
    std::unordered_set<std::string> visited = {text::ascii_lowercase(key)};
    std::string current = alias;
    for (;;) {
      if (!visited.insert(text::ascii_lowercase(current)).second)
        return invalid_document(fmt::format("hosts: domain alias cycle detected starting at '{}'", key));
      const HostsTarget* next = table.search(current);
      if (next == nullptr || !next->is_alias()) break;
      current = next->alias();
    }
  }
  return table;
}

void merge_hosts_text(HostsTable& table, std::string_view content) {
  // A byte-order mark is not white space; without this its line would lose
  // its first entry.
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  std::vector<std::pair<std::string, HostsTarget::Addresses>> names;  // file order
  std::unordered_map<std::string, std::size_t> index;
  while (!content.empty()) {
    const std::size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    bool first = true;
    asio::ip::address ip;
    bool valid = false;
    text::for_each_field(line, [&](std::string_view field) {
      if (first) {
        first = false;
        valid = parse_plain_ip(field, ip);
        return;
      }
      if (!valid) return;
      const std::string_view bare = text::strip_trailing_dots(field);
      if (bare.empty()) return;
      std::string name = text::to_lower_full(bare);
      auto [it, fresh] = index.try_emplace(name, names.size());
      if (fresh) names.emplace_back(std::move(name), HostsTarget::Addresses{});
      names[it->second].second.list.push_back(ip);
    });
  }
  for (auto& [name, list] : names) {
    if (table.entry_count() != 0 && table.search(name) != nullptr) continue;  // the configuration answers it
    table.insert_lowercased(name, HostsTarget(std::move(list)));
  }
}

asio::awaitable<void> load_system_hosts(HostsTable& table, std::filesystem::path path) {
  auto job = [p = path]() noexcept -> koru_common::Result<std::string, std::string> {
    try {
      return read_text_file(p);
    } catch (...) {
      return fail(koru_common::panic_message(std::current_exception()));
    }
  };
  auto content = co_await koru_common::runtime::run_blocking(std::move(job));
  if (!content) {
    koru_common::log::warn(
        kTarget, fmt::format("use-system-hosts: cannot read {}: {}", path.string(), content.error()));
    co_return;
  }
  merge_hosts_text(table, *content);
}

}  // namespace koru_config::hosts
