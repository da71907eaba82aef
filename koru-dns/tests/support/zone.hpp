#pragma once
// A small scripted zone for the resolver tests: per name its A and AAAA
// records, or a response code, with an optional SOA in the authority section.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/dns_test_util.hpp"

namespace dns_test {

struct ZoneName {
  std::vector<std::string> a;
  std::vector<std::string> aaaa;
  std::uint32_t ttl = 60;
  std::uint16_t rcode = 0;
  std::optional<std::uint32_t> soa_ttl;  // with soa_minimum
  std::uint32_t soa_minimum = 0;
  // A CNAME to this name instead of records; the answer carries the chain
  // (at most 8 links) with the records of its last listed name.
  std::optional<std::string> cname;

  static ZoneName of(std::vector<std::string> a, std::vector<std::string> aaaa = {}, std::uint32_t ttl = 60) {
    ZoneName z;
    z.a = std::move(a);
    z.aaaa = std::move(aaaa);
    z.ttl = ttl;
    return z;
  }
  static ZoneName answering(std::uint16_t code) {
    ZoneName z;
    z.rcode = code;
    return z;
  }
  static ZoneName alias(std::string target, std::uint32_t ttl = 60) {
    ZoneName z;
    z.cname = std::move(target);
    z.ttl = ttl;
    return z;
  }
  ZoneName with_soa(std::uint32_t soa, std::uint32_t minimum) && {
    soa_ttl = soa;
    soa_minimum = minimum;
    return std::move(*this);
  }
};

// Names are matched in lower case; a name that is not listed is NXDOMAIN
// without an SOA record.
Script zone(std::map<std::string, ZoneName> names);

}  // namespace dns_test
