#include "koru_dns/client.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "client/encrypted.hpp"

namespace koru_dns::client {
namespace {

using koru_common::fail;
using koru_common::IoError;
using message::Message;
using message::Name;
using resolver::FamilySlot;
using resolver::Ttl;

ClientResult<Name> parse_query_name(std::string_view text) {
  if (auto n = Name::from_unicode(text)) return std::move(*n);
  if (auto n = Name::from_ascii(text)) return std::move(*n);
  return fail(DnsClientError::invalid_response("invalid query name"));
}

Message rcode_answer(std::uint16_t id, const message::Question& question, std::uint16_t code) {
  Message m;
  m.header.id = id;
  m.header.qr = true;
  m.header.opcode = message::kOpcodeQuery;
  m.header.rd = true;
  m.header.ra = true;
  m.header.rcode = code;
  m.questions.push_back(question);
  return m;
}

const char* scheme_of(UpstreamTransport::Kind kind) {
  switch (kind) {
    case UpstreamTransport::Kind::Udp:
      return "udp";
    case UpstreamTransport::Kind::Tcp:
      return "tcp";
    case UpstreamTransport::Kind::Tls:
      return "tls";
    case UpstreamTransport::Kind::Https:
      return "https";
    case UpstreamTransport::Kind::Rcode:
      return "rcode";
  }
  return "udp";
}

}  // namespace

// ---- Errors ----------------------------------------------------------------

std::string short_duration(Clock::duration d) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(d).count();
  const auto trimmed = [](double v, const char* unit) {
    std::string s = fmt::format("{:.9f}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s + unit;
  };
  if (ns >= 1'000'000'000) return trimmed(static_cast<double>(ns) / 1e9, "s");
  if (ns >= 1'000'000) return trimmed(static_cast<double>(ns) / 1e6, "ms");
  if (ns >= 1'000) return trimmed(static_cast<double>(ns) / 1e3, "µs");
  return fmt::format("{}ns", ns);
}

DnsClientError DnsClientError::io(IoError error) {
  DnsClientError e(Kind::Io, {});
  e.io_ = std::move(error);
  return e;
}

DnsClientError DnsClientError::timeout(Clock::duration limit) {
  DnsClientError e(Kind::Timeout, {});
  e.limit_ = limit;
  return e;
}

DnsClientError DnsClientError::rcode(std::uint16_t code) {
  DnsClientError e(Kind::Rcode, {});
  e.code_ = code;
  return e;
}

std::string DnsClientError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "io: " + io_.message();
    case Kind::Proto:
      return "dns proto: " + text_;
    case Kind::Decode:
      return "dns decode: " + text_;
    case Kind::Timeout:
      return "query timed out after " + short_duration(limit_);
    case Kind::InvalidResponse:
      return "invalid response: " + text_;
    case Kind::Tls:
      return "tls: " + text_;
    case Kind::Rcode:
      return "upstream returned rcode " + message::rcode_name(code_);
  }
  return text_;
}

// ---- Client ----------------------------------------------------------------

DnsClient::DnsClient(UpstreamTransport transport)
    : transport_(std::move(transport)),
      time_(koru_common::time::steady_time_source()),
      tcp_idle_(std::make_unique<TcpIdleList>()),
      tls_idle_(std::make_unique<TlsIdleList>()),
      doh_(std::make_unique<DohShared>()) {}

void DnsClient::set_time(std::shared_ptr<koru_common::time::TimeSource> time) {
  time_ = time ? std::move(time) : koru_common::time::steady_time_source();
  tcp_idle_->set_time(time_);
  tls_idle_->set_time(time_);
  doh_->clock = time_;
}

DnsClient::~DnsClient() = default;

ClientPtr DnsClient::new_udp(koru_common::SocketAddr server) {
  return ClientPtr(new DnsClient(UpstreamTransport{UpstreamTransport::Kind::Udp, server, {}, {}, 0}));
}
ClientPtr DnsClient::new_tcp(koru_common::SocketAddr server) {
  return ClientPtr(new DnsClient(UpstreamTransport{UpstreamTransport::Kind::Tcp, server, {}, {}, 0}));
}
ClientPtr DnsClient::new_tls(koru_common::SocketAddr server, std::string server_name) {
  return ClientPtr(
      new DnsClient(UpstreamTransport{UpstreamTransport::Kind::Tls, server, std::move(server_name), {}, 0}));
}
ClientPtr DnsClient::new_https(koru_common::SocketAddr server, std::string host, std::string path) {
  return ClientPtr(new DnsClient(
      UpstreamTransport{UpstreamTransport::Kind::Https, server, std::move(host), std::move(path), 0}));
}
ClientPtr DnsClient::new_rcode(std::uint16_t rcode) {
  return ClientPtr(new DnsClient(UpstreamTransport{UpstreamTransport::Kind::Rcode, {}, {}, {}, rcode}));
}

void DnsClient::set_proxy_host(std::string host, std::uint16_t port) {
  proxy_host_ = HostPort{std::move(host), port};
}

std::string DnsClient::label() const {
  std::string out;
  if (label_) {
    out = *label_;
  } else if (transport_.kind == UpstreamTransport::Kind::Rcode) {
    out = fmt::format("rcode://{}", message::rcode_name(transport_.rcode));
  } else if (transport_.kind == UpstreamTransport::Kind::Tls) {
    out = "tls://" + (transport_.server_name.empty() ? transport_.server.ip.to_string() : transport_.server_name);
    if (transport_.server.port != 853) out += fmt::format(":{}", transport_.server.port);
  } else if (transport_.kind == UpstreamTransport::Kind::Https) {
    out = "https://" + (transport_.server_name.empty() ? transport_.server.ip.to_string() : transport_.server_name);
    if (transport_.server.port != 443) out += fmt::format(":{}", transport_.server.port);
    if (transport_.path != "/dns-query") out += transport_.path;
  } else {
    out = fmt::format("{}://{}", scheme_of(transport_.kind), transport_.server.to_string());
  }
  if (proxy_) out += fmt::format(" via {}", proxy_->name());
  return out;
}

bool is_ech_rejected(std::string_view error_text) noexcept {
  return error_text.find("ECH_REJECTED") != std::string_view::npos;
}

std::uint16_t next_query_id() {
  std::uint32_t v = 0;
  RAND_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return static_cast<std::uint16_t>(v);
}

// ---- Queries ---------------------------------------------------------------

asio::awaitable<ClientResult<Message>> send_query(ClientPtr client, message::Question question) {
  const std::uint16_t id = next_query_id();
  if (client->transport().kind == UpstreamTransport::Kind::Rcode)
    co_return rcode_answer(id, question, client->transport().rcode);
  Message query = message::make_query(id, std::move(question));
  auto bytes = message::encode(query);
  if (!bytes) co_return fail(DnsClientError::proto(bytes.error().text));
  co_return co_await exchange(std::move(client), std::move(*bytes), query);
}

asio::awaitable<ClientResult<Message>> query_upstream(ClientPtr client, Name name, std::uint16_t qtype) {
  const Clock::duration limit = client->timeout();
  koru_common::time::TimeSource& time = client->time();
  const Clock::time_point deadline = koru_common::time::deadline_after(time.now(), limit);
  message::Question question{std::move(name), qtype, message::kClassIn};
  auto done = co_await run_until(time, send_query(std::move(client), std::move(question)), deadline,
                                 [](const ClientResult<Message>& r) { return r.has_value(); });
  if (!done) co_return fail(DnsClientError::timeout(limit));
  co_return std::move(*done);
}

asio::awaitable<ClientResult<Message>> query_by_name(ClientPtr client, std::string name,
                                                     std::uint16_t qtype) {
  auto parsed = parse_query_name(name);
  if (!parsed) co_return fail(parsed.error());
  // A named question: GCC 12 mishandles a braced temporary passed by value
  // to a coroutine inside a co_await.
  message::Question question{std::move(*parsed), qtype, message::kClassIn};
  co_return co_await send_query(std::move(client), std::move(question));
}

asio::awaitable<ClientResult<Message>> lookup_name(ClientPtr client, std::string name, std::uint16_t qtype) {
  auto parsed = parse_query_name(name);
  if (!parsed) co_return fail(parsed.error());
  co_return co_await query_upstream(std::move(client), std::move(*parsed), qtype);
}

namespace {

// One family's query. A failure is kept only when it came before the
// deadline: a query cut off by the deadline ends with an abort error, which
// stands for nothing (the family was still pending).
asio::awaitable<void> one_family(ClientPtr client, std::string host, std::uint16_t qtype,
                                 Clock::time_point deadline, std::optional<ClientResult<Message>>* slot) {
  koru_common::time::TimeSource& time = client->time();
  ClientResult<Message> r = co_await query_by_name(std::move(client), std::move(host), qtype);
  if (r || time.now() < deadline) slot->emplace(std::move(r));
}

// Both families interleaved in one task.
asio::awaitable<bool> both_families(ClientPtr client, std::string host, Clock::time_point deadline,
                                    std::optional<ClientResult<Message>>* v4,
                                    std::optional<ClientResult<Message>>* v6) {
  using asio::experimental::deferred;
  const auto ex = co_await asio::this_coro::executor;
  auto a = asio::co_spawn(ex, one_family(client, host, message::type::A, deadline, v4), deferred);
  auto aaaa = asio::co_spawn(ex, one_family(client, host, message::type::AAAA, deadline, v6), deferred);
  co_await asio::experimental::make_parallel_group(std::move(a), std::move(aaaa))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  co_return true;
}

}  // namespace

asio::awaitable<ClientResult<FamilyAnswers>> exchange_with_timeout(ClientPtr client, std::string host,
                                                                   bool both) {
  const Clock::duration limit = client->timeout();
  koru_common::time::TimeSource& time = client->time();
  const Clock::time_point deadline = koru_common::time::deadline_after(time.now(), limit);
  if (both) {
    std::optional<ClientResult<Message>> v4;
    std::optional<ClientResult<Message>> v6;
    co_await run_until(time, both_families(client, std::move(host), deadline, &v4, &v6), deadline);
    if (!v4) v4.emplace(fail(DnsClientError::timeout(limit)));
    if (!v6) v6.emplace(fail(DnsClientError::timeout(limit)));
    co_return merge_family_answers(std::move(*v4), std::move(*v6));
  }
  auto done = co_await run_until(time, query_by_name(client, std::move(host), message::type::A), deadline,
                                 [](const ClientResult<Message>& r) { return r.has_value(); });
  if (!done) co_return fail(DnsClientError::timeout(limit));
  if (!*done) co_return fail(std::move(done->error()));
  FamilySlot slot = answer_addresses(**done);
  if (slot.kind == FamilySlot::Kind::Failed) co_return fail(DnsClientError::invalid_response("no response"));
  FamilyAnswers out;
  out.addresses = slot.addresses;
  out.ttl = slot.ttl_if_any();
  out.v4 = std::move(slot);
  out.v6 = FamilySlot::not_asked();
  co_return out;
}

// ---- Exchange --------------------------------------------------------------

asio::awaitable<ClientResult<Message>> exchange(ClientPtr client, message::Bytes query_bytes,
                                                const Message& query) {
  const UpstreamTransport& t = client->transport();
  using Kind = UpstreamTransport::Kind;
  if (t.kind == Kind::Rcode)
    co_return fail(DnsClientError::invalid_response("rcode transport should not perform network exchange"));
  if (t.kind == Kind::Tls || t.kind == Kind::Https)
    co_return co_await tls_exchange(std::move(client), std::move(query_bytes), query);
  if (client->proxy()) {
    if (t.kind == Kind::Udp && client->proxy()->support_udp() && !client->proxy_host())
      co_return co_await udp_exchange_via_proxy(std::move(client), std::move(query_bytes), query);
    auto raw = co_await dns_tcp_exchange(std::move(client), std::move(query_bytes));
    if (!raw) co_return fail(std::move(raw.error()));
    co_return check_response(*raw, query);
  }
  if (t.kind == Kind::Udp) co_return co_await udp_exchange(std::move(client), std::move(query_bytes), query);
  co_return co_await tcp_exchange_pooled(std::move(client), std::move(query_bytes), query);
}

// ---- Checks and answers ----------------------------------------------------

ClientResult<Message> check_response(std::span<const std::uint8_t> response, const Message& query) {
  auto decoded = message::decode(response);
  if (!decoded) return fail(DnsClientError::decode(decoded.error().text));
  const Message& m = *decoded;
  const auto bad = [](const char* text) { return fail(DnsClientError::invalid_response(text)); };
  if (m.header.id != query.header.id) return bad("response ID mismatch");
  if (!m.header.qr) return bad("received DNS query as response");
  if (m.header.opcode != message::kOpcodeQuery) return bad("response opcode mismatch");
  if (m.questions.size() != 1 || query.questions.size() != 1) return bad("response question count mismatch");
  const message::Question& got = m.questions.front();
  const message::Question& want = query.questions.front();
  if (!got.name.equals_ignore_case(want.name)) return bad("response question name mismatch");
  if (got.qtype != want.qtype) return bad("response question type mismatch");
  if (got.qclass != want.qclass) return bad("response question class mismatch");
  return std::move(*decoded);
}

namespace {

// min(record TTL, SOA minimum) over the authority section's SOA records.
std::optional<std::uint32_t> negative_ttl(const Message& m) {
  std::optional<std::uint32_t> out;
  for (const message::Record& r : m.authorities) {
    auto soa = r.soa();
    if (!soa) continue;
    const std::uint32_t v = std::min(r.ttl, soa->minimum);
    out = out ? std::min(*out, v) : v;
  }
  return out;
}

Ttl seconds(std::uint32_t s) { return std::chrono::seconds(s); }

}  // namespace

FamilySlot answer_addresses(const Message& m) {
  if (m.header.rcode == message::rcode::NxDomain)
    return FamilySlot::nx_domain(seconds(negative_ttl(m).value_or(0)));
  if (m.header.rcode != message::rcode::NoError) return FamilySlot::failed();
  std::vector<asio::ip::address> addresses;
  std::optional<std::uint32_t> ttl;
  if (m.questions.size() == 1) {
    const message::Question& q = m.questions.front();
    if (q.qtype == message::type::A || q.qtype == message::type::AAAA) {
      // CNAME map: owner -> (target, smallest TTL), or conflicting.
      struct Alias {
        Name owner;
        Name target;
        std::uint32_t ttl;
        bool conflict;
      };
      std::vector<Alias> aliases;
      for (const message::Record& r : m.answers) {
        if (r.rtype != message::type::CNAME || r.rclass != q.qclass) continue;
        auto target = r.target();
        if (!target) continue;
        Name owner = r.name.lowered();
        auto it =
            std::find_if(aliases.begin(), aliases.end(), [&](const Alias& a) { return a.owner == owner; });
        if (it == aliases.end()) {
          aliases.push_back(Alias{std::move(owner), target->lowered(), r.ttl, false});
        } else if (it->target == target->lowered()) {
          it->ttl = std::min(it->ttl, r.ttl);
        } else {
          it->conflict = true;
        }
      }
      // Walk from the question name; a loop or a conflict gives nothing.
      std::vector<Name> chain;
      std::optional<std::uint32_t> walk_ttl;
      Name at = q.name.lowered();
      bool usable = true;
      while (true) {
        if (std::find(chain.begin(), chain.end(), at) != chain.end()) {
          usable = false;
          break;
        }
        chain.push_back(at);
        auto it = std::find_if(aliases.begin(), aliases.end(), [&](const Alias& a) { return a.owner == at; });
        if (it == aliases.end()) break;
        if (it->conflict) {
          usable = false;
          break;
        }
        walk_ttl = walk_ttl ? std::min(*walk_ttl, it->ttl) : it->ttl;
        at = it->target;
      }
      if (usable) {
        ttl = walk_ttl;
        for (const message::Record& r : m.answers) {
          if (r.rtype != q.qtype || r.rclass != q.qclass) continue;
          const Name owner = r.name.lowered();
          if (std::find(chain.begin(), chain.end(), owner) == chain.end()) continue;
          auto ip = r.address();
          if (!ip) continue;
          addresses.push_back(*ip);
          ttl = ttl ? std::min(*ttl, r.ttl) : r.ttl;
        }
      }
    }
  }
  if (addresses.empty()) return FamilySlot::no_data(seconds(negative_ttl(m).value_or(0)));
  return FamilySlot::of_addresses(std::move(addresses), seconds(ttl.value_or(0)));
}

ClientResult<FamilyAnswers> merge_family_answers(ClientResult<Message> v4, ClientResult<Message> v6) {
  std::optional<FamilySlot> s4;
  std::optional<FamilySlot> s6;
  if (v4) s4 = answer_addresses(*v4);
  if (v6) s6 = answer_addresses(*v6);
  const auto nx = [](Ttl ttl) {
    FamilyAnswers out;
    out.v4 = FamilySlot::nx_domain(ttl);
    out.v6 = FamilySlot::nx_domain(ttl);
    out.ttl = ttl;
    return out;
  };
  if (s4 && s4->kind == FamilySlot::Kind::NxDomain) return nx(s4->ttl);
  if (!s4 && s6 && s6->kind == FamilySlot::Kind::NxDomain) return nx(s6->ttl);
  const bool any_address = (s4 && s4->has_addresses()) || (s6 && s6->has_addresses());
  if ((s4 && s6) || any_address) {
    FamilyAnswers out;
    out.v4 = s4 ? std::move(*s4) : FamilySlot::failed();
    out.v6 = s6 ? std::move(*s6) : FamilySlot::failed();
    if (out.v4.kind == FamilySlot::Kind::Addresses) out.addresses = out.v4.addresses;
    if (out.v6.kind == FamilySlot::Kind::Addresses)
      out.addresses.insert(out.addresses.end(), out.v6.addresses.begin(), out.v6.addresses.end());
    for (const FamilySlot* s : {&out.v4, &out.v6})
      if (auto t = s->ttl_if_any()) out.ttl = out.ttl ? std::min(*out.ttl, *t) : *t;
    return out;
  }
  // Neither gave an address and at least one failed.
  if (!v4 && !v6) {
    const koru_common::IoError* first = v4.error().io_error();
    const koru_common::IoError* second = v6.error().io_error();
    const bool first_oom = first != nullptr && first->kind() == koru_common::IoErrorKind::OutOfMemory;
    const bool second_oom = second != nullptr && second->kind() == koru_common::IoErrorKind::OutOfMemory;
    if (first_oom && !second_oom) return fail(std::move(v4.error()));
    return fail(std::move(v6.error()));
  }
  if (!v4) return fail(std::move(v4.error()));
  return fail(std::move(v6.error()));
}

}  // namespace koru_dns::client
