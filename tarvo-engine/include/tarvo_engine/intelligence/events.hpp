#pragma once
// The intelligence's events: their vocabulary, the event record and its
// payloads, the fingerprint that tells repeated reports apart, the
// deduplicator with its windows, the sensitive-text screen and the
// recommendation record that decisions become.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tarvo_engine/intelligence/memory/state_file.hpp"
#include "tarvo_engine/state.hpp"

namespace tarvo_engine::intelligence {

// A random version 4 UUID, written hyphenated in lower case.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  static Uuid v4();  // from the system's random source
  std::string to_string() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

enum class EventSeverity : std::uint8_t { Info, Notice, Warning, Error, Critical };
// "Info", "Notice", "Warning", "Error", "Critical".
std::string_view severity_name(EventSeverity s) noexcept;

// The 51 event types by index; `event_type_word` gives each one's word.
enum class EventType : std::uint8_t {
  BackendConnectionStarted = 0,
  BackendConnectionSucceeded = 1,
  BackendConnectionFailed = 2,
  DnsFailure = 10,
  ConnectionClosed = 26,
  ConnectionRetry = 27,
  NodeDegraded = 29,
  NodeRecovered = 30,
  LatencyChanged = 31,
  PacketLossChanged = 32,
  SpeedRecovered = 34,
  DnsRecovered = 35,
  InternetUnavailable = 36,
  InternetRecovered = 37,
  RuleApplyFailed = 50,
};
inline constexpr std::size_t kEventTypeCount = 51;
// The word of an event type ("backend_connection_failed"); "" past the last.
std::string_view event_type_word(EventType type) noexcept;
// The type of a word, when it is one.
std::optional<EventType> event_type_of(std::string_view word) noexcept;

// Payload kind 0: a connect through a back end.
struct BackendConnection {
  std::string node_id;
  std::optional<std::uint32_t> latency_ms;
  BackendKind backend = BackendKind::Embedded;
  friend bool operator==(const BackendConnection&, const BackendConnection&) = default;
};
// Kind 6: a node's latency against its baseline.
struct NodeLatency {
  std::string node_id;
  std::uint32_t latency_ms = 0;
  std::uint32_t baseline_ms = 0;
  friend bool operator==(const NodeLatency&, const NodeLatency&) = default;
};
// Kind 8.
struct PacketLoss {
  std::string node_id;
  float loss_percent = 0;
  friend bool operator==(const PacketLoss&, const PacketLoss&) = default;
};
// Kind 10.
struct Connectivity {
  bool internet_available = false;
  friend bool operator==(const Connectivity&, const Connectivity&) = default;
};
// Any other kind (1 to 5, 7, 9, 11 to 16): carried, copied and fingerprinted,
// never interpreted. `texts` are its texts that count for the fingerprint,
// in their fingerprint order; an optional text is marked so.
struct OtherPayload {
  struct Text {
    bool optional = false;
    std::optional<std::string> value;  // always present for a plain text
    friend bool operator==(const Text&, const Text&) = default;
  };
  std::uint8_t kind = 1;
  std::vector<Text> texts;
  friend bool operator==(const OtherPayload&, const OtherPayload&) = default;
};
using EventPayload = std::variant<BackendConnection, NodeLatency, PacketLoss, Connectivity, OtherPayload>;
std::uint8_t payload_kind(const EventPayload& p) noexcept;

struct IntelEvent {
  EventPayload payload;
  Uuid id;
  Time timestamp;
  std::optional<Uuid> correlation_id;
  std::optional<Uuid> causation_id;
  EventSeverity severity = EventSeverity::Info;
  std::uint8_t source = 0;
  EventType event_type = EventType::BackendConnectionStarted;
  friend bool operator==(const IntelEvent&, const IntelEvent&) = default;
};

// SipHash-1-3 (zero key) over the type and the source, each as a 64-bit
// integer, then the payload's texts: a text as its bytes and 0xFF, an
// optional one as a 64-bit 0 or 1 and then its text. Numbers, flags and
// codes do not count.
std::uint64_t event_fingerprint(const IntelEvent& event) noexcept;

// Drops an event seen again within its type's window (in whole seconds) of
// the last admitted one; a report repeated faster than its window is thus
// admitted once per window.
class EventDeduplicator {
 public:
  static constexpr std::uint64_t kDefaultWindowSecs = 180;
  // Above this many fingerprints, those whose window has passed are swept.
  static constexpr std::size_t kSweepAbove = 10'000;

  EventDeduplicator();
  // True when the event is new (to be stored), false for a duplicate.
  bool admit(const IntelEvent& event);
  std::uint64_t window_secs(EventType type) const noexcept;
  std::size_t fingerprints() const noexcept { return seen_.size(); }

  struct Entry {
    std::uint64_t count = 0;
    Time first_seen;
    Time last_seen;
    std::uint64_t window_secs = 0;
  };
  const Entry* entry(std::uint64_t fingerprint) const;

 private:
  void sweep(const Time& now);
  std::unordered_map<std::uint64_t, Entry> seen_;
  std::array<std::uint64_t, kEventTypeCount> windows_{};
  std::size_t sweep_at_ = kSweepAbove;
};

// True when the text holds none of "vless://", "ss://", "trojan://",
// "password", "token", "cookie", "authorization", letter case aside (the
// full Unicode lower-case mapping: the Kelvin sign is a "k").
bool is_shareable_text(std::string_view text);

struct Recommendation {
  std::string title;
  std::string detail;
  std::vector<std::string> evidence;
  std::string source;
  std::optional<float> confidence;
  Uuid id;
  Time created_at;
  std::uint8_t priority = 0;
  std::uint8_t mode = 0;
};

struct IngestCounters {
  std::uint64_t events_received = 0;
  std::uint64_t events_stored = 0;
  std::uint64_t events_deduplicated = 0;
  std::uint64_t decisions_made = 0;
  std::uint64_t recommendations_created = 0;
};

}  // namespace tarvo_engine::intelligence
