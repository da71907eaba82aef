// The asynchronous DNS query handler: the local steps once more, the
// resolver for address questions, the nameserver groups for everything else,
// and the upstream reply reworked to the client's query.

#include <algorithm>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_dns/server.hpp>

#include "fakeip_setup.hpp"
#include "local_answer.hpp"
#include "server/wire.hpp"

namespace koru_dns::server {
namespace {

using koru_common::fail;
using namespace wire;
using PacketResult = koru_common::Result<Bytes, std::string>;

constexpr std::uint16_t kTypeSig = 24;
constexpr std::uint16_t kTypeTsig = 250;

std::string type_mnemonic(std::uint16_t t) {
  switch (t) {
    case 1: return "A";
    case 2: return "NS";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 12: return "PTR";
    case 13: return "HINFO";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 33: return "SRV";
    case 35: return "NAPTR";
    case 39: return "DNAME";
    case 43: return "DS";
    case 46: return "RRSIG";
    case 48: return "DNSKEY";
    case 64: return "SVCB";
    case 65: return "HTTPS";
    case 99: return "SPF";
    case 255: return "ANY";
    case 257: return "CAA";
    default: return fmt::format("TYPE{}", t);
  }
}

std::string hex_prefix(std::span<const std::uint8_t> b) {
  std::string out;
  const std::size_t n = std::min<std::size_t>(64, b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out.push_back(' ');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// Removes the hint parameters a client must not use for this name, and
// their keys from the mandatory list (which goes when nothing is left in it).
void strip_hints(message::Record& rec, bool drop_v4) {
  auto svcb = rec.svcb();
  if (!svcb) return;
  const auto removed = [&](std::uint16_t key) {
    return key == message::svc_key::Ipv6Hint || (drop_v4 && key == message::svc_key::Ipv4Hint);
  };
  std::vector<message::SvcParam> kept;
  for (auto& p : svcb->params) {
    if (removed(p.key)) continue;
    if (p.key == message::svc_key::Mandatory) {
      Bytes keys;
      for (std::size_t i = 0; i + 1 < p.value.size(); i += 2) {
        const auto key = static_cast<std::uint16_t>((p.value[i] << 8) | p.value[i + 1]);
        if (removed(key)) continue;
        keys.push_back(p.value[i]);
        keys.push_back(p.value[i + 1]);
      }
      if (keys.empty()) continue;
      p.value = std::move(keys);
    }
    kept.push_back(std::move(p));
  }
  svcb->params = std::move(kept);
  rec.rdata = svcb->encode();
}

Bytes encode_or_servfail(const message::Message& m, std::span<const std::uint8_t> query, std::size_t end) {
  auto encoded = message::encode(m);
  if (encoded) return std::move(*encoded);
  return servfail_reply(read16(query, 0), query, read16(query, 2), end);
}

// The upstream reply with the client's ID, flags, question and EDNS.
Bytes rework(message::Message reply, const message::Message& query, const DnsResolver& resolver,
             std::span<const std::uint8_t> raw, std::size_t end) {
  message::Header& h = reply.header;
  h.id = query.header.id;
  h.opcode = query.header.opcode;
  h.rd = query.header.rd;
  h.cd = query.header.cd;
  h.qr = true;
  h.ra = true;
  const bool keep_ad = query.header.ad || (query.edns && query.edns->dnssec_ok);
  if (!keep_ad) h.ad = false;
  reply.questions = query.questions;
  std::erase_if(reply.additionals,
                [](const message::Record& r) { return r.rtype == kTypeSig || r.rtype == kTypeTsig; });
  for (auto* section : {&reply.answers, &reply.authorities, &reply.additionals}) {
    for (message::Record& rec : *section) {
      if (rec.rtype != message::type::HTTPS && rec.rtype != message::type::SVCB) continue;
      const bool faked = resolver.answers_with_fake_ip(name_to_text(rec.name));
      if (faked || !resolver.ipv6()) strip_hints(rec, faked);
    }
  }
  if (query.edns) {
    message::Edns e;
    e.udp_size = 1232;
    e.dnssec_ok = query.edns->dnssec_ok;
    reply.edns = e;
  } else {
    reply.edns.reset();
    if (h.rcode >= 16) h.rcode = message::rcode::ServFail;
  }
  return encode_or_servfail(reply, raw, end);
}

asio::awaitable<void> run_hook(std::optional<AnswerHookEvent> event) {
  if (event) co_await answer_hook::run_tunnel(std::move(*event));
}

}  // namespace

asio::awaitable<PacketResult> handle_packet(Bytes query, DnsResolverPtr resolver) {
  if (query.size() < kHeaderSize) co_return fail(std::string("DNS packet too short"));
  const std::span<const std::uint8_t> raw(query);
  const std::uint16_t id = read16(raw, 0);
  const std::uint16_t flags = read16(raw, 2);
  const bool opt = arcount(raw) != 0;
  if ((flags & kQrBit) != 0) co_return fail(std::string("response packet received on the query socket"));
  if (opcode(flags) != 0) co_return notimp_reply(id, flags, opt);
  const std::uint16_t qdcount = read16(raw, 4);
  if (qdcount == 0) co_return fail(std::string("No questions in DNS query"));
  if (qdcount != 1) co_return formerr_reply(id, flags, opt);
  auto parsed = parse_question(raw.subspan(kHeaderSize));
  if (!parsed) {
    koru_common::log::debug("koru_dns::server", fmt::format("DNS query parse_question failed: {} | bytes: {}",
                                                            parsed.error(), hex_prefix(raw.subspan(kHeaderSize))));
    co_return fail(std::move(parsed.error()));
  }
  const ParsedQuestion q = std::move(*parsed);
  KORU_LOG(Debug, "koru_dns::server",
           fmt::format("DNS query: id={:#06x} flags={:#06x} arcount={} domain={} qtype={}", id, flags,
                       arcount(raw), q.name, q.qtype));
  if (read16(raw, kHeaderSize + q.end - 2) != message::kClassIn) co_return notimp_reply(id, flags, opt);

  if (q.qtype == message::type::A || q.qtype == message::type::AAAA) {
    const bool v6 = q.qtype == message::type::AAAA;
    if (!resolver->response_rules().empty()) {
      if (auto rule = apply_response_rules(raw, q.end, q.name, q.qtype, *resolver)) {
        if (rule->address)
          co_await run_hook(answer_hook_event(*resolver, q.name, *rule->address, std::chrono::seconds(rule->ttl)));
        co_return std::move(rule->bytes);
      }
    }
    const local_answer::LocalView view = resolver->local_view();
    if (auto hosts = local_answer::hosts_addresses(view, q.name)) {
      auto it = std::find_if(hosts->begin(), hosts->end(),
                             [v6](const asio::ip::address& ip) { return ip.is_v6() == v6; });
      if (it == hosts->end()) co_return nodata_reply(id, raw, flags, q.end);
      co_await run_hook(answer_hook_event(*resolver, q.name, *it, std::chrono::seconds(60)));
      co_return address_reply(id, raw, flags, q.end, q.qtype, *it, 60);
    }
    if (v6 && !resolver->ipv6()) co_return nodata_reply(id, raw, flags, q.end);
    local_answer::LocalAnswer local = v6 ? local_answer::answer_v6(view, q.name) : local_answer::answer_v4(view, q.name);
    std::optional<local_answer::Address> address;
    if (auto* a = std::get_if<local_answer::Address>(&local)) {
      address = *a;
    } else if (std::holds_alternative<local_answer::NoData>(local)) {
      co_return nodata_reply(id, raw, flags, q.end);
    } else if (std::holds_alternative<local_answer::NxDomain>(local)) {
      co_return nxdomain_reply(id, raw, flags, q.end);
    } else {
      const std::string target = std::get<local_answer::Forward>(local).name;
      auto looked = co_await resolver->lookup_for_query(target, q.qtype);
      if (!looked) co_return servfail_reply(id, raw, flags, q.end);
      switch (looked->kind) {
        case resolver::QueryAnswer::Kind::NoData:
          co_return nodata_reply(id, raw, flags, q.end);
        case resolver::QueryAnswer::Kind::NxDomain:
          co_return nxdomain_reply(id, raw, flags, q.end);
        case resolver::QueryAnswer::Kind::Address:
          address = local_answer::Address{std::chrono::duration_cast<std::chrono::nanoseconds>(looked->ttl),
                                          looked->ip};
          break;
      }
    }
    co_await run_hook(answer_hook_event(*resolver, q.name, address->ip, address->ttl));
    co_return address_reply(id, raw, flags, q.end, q.qtype, address->ip, reply_ttl(address->ttl));
  }

  KORU_LOG(Debug, "koru_dns::server", fmt::format("DNS forward (generic): {} type={}", q.name, type_mnemonic(q.qtype)));
  auto decoded = decode_query(raw, q.end);
  if (auto* ready = std::get_if<Bytes>(&decoded)) co_return std::move(*ready);
  const message::Message& request = std::get<message::Message>(decoded);
  if (const auto* rule = local_answer::match_response_rule(resolver->local_view(), q.name, q.qtype)) {
    if (auto reply = rule_reply(request, flags, q.name, q.qtype, *rule, *resolver)) co_return std::move(reply->bytes);
  }
  const message::Question& question = request.questions.front();
  auto upstream = co_await resolver->forward_question(question.name, question.qtype);
  if (!upstream) co_return encode_or_servfail(response_from_request(request, message::rcode::ServFail), raw, q.end);
  co_return rework(std::move(*upstream), request, *resolver, raw, q.end);
}

}  // namespace koru_dns::server
