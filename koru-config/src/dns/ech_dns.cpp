#include "dns/ech_dns.hpp"

#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/base64.hpp>
#include <koru_dns/client.hpp>
#include <koru_dns/message.hpp>
#include <koru_common/log.hpp>
#include <koru_common/sync/wake.hpp>
#include "load/build_diagnostics.hpp"
#include "config_fail.hpp"

namespace koru_config::ech_dns {
namespace {

using koru_common::fail;
using koru_common::Result;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kTarget = "koru_config::ech_dns";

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

// The first non-empty "ech" parameter of the HTTPS answers, in answer order;
// empty when there is none.
Bytes ech_from_response(const koru_dns::message::Message& response) {
  for (const koru_dns::message::Record& record : response.answers) {
    if (record.rtype != koru_dns::message::type::HTTPS) continue;
    auto svcb = record.svcb();
    if (!svcb) continue;
    const koru_dns::message::SvcParam* ech = svcb->find(koru_dns::message::svc_key::Ech);
    if (ech != nullptr && !ech->value.empty()) return ech->value;
  }
  return {};
}

// The text of a failed query in the lookup's warning.
std::string failure_text(const koru_dns::client::DnsClientError& error) {
  using Kind = koru_dns::client::DnsClientError::Kind;
  switch (error.kind()) {
    case Kind::Timeout:
      return "request timed out";
    case Kind::Decode:
      return "malformed DNS response";
    case Kind::InvalidResponse:
      return error.text();
    case Kind::Io:
      return error.io_error()->message();
    default:
      return error.message();
  }
}

// One entry's lookup: the nameservers in order; the bytes, or the failure
// text of the warning. Each nameserver (plain UDP, or DNS over HTTPS with
// chain and name verified) is asked through the DNS client, which checks the
// response against the query.
asio::awaitable<Result<Bytes, std::string>> lookup_entry(std::string name, EchSettings settings) {
  std::string last_error = "no nameserver configured";
  std::optional<Bytes> response;
  for (const EchNameserver& ns : settings.nameservers) {
    koru_dns::client::ClientPtr client;
    if (ns.kind == EchNameserver::Doh) {
      client = koru_dns::client::DnsClient::new_https({ns.address, ns.port}, ns.host, ns.path);
      client->set_tls_roots(settings.doh_roots);
    } else {
      client = koru_dns::client::DnsClient::new_udp({ns.address, ns.port});
    }
    client->set_timeout(settings.query_timeout);
    client->set_time(settings.time);
    auto answer =
        co_await koru_dns::client::lookup_name(std::move(client), name, koru_dns::message::type::HTTPS);
    if (!answer) {
      last_error = failure_text(answer.error());
      continue;
    }
    response = ech_from_response(*answer);
    break;
  }
  if (!response)
    co_return fail(
        fmt::format("ech-dns: HTTPS lookup for {} failed via all nameservers (system + DoH {}): {}", name,
                    settings.doh_host, last_error));
  if (response->empty())
    co_return fail(fmt::format("ech-dns: no ECH config (SvcParam key 5) in HTTPS record for {}", name));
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
  if (const auto q = opts->find("query-server-name"); q != opts->end() && q->is_string())
    return EchLookupStatus::Ready;
  if (const auto s = entry.find("server"); s != entry.end() && s->is_string()) return EchLookupStatus::Ready;
  return EchLookupStatus::NoQueryName;
}

Result<void, ConfigError> check_query_names(std::span<const nlohmann::json> entries, bool strict) {
  for (const auto& entry : entries) {
    if (lookup_status(entry) != EchLookupStatus::NoQueryName) continue;
    const std::string name = display_name(entry);
    std::string text = fmt::format(
        "proxy '{}': ech-opts.enable=true with no `config:`, no `query-server-name:`, and no `server:` to "
        "fall back on",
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
    explicit Shared(asio::strand<asio::any_io_executor> s) : strand(s) {}
    asio::strand<asio::any_io_executor> strand;
    koru_common::sync::Notify finished;  // raised when the last lookup has finished
    std::vector<Pending> pending;
    std::size_t remaining = 0;
  };
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(asio::make_strand(ex));
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (lookup_status(entries[i]) == EchLookupStatus::Ready)
      shared->pending.push_back({i, query_name(entries[i]), {}});
  if (shared->pending.empty()) co_return Result<void, ConfigError>{};
  shared->remaining = shared->pending.size();

  // Every lookup runs at once on one strand; the call waits until all have
  // finished or the overall deadline passes, whichever comes first. The
  // lookups are tasks of the same runtime, which takes them along when it goes.
  auto wait_all = [](std::shared_ptr<Shared> st, EchSettings s) -> asio::awaitable<void> {
    const auto time = s.time ? s.time : koru_common::time::steady_time_source();
    const auto at = koru_common::time::deadline_after(time->now(), s.overall_deadline);
    for (std::size_t k = 0; k < st->pending.size(); ++k) {
      asio::co_spawn(
          st->strand,
          [](std::shared_ptr<Shared> st2, std::size_t slot, EchSettings s2) -> asio::awaitable<void> {
            auto r = co_await lookup_entry(st2->pending[slot].name, std::move(s2));
            st2->pending[slot].result = std::move(r);
            if (--st2->remaining == 0) st2->finished.notify();
          }(st, k, s),
          asio::detached);
    }
    // A lookup may finish before this point (the strand may run it inline).
    for (;;) {
      if (st->remaining == 0 || time->now() >= at) co_return;
      co_await time->wait_until(at, st->finished);
      const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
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
      error = fmt::format("ech-dns: HTTPS lookup for {} did not finish within the {} ms lookup deadline",
                          p.name, settings.overall_deadline.count());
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
