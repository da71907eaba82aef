#pragma once
// The country of an address, as the fallback filter asks it: the database
// behind it (a MaxMind country database) is opened by whoever builds the
// filter. Immutable once built; asked from any thread.

#include <optional>
#include <string>

#include <asio/ip/address.hpp>

namespace koru_dns {

class CountryLookup {
 public:
  virtual ~CountryLookup() = default;
  // The ISO country code of the address, or none when the database has no
  // country for it.
  virtual std::optional<std::string> country_code(const asio::ip::address& ip) const = 0;
};

}  // namespace koru_dns
