#pragma once
// Following a name through the hosts table: an entry is either addresses or
// an alias for another name, and a chain of aliases is followed for at most
// 64 entries.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include <koru_trie/hosts.hpp>

namespace koru_dns::hosts {

inline constexpr int kAliasBudget = 64;

struct NoEntry {};
// The last name of the chain, which has no entry of its own.
struct DanglingName {
  std::string name;
};
// The address list of the chain's last entry (it lives in the table).
using HostsMatch = std::variant<NoEntry, DanglingName, const std::vector<asio::ip::address>*>;

// A chain of 64 aliases is too long: logged as an error, and no entry.
HostsMatch follow_alias_chain(const koru_trie::HostsTable& table, std::string_view host);

}  // namespace koru_dns::hosts
