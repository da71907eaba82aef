#pragma once
// The configuration every profile carries: general switches, the DNS and TUN
// blocks and the lists of nodes, groups and rules. Every key of `TarvoConfig`
// may be absent ({} is a whole configuration); the blocks take the defaults
// below.
//
//   auto config = json_record::read_text<TarvoConfig>(text);
//   TarvoConfig fresh;  // what a new subscription profile starts with

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tarvo_profile/groups_rules.hpp>
#include <tarvo_profile/json_record.hpp>
#include <tarvo_profile/proxy.hpp>

namespace tarvo_profile {

struct General {
  bool system_proxy = false;
  bool tun_enabled = false;
  std::optional<std::string> tun_interface;
  bool operator==(const General&) const = default;
};

struct DnsConfig {
  bool enabled = false;
  std::vector<std::string> nameservers;
  std::optional<std::string> fake_ip_range;
  bool operator==(const DnsConfig&) const = default;

  // Enabled, two DNS-over-HTTPS servers, fake-IP range "198.18.0.1/16".
  static DnsConfig defaults();
};

struct TunConfig {
  bool enabled = false;
  std::string gateway;
  std::string subnet;
  std::uint32_t mtu = 0;
  bool operator==(const TunConfig&) const = default;

  // Disabled, gateway "172.16.0.1", subnet "172.16.0.0/24", MTU 9000.
  static TunConfig defaults();
};

struct TarvoConfig {
  General general;
  DnsConfig dns = DnsConfig::defaults();
  TunConfig tun = TunConfig::defaults();
  std::vector<Proxy> proxies;
  std::vector<ProxyGroup> proxy_groups;
  std::vector<Rule> rules;
  bool operator==(const TarvoConfig&) const = default;
};

}  // namespace tarvo_profile

namespace tarvo_profile::json_record {

template <>
struct Codec<General> {
  static Read<General> read(Value v);
  static void write(Writer& w, const General& general);
};
template <>
struct Codec<DnsConfig> {
  static Read<DnsConfig> read(Value v);
  static void write(Writer& w, const DnsConfig& dns);
};
template <>
struct Codec<TunConfig> {
  static Read<TunConfig> read(Value v);
  static void write(Writer& w, const TunConfig& tun);
};
template <>
struct Codec<TarvoConfig> {
  static Read<TarvoConfig> read(Value v);
  static void write(Writer& w, const TarvoConfig& config);
};

}  // namespace tarvo_profile::json_record
