// The synchronous front of the DNS server: the question read in place, the
// replies written byte by byte, response rules, the UDP size limit and the
// answer for queries no resolver can take.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_dns/server.hpp>

#include "fakeip_setup.hpp"
#include "local_answer.hpp"
#include "server/wire.hpp"

namespace koru_dns::server {
namespace {

using koru_common::fail;
using namespace wire;

constexpr std::array<std::uint8_t, 11> kOpt512 = {0x00, 0x00, 0x29, 0x02, 0x00, 0x00,
                                                  0x00, 0x00, 0x00, 0x00, 0x00};

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// ID, the two flag bytes of a reply, and the four counts.
void put_header(Bytes& out, std::uint16_t id, std::uint16_t flags, std::uint8_t rcode, std::uint16_t qd,
                std::uint16_t an, std::uint16_t ar) {
  put16(out, id);
  out.push_back(reply_flags_hi(flags));
  out.push_back(reply_flags_lo(flags, rcode));
  put16(out, qd);
  put16(out, an);
  put16(out, 0);
  put16(out, ar);
}

Bytes header_only(std::uint16_t id, std::uint16_t flags, std::uint8_t rcode, bool opt) {
  Bytes out;
  out.reserve(23);
  put_header(out, id, flags, rcode, 0, 0, opt ? 1 : 0);
  if (opt) out.insert(out.end(), kOpt512.begin(), kOpt512.end());
  return out;
}

// The header, the question echoed, then (after the caller's answer record)
// the OPT record when the query's ARCOUNT asks for it. `out` is written from
// its start, its capacity kept.
void write_with_question(Bytes& out, std::uint16_t id, std::span<const std::uint8_t> query, std::uint16_t flags,
                         std::size_t end, std::uint8_t rcode, std::uint16_t an) {
  const bool opt = arcount(query) != 0;
  out.clear();
  if (out.capacity() < 512) out.reserve(512);
  put_header(out, id, flags, rcode, 1, an, opt ? 1 : 0);
  const std::size_t stop = std::min(query.size(), kHeaderSize + end);
  if (stop > kHeaderSize) out.insert(out.end(), query.begin() + kHeaderSize, query.begin() + stop);
}

void close_with_opt(Bytes& out, std::span<const std::uint8_t> query) {
  if (arcount(query) != 0) out.insert(out.end(), kOpt512.begin(), kOpt512.end());
}

std::uint32_t whole_seconds_ttl(std::chrono::nanoseconds ttl) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  if (secs <= 0) return 1;
  if (static_cast<std::uint64_t>(secs) > std::numeric_limits<std::uint32_t>::max())
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(secs);
}

bool is_address_type(std::uint16_t qtype) { return qtype == message::type::A || qtype == message::type::AAAA; }

}  // namespace

std::uint32_t reply_ttl(std::chrono::nanoseconds ttl) { return whole_seconds_ttl(ttl); }

// ---- Question ------------------------------------------------------------------

koru_common::Result<void, std::string> parse_question(std::span<const std::uint8_t> b, ParsedQuestion& q) {
  std::size_t pos = 0;
  std::string& name = q.name;
  name.clear();
  while (true) {
    if (pos >= b.size()) return fail(std::string("DNS question truncated"));
    const std::uint8_t len = b[pos];
    if (len == 0) break;
    if (len >= 64) return fail(std::string("DNS question label uses pointer/extended encoding"));
    const std::size_t next = pos + 1 + len;
    if (next > b.size()) return fail(std::string("DNS label truncated"));
    if (next == b.size()) return fail(std::string("DNS question truncated"));
    if (!name.empty() || pos != 0) name.push_back('.');
    const auto label = b.subspan(pos + 1, len);
    if (std::all_of(label.begin(), label.end(), [](std::uint8_t c) { return c < 0x80; })) {
      name.append(reinterpret_cast<const char*>(label.data()), label.size());
    } else {
      name += koru_common::unicode_text::utf8_lossy(label);
    }
    pos = next;
  }
  if (pos + 5 > b.size()) return fail(std::string("DNS question type/class truncated"));
  q.qtype = static_cast<std::uint16_t>((b[pos + 1] << 8) | b[pos + 2]);
  q.end = pos + 5;
  return {};
}

koru_common::Result<ParsedQuestion, std::string> parse_question(std::span<const std::uint8_t> b) {
  ParsedQuestion q;
  if (auto parsed = parse_question(b, q); !parsed) return fail(std::move(parsed.error()));
  return q;
}

std::string name_to_text(const message::Name& name) {
  const std::string& w = name.wire();
  std::string out;
  std::size_t pos = 0;
  while (pos < w.size()) {
    const auto len = static_cast<std::uint8_t>(w[pos]);
    if (len == 0 || pos + 1 + len > w.size()) break;
    if (!out.empty() || pos != 0) out.push_back('.');
    out += koru_common::unicode_text::utf8_lossy(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(w.data()) + pos + 1, len));
    pos += 1 + len;
  }
  return out;
}

// ---- Hand-built replies ----------------------------------------------------------

Bytes notimp_reply(std::uint16_t id, std::uint16_t flags, bool opt) {
  return header_only(id, flags, message::rcode::NotImp, opt);
}

Bytes formerr_reply(std::uint16_t id, std::uint16_t flags, bool opt) {
  return header_only(id, flags, message::rcode::FormErr, opt);
}

namespace {

void write_no_records(Bytes& out, std::uint16_t id, std::span<const std::uint8_t> query, std::uint16_t flags,
                      std::size_t end, std::uint8_t rcode) {
  write_with_question(out, id, query, flags, end, rcode, 0);
  close_with_opt(out, query);
}

void write_address_reply(Bytes& out, std::uint16_t id, std::span<const std::uint8_t> query, std::uint16_t flags,
                         std::size_t end, std::uint16_t qtype, const asio::ip::address& address,
                         std::uint32_t ttl) {
  write_with_question(out, id, query, flags, end, message::rcode::NoError, 1);
  out.push_back(0xC0);
  out.push_back(0x0C);
  put16(out, qtype);
  put16(out, message::kClassIn);
  put16(out, static_cast<std::uint16_t>(ttl >> 16));
  put16(out, static_cast<std::uint16_t>(ttl));
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    put16(out, 4);
    out.insert(out.end(), b.begin(), b.end());
  } else {
    const auto b = address.to_v6().to_bytes();
    put16(out, 16);
    out.insert(out.end(), b.begin(), b.end());
  }
  close_with_opt(out, query);
}

}  // namespace

Bytes nodata_reply(std::uint16_t id, std::span<const std::uint8_t> query, std::uint16_t flags,
                   std::size_t end) {
  Bytes out;
  write_no_records(out, id, query, flags, end, message::rcode::NoError);
  return out;
}

Bytes nxdomain_reply(std::uint16_t id, std::span<const std::uint8_t> query, std::uint16_t flags,
                     std::size_t end) {
  Bytes out;
  write_no_records(out, id, query, flags, end, message::rcode::NxDomain);
  return out;
}

Bytes servfail_reply(std::uint16_t id, std::span<const std::uint8_t> query, std::uint16_t flags,
                     std::size_t end) {
  Bytes out;
  write_no_records(out, id, query, flags, end, message::rcode::ServFail);
  return out;
}

Bytes address_reply(std::uint16_t id, std::span<const std::uint8_t> query, std::uint16_t flags,
                    std::size_t end, std::uint16_t qtype, const asio::ip::address& address,
                    std::uint32_t ttl) {
  Bytes out;
  write_address_reply(out, id, query, flags, end, qtype, address, ttl);
  return out;
}

// ---- Whole messages ------------------------------------------------------------

message::Message response_from_request(const message::Message& request, std::uint16_t rcode) {
  message::Message m;
  m.header.id = request.header.id;
  m.header.qr = true;
  m.header.opcode = request.header.opcode;
  m.header.rd = request.header.rd;
  m.header.ra = true;
  m.header.cd = request.header.cd;
  m.header.rcode = rcode;
  m.questions = request.questions;
  if (request.edns) {
    message::Edns e;
    e.udp_size = 1232;
    e.dnssec_ok = request.edns->dnssec_ok;
    m.edns = e;
  }
  return m;
}

std::variant<message::Message, Bytes> decode_query(std::span<const std::uint8_t> query, std::size_t end) {
  const std::uint16_t id = read16(query, 0);
  const std::uint16_t flags = read16(query, 2);
  const Bytes formerr = formerr_reply(id, flags, arcount(query) != 0);
  const std::size_t records = std::size_t{read16(query, 6)} + read16(query, 8) + read16(query, 10);
  const std::size_t after = query.size() >= kHeaderSize + end ? query.size() - kHeaderSize - end : 0;
  if (records * 11 > after) return formerr;
  auto decoded = message::decode(query);
  if (!decoded || decoded->header.qr) return formerr;
  if (decoded->edns && decoded->edns->version != 0) {
    auto encoded = message::encode(response_from_request(*decoded, 16));
    if (!encoded) return servfail_reply(id, query, flags, end);
    return std::move(*encoded);
  }
  return std::move(*decoded);
}

// ---- Response rules --------------------------------------------------------------

std::optional<RuleReply> rule_reply(const message::Message& request, std::uint16_t flags, std::string_view name,
                                    std::uint16_t qtype, const resolver::ResponseRule& rule,
                                    const DnsResolver& resolver) {
  using resolver::ResponseAction;
  if (rule.action == ResponseAction::Forward) return std::nullopt;
  if (rule.action == ResponseAction::FakeIp && !is_address_type(qtype)) return std::nullopt;
  message::Message m = response_from_request(request, message::rcode::NoError);
  RuleReply out;
  const message::Name owner = request.questions.empty() ? message::Name() : request.questions.front().name;
  const auto add = [&](const asio::ip::address& ip, std::uint32_t ttl) {
    if (ip.is_v4() && qtype == message::type::A) {
      m.answers.push_back(message::Record::a(owner, ttl, ip.to_v4()));
    } else if (ip.is_v6() && qtype == message::type::AAAA) {
      m.answers.push_back(message::Record::aaaa(owner, ttl, ip.to_v6()));
    } else {
      return;
    }
    out.address = ip;
    out.ttl = ttl;
  };
  switch (rule.action) {
    case ResponseAction::NoData:
    case ResponseAction::Forward:
      break;
    case ResponseAction::Refused:
      m.header.rcode = message::rcode::Refused;
      break;
    case ResponseAction::Address:
      if (rule.address) add(*rule.address, rule.ttl.value_or(60));
      break;
    case ResponseAction::FakeIp: {
      const auto& slots = resolver.fake_ip();
      const fakeip::FakeIpPoolPtr& pool =
          qtype == message::type::A ? slots.v4 : (resolver.ipv6() ? slots.v6 : fakeip::FakeIpPoolPtr());
      if (pool)
        add(pool->lookup_or_allocate(name),
            whole_seconds_ttl(std::chrono::duration_cast<std::chrono::nanoseconds>(local_answer::kFakeIpTtl)));
      break;
    }
  }
  auto encoded = message::encode(m);
  if (encoded) {
    out.bytes = std::move(*encoded);
    return out;
  }
  // A header-only SERVFAIL.
  Bytes fallback;
  put_header(fallback, request.header.id, flags, message::rcode::ServFail, 0, 0, request.edns ? 1 : 0);
  if (request.edns) fallback.insert(fallback.end(), kOpt512.begin(), kOpt512.end());
  return RuleReply{std::move(fallback), std::nullopt, 0};
}

std::optional<RuleReply> apply_response_rules(std::span<const std::uint8_t> query, std::size_t end,
                                              std::string_view name, std::uint16_t qtype,
                                              const DnsResolver& resolver) {
  const local_answer::LocalView view = resolver.local_view();
  const resolver::ResponseRule* rule = local_answer::match_response_rule(view, name, qtype);
  if (rule == nullptr || rule->action == resolver::ResponseAction::Forward) return std::nullopt;
  auto decoded = decode_query(query, end);
  if (auto* ready = std::get_if<Bytes>(&decoded)) return RuleReply{std::move(*ready), std::nullopt, 0};
  return rule_reply(std::get<message::Message>(decoded), read16(query, 2), name, qtype, *rule, resolver);
}

// ---- Answer hook -----------------------------------------------------------------

std::optional<AnswerHookEvent> answer_hook_event(const DnsResolver& resolver, std::string_view name,
                                                 const asio::ip::address& address, std::chrono::nanoseconds ttl) {
  answer_hook::HookPtr hook = answer_hook::current();
  if (!hook) return std::nullopt;
  if (resolver.fake_ip().is_fake_ip(address)) return std::nullopt;
  return AnswerHookEvent{std::string(name), ttl, address, std::move(hook)};
}

// ---- Local answering ---------------------------------------------------------------

namespace {

// A reply made elsewhere, copied into the kept storage (which keeps its room).
FrontOutcome answered_with(Bytes& out, const Bytes& made, std::optional<AnswerHookEvent> event = std::nullopt) {
  out.assign(made.begin(), made.end());
  return Answered{std::move(event)};
}

}  // namespace

FrontOutcome answer_in_place(std::span<const std::uint8_t> query, const DnsResolver& resolver, ParsedQuestion& q,
                             Bytes& out) {
  if (query.size() < kHeaderSize) return Drop{};
  const std::uint16_t id = read16(query, 0);
  const std::uint16_t flags = read16(query, 2);
  if ((flags & kQrBit) != 0) return Drop{};
  const bool opt = arcount(query) != 0;
  if (opcode(flags) != 0) return answered_with(out, notimp_reply(id, flags, opt));
  const std::uint16_t qdcount = read16(query, 4);
  if (qdcount == 0) return Drop{};
  if (qdcount != 1) return answered_with(out, formerr_reply(id, flags, opt));
  if (!parse_question(query.subspan(kHeaderSize), q)) {
    koru_common::log::debug("koru_dns::server", "DNS query: malformed question section — dropped");
    return Drop{};
  }
  if (read16(query, kHeaderSize + q.end - 2) != message::kClassIn)
    return answered_with(out, notimp_reply(id, flags, opt));

  if (!resolver.response_rules().empty()) {
    if (auto rule = apply_response_rules(query, q.end, q.name, q.qtype, resolver)) {
      std::optional<AnswerHookEvent> event;
      if (rule->address)
        event = answer_hook_event(resolver, q.name, *rule->address, std::chrono::seconds(rule->ttl));
      return answered_with(out, rule->bytes, std::move(event));
    }
  }
  if (!is_address_type(q.qtype)) return Forward{};

  const bool v6 = q.qtype == message::type::AAAA;
  const local_answer::LocalView view = resolver.local_view();
  const auto answered = [&](std::optional<AnswerHookEvent> event = std::nullopt) -> FrontOutcome {
    if (koru_common::log::enabled(koru_common::log::Level::Debug)) {
      koru_common::log::debug("koru_dns::server", fmt::format("DNS query: id={:#06x} domain={} qtype={} answered locally",
                                                              id, q.name, q.qtype));
    }
    return Answered{std::move(event)};
  };
  if (auto hosts = local_answer::hosts_addresses(view, q.name)) {
    auto it = std::find_if(hosts->begin(), hosts->end(),
                           [v6](const asio::ip::address& ip) { return ip.is_v6() == v6; });
    if (it == hosts->end()) {
      write_no_records(out, id, query, flags, q.end, message::rcode::NoError);
      return answered();
    }
    const auto ttl = std::chrono::duration_cast<std::chrono::nanoseconds>(local_answer::kHostsTtl);
    write_address_reply(out, id, query, flags, q.end, q.qtype, *it, 60);
    return answered(answer_hook_event(resolver, q.name, *it, ttl));
  }
  if (v6 && !resolver.ipv6()) {
    write_no_records(out, id, query, flags, q.end, message::rcode::NoError);
    return answered();
  }
  local_answer::LocalAnswer local = v6 ? local_answer::answer_v6(view, q.name) : local_answer::answer_v4(view, q.name);
  if (auto* a = std::get_if<local_answer::Address>(&local)) {
    write_address_reply(out, id, query, flags, q.end, q.qtype, a->ip, whole_seconds_ttl(a->ttl));
    return answered(answer_hook_event(resolver, q.name, a->ip, a->ttl));
  }
  if (std::holds_alternative<local_answer::NoData>(local)) {
    write_no_records(out, id, query, flags, q.end, message::rcode::NoError);
    return answered();
  }
  if (std::holds_alternative<local_answer::NxDomain>(local)) {
    write_no_records(out, id, query, flags, q.end, message::rcode::NxDomain);
    return answered();
  }
  return Forward{};
}

QueryOutcome handle_query(std::span<const std::uint8_t> query, const DnsResolver& resolver) {
  ParsedQuestion q;
  Bytes out;
  FrontOutcome front = answer_in_place(query, resolver, q, out);
  if (auto* a = std::get_if<Answered>(&front)) return Reply{std::move(out), std::move(a->event)};
  if (std::holds_alternative<Forward>(front)) return Forward{};
  return Drop{};
}

// ---- UDP size limit ------------------------------------------------------------------

Bytes limit_udp_response(const message::Message& query, Bytes reply) {
  std::size_t limit = 512;
  if (query.edns) limit = std::clamp<std::size_t>(query.edns->udp_size, 512, 2048);
  if (reply.size() <= limit) return reply;
  auto decoded = message::decode(reply);
  if (!decoded) return reply;
  message::Message m = std::move(*decoded);
  while (true) {
    std::vector<message::Record>* from = !m.additionals.empty()   ? &m.additionals
                                         : !m.authorities.empty() ? &m.authorities
                                         : !m.answers.empty()     ? &m.answers
                                                                  : nullptr;
    if (from != nullptr) from->pop_back();
    m.header.tc = true;
    auto encoded = message::encode(m);
    if (!encoded) return reply;
    if (encoded->size() <= limit || from == nullptr) return std::move(*encoded);
  }
}

Bytes limit_udp_reply(std::span<const std::uint8_t> query, Bytes reply) {
  if (reply.size() <= 512) return reply;
  auto decoded = message::decode(query);
  if (!decoded) return limit_udp_response(message::Message{}, std::move(reply));
  return limit_udp_response(*decoded, std::move(reply));
}

// ---- No resolver -----------------------------------------------------------------------

std::optional<Bytes> handle_query_for_adapter(std::span<const std::uint8_t> query) {
  if (query.size() < kHeaderSize) return std::nullopt;
  const std::uint16_t id = read16(query, 0);
  const std::uint16_t flags = read16(query, 2);
  if ((flags & kQrBit) != 0) return std::nullopt;
  const std::uint16_t qdcount = read16(query, 4);
  if (qdcount == 0) return std::nullopt;
  auto parsed = parse_question(query.subspan(kHeaderSize));
  if (!parsed) return std::nullopt;
  const bool opt = arcount(query) != 0;
  if (opcode(flags) != 0) return notimp_reply(id, flags, opt);
  if (qdcount != 1) return formerr_reply(id, flags, opt);
  return servfail_reply(id, query, flags, parsed->end);
}

}  // namespace koru_dns::server
