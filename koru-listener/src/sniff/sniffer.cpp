#include "koru_listener/sniffer.hpp"

#include <algorithm>
#include <array>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include <koru_common/sniffer.hpp>
#include <koru_common/time/clock.hpp>

namespace koru_listener::sniffer {

using koru_common::Metadata;

namespace {

constexpr std::size_t kPeekBytes = 8192;
constexpr auto kFirstWait = std::chrono::milliseconds(5);
constexpr auto kMaxWait = std::chrono::milliseconds(50);

bool is_name(std::string_view host) {
  return !host.empty() && !koru_common::net::parse_ip_literal(host).has_value();
}

void fill_set(koru_trie::DomainTrie<>& set, const std::set<std::string>& entries) {
  for (const std::string& e : entries) {
    std::string lower = e;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    set.insert_lowercased(lower);
  }
  set.seal();
}

// Whether the peeked bytes are enough for the sniffer to decide.
bool enough(SniffProtocol p, std::span<const std::uint8_t> peeked) {
  if (p == SniffProtocol::Http) return !peeked.empty();
  if (peeked.size() >= kPeekBytes) return true;
  if (peeked[0] != 22) return true;
  if (peeked.size() < 2 || peeked[1] != 3) return peeked.size() >= 2;
  if (peeked.size() < 5) return false;
  const std::size_t record = (static_cast<std::size_t>(peeked[3]) << 8) | peeked[4];
  return peeked.size() >= record + 5;
}

std::optional<koru_common::CompactText> run(SniffProtocol p, std::span<const std::uint8_t> data) {
  return p == SniffProtocol::Http ? koru_common::sniffer::sniff_http_host(data)
                                  : koru_common::sniffer::tls_client_hello_sni(data);
}

}  // namespace

std::shared_ptr<const Sniffer> Sniffer::from_config(const koru_config::SnifferConfig& config,
                                                    std::shared_ptr<koru_common::time::TimeSource> time) {
  auto s = std::make_shared<Sniffer>();
  s->time_ = time ? std::move(time) : koru_common::time::steady_time_source();
  s->enable_ = config.enable;
  s->parse_pure_ip_ = config.parse_pure_ip;
  s->override_destination_ = config.override_destination;
  fill_set(s->skip_domain_, config.skip_domain);
  fill_set(s->force_domain_, config.force_domain);
  for (std::uint16_t port : config.http_ports) s->tcp_ports_[port] = SniffProtocol::Http;
  for (std::uint16_t port : config.tls_ports) s->tcp_ports_[port] = SniffProtocol::Tls;
  s->quic_ports_ = config.quic_ports;
  s->timeout_ = config.timeout;
  return s;
}

std::optional<SniffProtocol> Sniffer::protocol_for(const Metadata& m) const {
  if (!enable_) return std::nullopt;
  if (parse_pure_ip_ && is_name(m.host) && !force_domain_.contains(m.host)) return std::nullopt;
  const auto it = tcp_ports_.find(m.destination_port);
  if (it == tcp_ports_.end()) return std::nullopt;
  return it->second;
}

bool Sniffer::should_sniff_udp(const Metadata& m) const {
  if (!enable_) return false;
  if (std::find(quic_ports_.begin(), quic_ports_.end(), m.destination_port) == quic_ports_.end())
    return false;
  if (!parse_pure_ip_ || !is_name(m.host)) return true;
  return force_domain_.contains(m.host);
}

void Sniffer::accept_sniffed_host(std::string_view name, Metadata& m) const {
  if (!enable_ || skip_domain_.contains(name)) return;
  if (!override_destination_ && is_name(m.host) && !force_domain_.contains(m.host)) return;
  KORU_LOG(Debug, kTarget, fmt::format("sniffer: {} → {}", m.to_string(), name));
  m.sniff_host = koru_common::CompactText(name);
  if (override_destination_) m.host = koru_common::CompactText(name);
}

void Sniffer::sniff_tcp_payload(std::span<const std::uint8_t> data, Metadata& m) const {
  const auto p = protocol_for(m);
  if (!p) return;
  if (auto name = run(*p, data)) accept_sniffed_host(*name, m);
}

asio::awaitable<void> Sniffer::sniff_with_timeout(ClientStream& client, Metadata& m) const {
  using namespace asio::experimental::awaitable_operators;
  const auto p = protocol_for(m);
  if (!p) co_return;
  koru_common::time::TimeSource& time = *time_;
  const auto deadline = koru_common::time::deadline_after(time.now(), timeout_);
  std::vector<std::uint8_t> buf(kPeekBytes);
  auto wait = kFirstWait;
  for (;;) {
    auto raced = co_await (client.peek(buf) || koru_common::time::sleep_until(time, deadline));
    if (raced.index() == 1) co_return;
    auto& peeked = std::get<0>(raced);
    if (!peeked || *peeked == 0) co_return;
    const std::span<const std::uint8_t> got(buf.data(), *peeked);
    if (enough(*p, got)) {
      if (auto name = run(*p, got)) accept_sniffed_host(*name, m);
      co_return;
    }
    if (time.now() + wait >= deadline) co_return;
    co_await koru_common::time::sleep_until(time, time.now() + wait);
    wait = std::min<std::chrono::milliseconds>(wait * 2, kMaxWait);
  }
}

}  // namespace koru_listener::sniffer
