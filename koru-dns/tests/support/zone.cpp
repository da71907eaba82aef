/*
 * Turns a map of names into a Script that answers a raw query from its first question. CNAME links
 * are followed inside the map, one record each, then the addresses of the last name are added
 * under its own name.
 */
#include "support/zone.hpp"

namespace dns_test {

namespace msg = koru_dns::message;

Script zone(std::map<std::string, ZoneName> names) {
  return [names = std::move(names)](const Bytes& raw) -> std::vector<Bytes> {
    const Message q = decode_query(raw);
    const msg::Question& question = q.questions.at(0);
    const auto it = names.find(question.name.lowered().to_text());
    if (it == names.end()) return {dns_test::encode(reply_to(q, {}, msg::rcode::NxDomain))};
    const ZoneName* zp = &it->second;
    std::vector<msg::Record> answers;
    msg::Name owner = question.name;
    for (int links = 0; zp->cname && links < 8; ++links) {
      const msg::Name target = name(*zp->cname);
      answers.push_back(msg::Record::cname(owner, zp->ttl, target));
      owner = target;
      // Looked up as written, without lowering, so a target must match its key exactly. When it is
      // not listed, zp stays on the alias, whose cname then keeps addresses out and whose rcode
      // and SOA apply.
      const auto next = names.find(*zp->cname);
      if (next == names.end()) break;
      zp = &next->second;
    }
    const ZoneName& z = *zp;
    if (question.qtype == msg::type::A && !z.cname)
      for (const auto& a : z.a) answers.push_back(msg::Record::a(owner, z.ttl, asio::ip::make_address_v4(a)));
    if (question.qtype == msg::type::AAAA && !z.cname)
      for (const auto& a : z.aaaa)
        answers.push_back(msg::Record::aaaa(owner, z.ttl, asio::ip::make_address_v6(a)));
    Message r = reply_to(q, std::move(answers), z.rcode);
    if (z.soa_ttl) {
      msg::Soa soa{name("ns.test"), name("admin.test"), 1, 3600, 600, 86400, z.soa_minimum};
      r.authorities.push_back(msg::Record::soa(name("test"), *z.soa_ttl, soa));
    }
    return {dns_test::encode(r)};
  };
}

}  // namespace dns_test
