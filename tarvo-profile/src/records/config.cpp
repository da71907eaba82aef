// The configuration model: its blocks, their defaults and their JSON form.
#include <tarvo_profile/config.hpp>

namespace tarvo_profile {

DnsConfig DnsConfig::defaults() {
  DnsConfig dns;
  dns.enabled = true;
  dns.nameservers = {"https://cloudflare-dns.com/dns-query", "https://dns.google/dns-query"};
  // A /16 gives 65536 addresses, taken from the block reserved for benchmarking, so they do not
  // clash with public hosts.
  dns.fake_ip_range = "198.18.0.1/16";
  return dns;
}

TunConfig TunConfig::defaults() {
  TunConfig tun;
  tun.enabled = false;
  // The gateway is the first host address of the /24 subnet set next; change the two together.
  tun.gateway = "172.16.0.1";
  tun.subnet = "172.16.0.0/24";
  tun.mtu = 9000;
  return tun;
}

}  // namespace tarvo_profile

namespace tarvo_profile::json_record {

template <>
struct Record<General> {
  static constexpr std::string_view expecting = "the general settings";
  // The strings are the JSON keys and the member pointers the C++ side, so a member can be renamed
  // without touching the stored form, while a new member stays out of the JSON until it is listed
  // here.
  static constexpr auto fields =
      std::make_tuple(required("system_proxy", &General::system_proxy), required("tun_enabled", &General::tun_enabled),
                      optional("tun_interface", &General::tun_interface));
};
template <>
struct Record<DnsConfig> {
  static constexpr std::string_view expecting = "the DNS settings";
  static constexpr auto fields =
      std::make_tuple(required("enabled", &DnsConfig::enabled), required("nameservers", &DnsConfig::nameservers),
                      optional("fake_ip_range", &DnsConfig::fake_ip_range));
};
template <>
struct Record<TunConfig> {
  static constexpr std::string_view expecting = "the TUN settings";
  static constexpr auto fields =
      std::make_tuple(required("enabled", &TunConfig::enabled), required("gateway", &TunConfig::gateway),
                      required("subnet", &TunConfig::subnet), required("mtu", &TunConfig::mtu));
};
template <>
struct Record<TarvoConfig> {
  static constexpr std::string_view expecting = "the profile configuration";
  // The defaults functions stand for a whole block. A block that is present is read by its own
  // record, so a "dns" object holding just "enabled" is not topped up from DnsConfig::defaults():
  // "nameservers" is required there.
  static constexpr auto fields = std::make_tuple(
      defaulted("general", &TarvoConfig::general), defaulted("dns", &TarvoConfig::dns, &DnsConfig::defaults),
      defaulted("tun", &TarvoConfig::tun, &TunConfig::defaults), defaulted("proxies", &TarvoConfig::proxies),
      defaulted("proxy_groups", &TarvoConfig::proxy_groups), defaulted("rules", &TarvoConfig::rules));
};

// These codecs only forward to the generic record functions, which take the layout from the Record
// specialisations. Those must stay above this point, since a specialisation has to be declared
// before the first use that would instantiate it.
Read<General> Codec<General>::read(Value v) { return read_record<General>(v); }
void Codec<General>::write(Writer& w, const General& general) { write_record(w, general); }
Read<DnsConfig> Codec<DnsConfig>::read(Value v) { return read_record<DnsConfig>(v); }
void Codec<DnsConfig>::write(Writer& w, const DnsConfig& dns) { write_record(w, dns); }
Read<TunConfig> Codec<TunConfig>::read(Value v) { return read_record<TunConfig>(v); }
void Codec<TunConfig>::write(Writer& w, const TunConfig& tun) { write_record(w, tun); }
Read<TarvoConfig> Codec<TarvoConfig>::read(Value v) { return read_record<TarvoConfig>(v); }
void Codec<TarvoConfig>::write(Writer& w, const TarvoConfig& config) { write_record(w, config); }

}  // namespace tarvo_profile::json_record
