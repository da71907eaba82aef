#pragma once
// The hosts table: domain patterns pinned to fixed answers, read by the DNS
// resolver and server (and, through the socket layer's resolver hook, by
// outbound dialing). The configuration builds it; the system hosts file may
// be merged into it. It stays in the trie's building form (never sealed).
//
//   const koru_trie::HostsTarget* t = table.search("mail.example.com");
//   if (t && t->is_alias()) ... look t->alias() up again ...

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "koru_trie/trie.hpp"

namespace koru_trie {

class HostsTarget {
 public:
  // Addresses, IPv4 or IPv6, in the order written.
  struct Addresses {
    std::vector<asio::ip::address> list;
    friend bool operator==(const Addresses&, const Addresses&) = default;
  };
  // Another name (ASCII lower case, no trailing dot), looked up instead.
  struct Alias {
    std::string name;
    friend bool operator==(const Alias&, const Alias&) = default;
  };

  HostsTarget() = default;
  HostsTarget(Addresses a) : value_(std::move(a)) {}
  HostsTarget(Alias a) : value_(std::move(a)) {}

  bool is_alias() const noexcept { return std::holds_alternative<Alias>(value_); }
  const std::vector<asio::ip::address>& addresses() const { return std::get<Addresses>(value_).list; }
  const std::string& alias() const { return std::get<Alias>(value_).name; }
  const std::variant<Addresses, Alias>& value() const noexcept { return value_; }
  friend bool operator==(const HostsTarget&, const HostsTarget&) = default;

 private:
  std::variant<Addresses, Alias> value_;
};

using HostsTable = DomainTrie<HostsTarget>;

}  // namespace koru_trie
