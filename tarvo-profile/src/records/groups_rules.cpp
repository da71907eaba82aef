// Proxy groups and rules: plain records with all keys written.
#include <tarvo_profile/groups_rules.hpp>

namespace tarvo_profile::json_record {

template <>
struct Record<ProxyGroup> {
  static constexpr std::string_view expecting = "a proxy group";
  static constexpr auto fields = std::make_tuple(
      required("id", &ProxyGroup::id), required("name", &ProxyGroup::name), required("type", &ProxyGroup::type),
      required("members", &ProxyGroup::members), optional("test_url", &ProxyGroup::test_url),
      optional("test_interval", &ProxyGroup::test_interval), optional("selected", &ProxyGroup::selected));
};
template <>
struct Record<Rule> {
  static constexpr std::string_view expecting = "a rule";
  static constexpr auto fields =
      std::make_tuple(required("type", &Rule::type), required("value", &Rule::value), required("target", &Rule::target));
};

Read<ProxyGroup> Codec<ProxyGroup>::read(Value v) { return read_record<ProxyGroup>(v); }
void Codec<ProxyGroup>::write(Writer& w, const ProxyGroup& group) { write_record(w, group); }
Read<Rule> Codec<Rule>::read(Value v) { return read_record<Rule>(v); }
void Codec<Rule>::write(Writer& w, const Rule& rule) { write_record(w, rule); }

}  // namespace tarvo_profile::json_record
