#include "tarvo_engine/intelligence/events.hpp"

#include <openssl/rand.h>

#include <koru_common/crypto/siphash.hpp>
#include <koru_common/unicode_text.hpp>

namespace tarvo_engine::intelligence {

namespace {

constexpr std::array<std::string_view, kEventTypeCount> kWords{"backend_connection_started",
                                                               "backend_connection_succeeded",
                                                               "backend_connection_failed",
                                                               "node_health_changed",
                                                               "node_performance_updated",
                                                               "scenario_selected",
                                                               "scenario_recommendation_generated",
                                                               "engine_started",
                                                               "engine_stopped",
                                                               "engine_restarted",
                                                               "dns_failure",
                                                               "routing_failure",
                                                               "traffic_started",
                                                               "traffic_stopped",
                                                               "configuration_changed",
                                                               "subscription_updated",
                                                               "user_suggestion_accepted",
                                                               "user_suggestion_dismissed",
                                                               "action_started",
                                                               "action_succeeded",
                                                               "action_failed",
                                                               "action_rejected",
                                                               "action_expired",
                                                               "action_cancelled",
                                                               "action_rolled_back",
                                                               "connection_established",
                                                               "connection_closed",
                                                               "connection_retry",
                                                               "node_changed",
                                                               "node_degraded",
                                                               "node_recovered",
                                                               "latency_changed",
                                                               "packet_loss_changed",
                                                               "speed_degraded",
                                                               "speed_recovered",
                                                               "dns_recovered",
                                                               "internet_unavailable",
                                                               "internet_recovered",
                                                               "network_changed",
                                                               "routing_changed",
                                                               "dns_slow",
                                                               "system_proxy_enabled",
                                                               "system_proxy_disabled",
                                                               "system_proxy_mismatch",
                                                               "subscription_failed",
                                                               "rule_matched",
                                                               "rule_missed",
                                                               "rule_updated",
                                                               "rule_conflict",
                                                               "rule_fallback",
                                                               "rule_apply_failed"};

constexpr std::array<std::string_view, 5> kSeverityNames{"Info", "Notice", "Warning", "Error", "Critical"};

constexpr std::array<std::string_view, 7> kMarkers{"vless://", "ss://",  "trojan://",    "password",
                                                   "token",    "cookie", "authorization"};

void feed_u64(koru_common::crypto::SipHash13& h, std::uint64_t v) noexcept {
  std::array<std::uint8_t, 8> le{};
  for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(std::span<const std::uint8_t>(le));
}
void feed_text(koru_common::crypto::SipHash13& h, std::string_view text) noexcept {
  h.update(text);
  h.update_byte(0xFF);
}
void feed_optional(koru_common::crypto::SipHash13& h, const std::optional<std::string>& text) noexcept {
  feed_u64(h, text ? 1 : 0);
  if (text) feed_text(h, *text);
}

}  // namespace

Uuid Uuid::v4() {
  Uuid u;
  RAND_bytes(u.bytes.data(), u.bytes.size());
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::string_view severity_name(EventSeverity s) noexcept {
  const auto i = static_cast<std::size_t>(s);
  return i < kSeverityNames.size() ? kSeverityNames[i] : std::string_view{};
}

std::string_view event_type_word(EventType type) noexcept {
  const auto i = static_cast<std::size_t>(type);
  return i < kWords.size() ? kWords[i] : std::string_view{};
}

std::optional<EventType> event_type_of(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kWords.size(); ++i)
    if (kWords[i] == word) return static_cast<EventType>(i);
  return std::nullopt;
}

std::uint8_t payload_kind(const EventPayload& p) noexcept {
  struct Kind {
    std::uint8_t operator()(const BackendConnection&) const { return 0; }
    std::uint8_t operator()(const NodeLatency&) const { return 6; }
    std::uint8_t operator()(const PacketLoss&) const { return 8; }
    std::uint8_t operator()(const Connectivity&) const { return 10; }
    std::uint8_t operator()(const OtherPayload& o) const { return o.kind; }
  };
  return std::visit(Kind{}, p);
}

std::uint64_t event_fingerprint(const IntelEvent& event) noexcept {
  koru_common::crypto::SipHash13 h;
  feed_u64(h, static_cast<std::uint64_t>(event.event_type));
  feed_u64(h, event.source);
  struct Texts {
    koru_common::crypto::SipHash13& h;
    void operator()(const BackendConnection& p) const { feed_text(h, p.node_id); }
    void operator()(const NodeLatency& p) const { feed_text(h, p.node_id); }
    void operator()(const PacketLoss& p) const { feed_text(h, p.node_id); }
    void operator()(const Connectivity&) const {}
    void operator()(const OtherPayload& p) const {
      for (const OtherPayload::Text& t : p.texts) {
        if (t.optional)
          feed_optional(h, t.value);
        else
          feed_text(h, t.value.value_or(std::string()));
      }
    }
  };
  std::visit(Texts{h}, event.payload);
  return h.finish();
}

EventDeduplicator::EventDeduplicator() {
  windows_.fill(kDefaultWindowSecs);
  windows_[static_cast<std::size_t>(EventType::NodeDegraded)] = 300;
  windows_[static_cast<std::size_t>(EventType::DnsFailure)] = 300;
  windows_[static_cast<std::size_t>(EventType::InternetUnavailable)] = 60;
  windows_[static_cast<std::size_t>(EventType::NodeRecovered)] = 120;
  windows_[static_cast<std::size_t>(EventType::InternetRecovered)] = 120;
  windows_[static_cast<std::size_t>(EventType::DnsRecovered)] = 120;
  windows_[static_cast<std::size_t>(EventType::SpeedRecovered)] = 120;
}

std::uint64_t EventDeduplicator::window_secs(EventType type) const noexcept {
  const auto i = static_cast<std::size_t>(type);
  return i < windows_.size() ? windows_[i] : kDefaultWindowSecs;
}

const EventDeduplicator::Entry* EventDeduplicator::entry(std::uint64_t fingerprint) const {
  auto it = seen_.find(fingerprint);
  return it == seen_.end() ? nullptr : &it->second;
}

namespace {
// Whether a report at `now` lies within the window of the entry's last
// admitted report.
bool within(const EventDeduplicator::Entry& e, const Time& now) {
  const std::int64_t elapsed = elapsed_secs(e.first_seen, now);
  return elapsed < 0 || static_cast<std::uint64_t>(elapsed) < e.window_secs;
}
}  // namespace

void EventDeduplicator::sweep(const Time& now) {
  std::erase_if(seen_, [&](const auto& item) { return !within(item.second, now); });
  // The next sweep waits until the map has doubled, so sweeping stays cheap
  // per event however many fingerprints are live.
  sweep_at_ = std::max(kSweepAbove, 2 * seen_.size());
}

bool EventDeduplicator::admit(const IntelEvent& event) {
  const std::uint64_t fp = event_fingerprint(event);
  const std::uint64_t window = window_secs(event.event_type);
  auto [it, fresh] = seen_.try_emplace(fp);
  Entry& e = it->second;
  if (!fresh && within(e, event.timestamp)) {
    e.last_seen = event.timestamp;
    ++e.count;
    return false;
  }
  e = Entry{1, event.timestamp, event.timestamp, window};
  if (fresh && seen_.size() > sweep_at_) sweep(event.timestamp);
  return true;
}

bool is_shareable_text(std::string_view text) {
  const std::string lower = koru_common::unicode_text::to_lower_full(text);
  for (std::string_view marker : kMarkers)
    if (lower.find(marker) != std::string::npos) return false;
  return true;
}

}  // namespace tarvo_engine::intelligence
