#pragma once
// One built nameserver (a DNS client with its transport), shared by identity,
// and the nameserver policy over such handles.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <koru_common/result.hpp>
#include <koru_rules/nameserver_policy.hpp>

namespace koru_dns {

class Nameserver {
 public:
  virtual ~Nameserver() = default;
  // The upstream's text form, for messages.
  virtual std::string describe() const = 0;
  // An address lookup of `host` (the caller bounds it in time).
  virtual asio::awaitable<koru_common::Result<std::vector<asio::ip::address>, std::string>> lookup_addresses(
      std::string host) = 0;
};
using NameserverHandle = std::shared_ptr<Nameserver>;

using NameserverPolicy = koru_rules::NameserverPolicy<NameserverHandle>;

// Host name -> address found by a policy bootstrap.
using AddressMap = std::map<std::string, asio::ip::address, std::less<>>;

}  // namespace koru_dns
