#include "dns/ech_dns.hpp"

#include <memory>
#include <optional>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/base64.hpp>
#include <koru_common/log.hpp>
#include "load/build_diagnostics.hpp"
#include "config_fail.hpp"

namespace koru_config::ech_dns {
namespace {

using koru_common::fail;
using koru_common::Result;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kTarget = "koru_config::ech_dns";
constexpr std::uint16_t kTypeHttps = 65;
constexpr std::uint16_t kEchKey = 5;

std::string display_name(const nlohmann::json& entry) {
  const auto it = entry.find("name");
  if (it != entry.end() && it->is_string()) return it->get<std::string>();
  return "<unnamed>";
}

// For an entry whose lookup_status is Ready: "query-server-name", else "server".
std::string query_name(const nlohmann::json& entry) {
  if (const auto opts = entry.find("ech-opts"); opts != entry.end() && opts->is_object()) {
    if (const auto q = opts->find("query-server-name"); q != opts->end() && q->is_string())
      return q->get<std::string>();
  }
  if (const auto s = entry.find("server"); s != entry.end() && s->is_string()) return s->get<std::string>();
  return {};
}

// A DNS name in presentation form: at most 253 bytes without one trailing
// dot, labels of 1 to 63 printable ASCII bytes without blanks.
bool valid_query_name(std::string_view name, std::vector<std::string_view>& labels) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    for (char c : label)
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
    labels.push_back(label);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Bytes build_query(std::uint16_t id, const std::vector<std::string_view>& labels) {
  Bytes q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (auto label : labels) {
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, kTypeHttps, 0, 1});
  return q;
}

struct Reader {
  const Bytes& m;
  std::size_t pos = 0;
  bool ok = true;
  std::uint16_t u16() {
    if (pos + 2 > m.size()) return ok = false, 0;
    const auto v = static_cast<std::uint16_t>((m[pos] << 8) | m[pos + 1]);
    pos += 2;
    return v;
  }
  void skip(std::size_t n) {
    if (pos + n > m.size()) ok = false;
    else pos += n;
  }
  // Skips a possibly compressed name at pos.
  void skip_name() {
    for (int guard = 0; guard < 128; ++guard) {
      if (pos >= m.size()) break;
      const std::uint8_t len = m[pos];
      if ((len & 0xC0) == 0xC0) {
        skip(2);
        return;
      }
      ++pos;
      if (len == 0) return;
      skip(len);
      if (!ok) return;
    }
    ok = false;
  }
};

// The first non-empty "ech" parameter of the HTTPS answers, in answer order;
// empty when there is none; an error when the message is malformed.
Result<Bytes, std::string> ech_from_response(const Bytes& msg, std::uint16_t id) {
  Reader r{msg};
  const std::uint16_t rid = r.u16();
  const std::uint16_t flags = r.u16();
  const std::uint16_t qd = r.u16();
  const std::uint16_t an = r.u16();
  r.skip(4);
  if (!r.ok || rid != id || !(flags & 0x8000)) return fail(std::string("malformed DNS response"));
  for (std::uint16_t i = 0; i < qd && r.ok; ++i) {
    r.skip_name();
    r.skip(4);
  }
  for (std::uint16_t i = 0; i < an && r.ok; ++i) {
    r.skip_name();
    const std::uint16_t type = r.u16();
    r.skip(6);
    const std::uint16_t rdlen = r.u16();
    if (!r.ok || r.pos + rdlen > msg.size()) return fail(std::string("malformed DNS response"));
    const std::size_t end = r.pos + rdlen;
    if (type == kTypeHttps) {
      Reader rd{msg, r.pos};
      rd.u16();        // priority
      rd.skip_name();  // target
      while (rd.ok && rd.pos + 4 <= end) {
        const std::uint16_t key = rd.u16();
        const std::uint16_t len = rd.u16();
        if (rd.pos + len > end) break;
        if (key == kEchKey && len > 0) return Bytes(msg.begin() + rd.pos, msg.begin() + rd.pos + len);
        rd.skip(len);
      }
    }
    r.pos = end;
  }
  if (!r.ok) return fail(std::string("malformed DNS response"));
  return Bytes{};
}

using namespace asio::experimental::awaitable_operators;

// One HTTPS query over UDP: the response message, or an error text.
asio::awaitable<Result<Bytes, std::string>> udp_exchange(const EchNameserver& ns, Bytes query,
                                                         std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(ex);
  asio::error_code ec;
  const asio::ip::udp::endpoint peer(ns.address, ns.port);
  socket.open(peer.protocol(), ec);
  if (!ec) socket.connect(peer, ec);
  if (ec) co_return fail(ec.message());
  asio::steady_timer timer(ex, timeout);
  Bytes buffer(4096);
  std::size_t n = 0;
  asio::error_code send_ec, recv_ec;
  co_await socket.async_send(asio::buffer(query), asio::redirect_error(asio::use_awaitable, send_ec));
  if (send_ec) co_return fail(send_ec.message());
  auto receive = socket.async_receive(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, recv_ec));
  auto wait = timer.async_wait(asio::use_awaitable);
  auto which = co_await (std::move(receive) || std::move(wait));
  if (which.index() == 1) co_return fail(std::string("request timed out"));
  if (recv_ec) co_return fail(recv_ec.message());
  n = std::get<0>(which);
  buffer.resize(n);
  co_return buffer;
}

// One entry's lookup: the nameservers in order; the bytes, or the failure
// text of the warning.
asio::awaitable<Result<Bytes, std::string>> lookup_entry(std::string name, EchSettings settings) {
  std::vector<std::string_view> labels;
  const bool valid = valid_query_name(name, labels);
  std::string last_error = "no nameserver configured";
  std::optional<Bytes> response;
  std::uint16_t id = 0;
  for (const EchNameserver& ns : settings.nameservers) {
    if (!valid) {
      last_error = "invalid query name";
      continue;
    }
    if (ns.kind == EchNameserver::Doh) {
      last_error = "DNS over HTTPS client is not available in this build";
      continue;
    }
    static thread_local std::mt19937 rng{std::random_device{}()};
    id = static_cast<std::uint16_t>(rng());
    auto answer = co_await udp_exchange(ns, build_query(id, labels), settings.query_timeout);
    if (!answer) {
      last_error = std::move(answer.error());
      continue;
    }
    auto ech = ech_from_response(*answer, id);
    if (!ech) {
      last_error = std::move(ech.error());
      continue;
    }
    response = std::move(*ech);
    break;
  }
  if (!response)
    co_return fail(fmt::format("ech-dns: HTTPS lookup for {} failed via all nameservers (system + DoH {}): {}", name,
                               settings.doh_host, last_error));
  if (response->empty()) co_return fail(fmt::format("ech-dns: no ECH config (SvcParam key 5) in HTTPS record for {}", name));
  co_return std::move(*response);
}

}  // namespace

EchLookupStatus lookup_status(const nlohmann::json& entry) {
  if (!entry.is_object() || entry.empty()) return EchLookupStatus::NotWanted;
  if (entry.contains("reality-opts")) return EchLookupStatus::NotWanted;
  if (const auto t = entry.find("type"); t != entry.end() && t->is_string() && t->get<std::string>() == "dns")
    return EchLookupStatus::NotWanted;
  const auto opts = entry.find("ech-opts");
  if (opts == entry.end() || !opts->is_object() || opts->empty()) return EchLookupStatus::NotWanted;
  const auto enable = opts->find("enable");
  const bool enabled = enable != opts->end() && enable->is_boolean() && enable->get<bool>();
  const auto config = opts->find("config");
  const bool has_config = config != opts->end() && config->is_string();
  if (!enabled || has_config) return EchLookupStatus::NotWanted;
  if (const auto q = opts->find("query-server-name"); q != opts->end() && q->is_string()) return EchLookupStatus::Ready;
  if (const auto s = entry.find("server"); s != entry.end() && s->is_string()) return EchLookupStatus::Ready;
  return EchLookupStatus::NoQueryName;
}

Result<void, ConfigError> check_query_names(std::span<const nlohmann::json> entries, bool strict) {
  for (const auto& entry : entries) {
    if (lookup_status(entry) != EchLookupStatus::NoQueryName) continue;
    const std::string name = display_name(entry);
    std::string text = fmt::format(
        "proxy '{}': ech-opts.enable=true with no `config:`, no `query-server-name:`, and no `server:` to fall back on",
        name);
    if (strict) return strict_refusal(std::move(text));
    const std::string message = text + "; skipping ECH";
    koru_common::log::warn(kTarget, message, {{"proxy", name}});
  }
  return {};
}

EchSettings default_settings() {
  EchSettings s;
  s.nameservers = {
      {EchNameserver::Udp, asio::ip::make_address("1.1.1.1"), 53, {}, {}},
      {EchNameserver::Udp, asio::ip::make_address("8.8.8.8"), 53, {}, {}},
      {EchNameserver::Doh, asio::ip::make_address("1.1.1.1"), 443, std::string(kDohHost), "/dns-query"},
      {EchNameserver::Doh, asio::ip::make_address("1.0.0.1"), 443, std::string(kDohHost), "/dns-query"},
  };
  return s;
}

asio::awaitable<Result<void, ConfigError>> fill_ech_configs(std::vector<nlohmann::json>& entries, bool strict,
                                                           EchSettings settings) {
  if (auto checked = check_query_names(entries, strict); !checked) co_return checked;

  struct Pending {
    std::size_t index;
    std::string name;
    std::optional<Result<Bytes, std::string>> result;
  };
  struct Shared {
    explicit Shared(asio::strand<asio::any_io_executor> s) : strand(s), timer(s) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    std::vector<Pending> pending;
    std::size_t remaining = 0;
  };
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(asio::make_strand(ex));
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (lookup_status(entries[i]) == EchLookupStatus::Ready) shared->pending.push_back({i, query_name(entries[i]), {}});
  if (shared->pending.empty()) co_return Result<void, ConfigError>{};
  shared->remaining = shared->pending.size();

  // Every lookup runs at once on one strand; the call waits until all have
  // finished or the overall deadline passes, whichever comes first.
  auto wait_all = [](std::shared_ptr<Shared> st, EchSettings s) -> asio::awaitable<void> {
    st->timer.expires_after(s.overall_deadline);
    for (std::size_t k = 0; k < st->pending.size(); ++k) {
      asio::co_spawn(
          st->strand,
          [](std::shared_ptr<Shared> st2, std::size_t slot, EchSettings s2) -> asio::awaitable<void> {
            auto r = co_await lookup_entry(st2->pending[slot].name, std::move(s2));
            st2->pending[slot].result = std::move(r);
            if (--st2->remaining == 0) st2->timer.cancel();
          }(st, k, s),
          asio::detached);
    }
    // A lookup may finish before this point (the strand may run it inline).
    if (st->remaining == 0) co_return;
    asio::error_code ec;
    co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  co_await asio::co_spawn(shared->strand, wait_all(shared, settings), asio::use_awaitable);

  // Results are read on the strand that wrote them.
  auto collect = [](std::shared_ptr<Shared> st) -> asio::awaitable<std::vector<Pending>> {
    std::vector<Pending> copy;
    for (const auto& p : st->pending) copy.push_back({p.index, p.name, p.result});
    co_return copy;
  };
  std::vector<Pending> done = co_await asio::co_spawn(shared->strand, collect(shared), asio::use_awaitable);

  for (Pending& p : done) {
    nlohmann::json& entry = entries[p.index];
    const std::string proxy = display_name(entry);
    std::string error;
    if (!p.result) {
      error = fmt::format("ech-dns: HTTPS lookup for {} did not finish within the {} ms lookup deadline", p.name,
                          settings.overall_deadline.count());
    } else if (!*p.result) {
      error = p.result->error();
    } else {
      const Bytes& bytes = **p.result;
      entry["ech-opts"]["config"] = koru_common::base64::encode_standard(bytes);
      build_diagnostics::info_ech_config_fetched(proxy, p.name, bytes.size());
      continue;
    }
    koru_common::log::warn(kTarget, "ech-opts: DNS lookup failed; continuing without ECH",
                           {{"proxy", proxy}, {"query", p.name}, {"error", error}});
  }
  co_return Result<void, ConfigError>{};
}

}  // namespace koru_config::ech_dns
