#pragma once
// Building the hosts table from the configuration's "hosts" map, and merging
// a system hosts file into it. Warnings go to koru_config::dns_parser.
//
//   auto table = koru_config::hosts::build_trie(&map, strict);
//   if (!table) return error(table.error());
//   co_await koru_config::hosts::load_system_hosts(*table);   // /etc/hosts

#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <koru_common/result.hpp>
#include "settings/hosts_lan.hpp"
#include <koru_trie/hosts.hpp>

namespace koru_config::hosts {

inline constexpr std::string_view kSystemHostsPath = "/etc/hosts";

// The hosts table of the map (none: an empty table), or the first error.
// Alias chains that return to a name already seen are refused.
koru_common::Result<koru_trie::HostsTable, std::string> build_trie(const HostsMap* map, bool strict);

// Reads a hosts file on the blocking pool and adds every name that the table
// does not answer yet. A file that cannot be read (or is not UTF-8) is logged
// ("use-system-hosts: cannot read <path>: <reason>") and changes nothing.
asio::awaitable<void> load_system_hosts(koru_trie::HostsTable& table,
                                        std::filesystem::path path = std::filesystem::path(kSystemHostsPath));

// The merge step alone, for text already read.
void merge_hosts_text(koru_trie::HostsTable& table, std::string_view text);

// A complete IPv4 address in dotted-decimal form, or a complete IPv6 address
// (no zone, no port, no brackets).
bool parse_plain_ip(std::string_view text, asio::ip::address& out);

}  // namespace koru_config::hosts
