/*
 * Holds the shapes that the probe store records, saves and reasons over, and describes them field
 * by field for JSON. A recorded outcome updates one KeyState, its aggregate and its window, and
 * the detection rules work on that and on the shared State. State::document() copies the lasting
 * part into a ProbeStoreState, while windows, signals, touch times and the record count stay in
 * memory. The Enum and Record specializations tie the C++ members to the words in the saved text,
 * so a change to a type usually needs a change there too.
 */
#pragma once
// The probe store's records, its saved document and the working state of
// the detection rules, with their JSON descriptions.

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include <tarvo_profile/json_record.hpp>

#include "intelligence/state_file.hpp"
#include "tarvo_engine/intelligence.hpp"

namespace tarvo_engine::intelligence {

// Applies to each of the four series of an aggregate separately, so one key can hold up to 1024
// samples.
inline constexpr std::size_t kSeriesCapacity = 256;
// Shared by all keys: the 2001st outcome pushes out the oldest one, whichever node it belongs to.
inline constexpr std::size_t kHistoryLimit = 2000;
// Counts pairs of node and transport, so a node probed over three transports takes three places.
// The pair touched longest ago goes first, along with its window.
inline constexpr std::size_t kAggregateLimit = 8192;
// Bounds the outcomes a single key's rules can look back on; a busy key does not shorten the
// window of a quiet one.
inline constexpr std::size_t kWindowLimit = 64;
inline constexpr std::size_t kSignalLimit = 200;
inline constexpr std::size_t kAnomalyLimit = 512;
// Default of schema_version, so a newly built document carries this number without being told.
inline constexpr std::uint32_t kProbeStoreVersion = 3;

// The words in Enum<ti::AnomalyType> stand in this same order, so a new enumerator needs its word
// at the same position there.
enum class AnomalyType : std::uint8_t {
  LatencySpike,
  FailureBurst,
  ConsecutiveFailure,
  FailureStageShift,
  TransportDegradation,
  NodeDegradation,
  CrossNodeAnomaly,
  CrossTransportAnomaly,
  NetworkEnvironmentAnomaly,
  DegradingTrend,
  Flapping,
  Recovery
};
// Node is 0 here and in DecisionScope, but the two part at 2, which is Destination here and
// Network there, so values must not be cast from one to the other.
enum class AnomalyScope : std::uint8_t { Node, Transport, Destination, NetworkEnvironment, Global };
// Declared from mildest to gravest, so comparing the underlying values compares severity.
enum class AnomalySeverity : std::uint8_t { Info, Low, Medium, High, Critical };
enum class AnomalyStatus : std::uint8_t { Detected, Active, Recovered, Expired };
enum class DecisionScope : std::uint8_t { Node, Transport, Network, Global };
// Values follow the words of Enum<ti::DecisionAction>; inserting one in the middle shifts those
// after it and needs the same insertion in the list of words.
enum class DecisionAction : std::uint8_t {
  NoAction,
  Observe,
  RecommendProbe,
  RecommendNodeChange,
  RecommendTransportReview,
  RecommendWait,
  NetworkIssueLikely,
  NodeIssueLikely,
  TransportIssueLikely,
  InsufficientEvidence
};
// Several names recur in AnomalyType with other values: FailureBurst is 1 in both, but
// LatencySpike is 2 here and 0 there. Converting between them needs a mapping by name.
enum class ObservationKind : std::uint8_t {
  PerformanceDegradation,
  FailureBurst,
  LatencySpike,
  TransportDegradation,
  NodeDegradation,
  NodeRecovery,
  NetworkWideDegradation,
  Flapping,
  Stable,
  InsufficientEvidence,
  NewNode,
  HighTailLatency,
  RepeatedTimeout,
  TransportSpecificFailure
};
// Has no value for "unknown", so its numbers lie one below those of RiskLevel: Low is 0 here and 1
// there.
enum class ConfidenceLevel : std::uint8_t { Low, Medium, High };
// Unknown comes first and is the default in the decision records, so a risk that nobody set does
// not read as low.
enum class RiskLevel : std::uint8_t { Unknown, Low, Medium, High };

std::string_view to_text(AnomalyType t) noexcept;
std::string_view to_text(AnomalyScope s) noexcept;

// At most 256 samples, oldest first.
struct LatencySeries {
  // A vector rather than a deque, at the cost of shifting the remaining samples each time a full
  // series drops its first one.
  std::vector<std::uint64_t> samples;
  void push(std::uint64_t ms);
  friend bool operator==(const LatencySeries&, const LatencySeries&) = default;
};

// Running totals for one node over one transport. As apply() keeps them, probe_count equals
// success_count plus failure_count, and the totals go on growing after old outcomes have left the
// history and the window.
struct ProbeAggregate {
  std::string node_id;
  std::string transport;
  std::uint64_t probe_count = 0, success_count = 0, failure_count = 0, consecutive_success = 0,
                consecutive_failure = 0;
  // Unix milliseconds, taken from the outcome and not from the clock at recording. An outcome that
  // arrives late can therefore move these back.
  std::optional<std::int64_t> last_success_at, last_failure_at;
  // Describes the latest failure recorded and survives later successes. It is copied as it is, so
  // a failure without a stage empties the stage of the one before.
  std::optional<FailureStage> last_failure_stage;
  std::optional<FailureKind> last_failure_kind;
  LatencySeries total_series, tcp_series, tls_series, ttfb_series;
  void apply(const ProbeOutcome& o);
  friend bool operator==(const ProbeAggregate&, const ProbeAggregate&) = default;
};

// The figures behind an anomaly, shared by all anomaly types. The optional members keep "not
// measured" apart from a measured zero, while the plain counts start at 0 and cannot tell the two
// apart.
struct AnomalyEvidence {
  std::uint32_t affected_nodes = 0, affected_transports = 0;
  std::optional<float> failure_rate_before, failure_rate_after;
  std::uint32_t window_samples = 0;
  // Held as a bare number and not as a FailureStage, so the stage words of the Enum below do not
  // apply to it, unlike last_failure_stage in an aggregate.
  std::optional<std::uint8_t> dominant_failure_stage;
  std::optional<std::uint64_t> baseline_p50_ms, current_p50_ms;
  std::uint32_t consecutive_failures = 0;
  // In seconds, whereas the recovery duration below and the p50 values above are in milliseconds.
  std::int64_t window_seconds = 0;
  std::uint32_t flapping_count = 0;
  std::optional<std::int64_t> recovery_duration_ms;
  friend bool operator==(const AnomalyEvidence&, const AnomalyEvidence&) = default;
};

// One anomaly as saved. A record with a NaN confidence is not equal to itself under the defaulted
// comparison, which matters when a document is compared with the one read back.
struct AnomalyRecord {
  std::string id;
  AnomalyType anomaly_type = AnomalyType::LatencySpike;
  AnomalyScope scope = AnomalyScope::Node;
  std::string scope_key;
  AnomalySeverity severity = AnomalySeverity::Info;
  float confidence = 0;
  AnomalyEvidence evidence;
  std::string explanation;
  // last_seen decides the place in the saved document: records seen at 900, 400 and 700 are
  // written as 900, 700, 400.
  std::int64_t first_seen = 0, last_seen = 0;
  std::uint32_t occurrence_count = 0;
  AnomalyStatus status = AnomalyStatus::Detected;
  // Empty until a recovery time is set, so a time of 0 is not needed as a marker.
  std::optional<std::int64_t> recovered_at;
  friend bool operator==(const AnomalyRecord&, const AnomalyRecord&) = default;
};

// One measured figure that supports a decision. Source and metric are free text, so nothing in the
// type ties them to a known set of names.
struct DecisionEvidence {
  std::string source, metric;
  // May become NaN when read from a saved null, and such evidence then compares unequal even to
  // itself.
  double observed_value = 0;
  std::optional<double> baseline_value;
  std::uint64_t sample_count = 0;
  ConfidenceLevel confidence = ConfidenceLevel::Low;
  friend bool operator==(const DecisionEvidence&, const DecisionEvidence&) = default;
};

// Carries its own confidence and risk beside those of the enclosing DecisionRecord; nothing in the
// types keeps the two pairs equal, so code that fills a record must set both.
struct DecisionRecommendation {
  DecisionAction action = DecisionAction::NoAction;
  std::string target, reason;
  ConfidenceLevel confidence = ConfidenceLevel::Low;
  RiskLevel risk = RiskLevel::Unknown;
  friend bool operator==(const DecisionRecommendation&, const DecisionRecommendation&) = default;
};

struct DecisionRecord {
  std::string decision_id;
  std::int64_t timestamp = 0;
  DecisionScope scope = DecisionScope::Node;
  // Separate from recommendation.action, though both are DecisionAction and start as NoAction.
  DecisionAction decision_type = DecisionAction::NoAction;
  ObservationKind observation = ObservationKind::Stable;
  std::vector<DecisionEvidence> evidence;
  ConfidenceLevel confidence = ConfidenceLevel::Low;
  RiskLevel risk = RiskLevel::Unknown;
  DecisionRecommendation recommendation;
  friend bool operator==(const DecisionRecord&, const DecisionRecord&) = default;
};

// The saved document.
struct ProbeStoreState {
  std::uint32_t schema_version = kProbeStoreVersion;
  std::vector<ProbeAggregate> aggregates;
  // Oldest first, as copied from the deque, so recent outcomes are at the end.
  std::vector<ProbeOutcome> history;
  std::vector<AnomalyRecord> anomalies;
  std::vector<DecisionRecord> decisions;
  friend bool operator==(const ProbeStoreState&, const ProbeStoreState&) = default;
};

// What the rules keep of an outcome in a key's window.
struct WindowEntry {
  // Leaves out the strings, the timestamp and the other timings of the outcome, which keeps 64
  // entries for each of up to 8192 keys small.
  bool success = false;
  std::optional<std::uint64_t> total_ms;
  // Stays a FailureStage here, while the anomaly evidence and the signals carry the stage as a
  // number.
  std::optional<FailureStage> stage;
};

// None is the state of a window that has had no verdict yet, which sets it apart from Quiet.
enum class Verdict : std::uint8_t { None, Quiet, Anomalous };

// Working memory of the per-key rules. It is not part of ProbeStoreState, so a saved document does
// not carry it, and it disappears with its key when the key is evicted.
struct ProbeWindow {
  // Empty in a new window; a rule must test for a value before it compares against one.
  std::optional<std::uint64_t> reference_p50, previous_p50;
  std::deque<WindowEntry> recent_outcomes;  // at most 64, oldest first
  std::uint32_t flap_count = 0;
  Verdict last_verdict = Verdict::None;
};

// A note of one per-key finding, carrying node and transport by value so that it stays valid after
// its key has been evicted.
struct AnomalySignal {
  std::string node_id, transport;
  std::int64_t time = 0;
  std::optional<std::uint8_t> dominant_stage;
  AnomalySeverity severity = AnomalySeverity::Info;
  AnomalyType anomaly_type = AnomalyType::LatencySpike;
};

// What per_key_rules() returns: type, severity and evidence, without id, scope or times. Those
// belong to an AnomalyRecord and have to be added before anything goes to raise_anomaly().
struct AnomalyCandidate {
  AnomalySeverity severity = AnomalySeverity::Info;
  AnomalyType anomaly_type = AnomalyType::LatencySpike;
  AnomalyEvidence evidence;
};

// One node over one transport: its aggregate, touch time and window, which
// appear and go together.
struct KeyState {
  ProbeAggregate aggregate;
  // Timestamp of the key's latest recorded outcome in Unix milliseconds; the eviction compares it
  // across all keys.
  std::int64_t touched = 0;
  ProbeWindow window;
};

// ProbeStore reaches this under its mu_ lock. document(), detect() and correlate() take no lock on
// it from their signature or comments, so the caller has to hold it.
struct ProbeStore::State {
  std::unordered_map<std::string, KeyState> keys;  // by node id, U+001F, transport
  // Newest last; trimming takes from the front after each append.
  std::deque<ProbeOutcome> history;
  std::unordered_map<std::string, AnomalyRecord> anomalies;
  // Kept beside the records and not inside them, so these times do not reach the saved document.
  std::unordered_map<std::string, std::int64_t> anomaly_touched;
  std::deque<DecisionRecord> decisions;  // no rule adds to it
  std::deque<AnomalySignal> signal_queue;
  // Counts recordings of all keys together, so the correlation runs on every 32nd outcome of the
  // store, not of a node.
  std::uint32_t record_count = 0;

  // The document: aggregates in map order, anomalies newest "last_seen"
  // first (a stable sort).
  ProbeStoreState document() const;
};

// "node\x1ftransport".
std::string aggregate_key(std::string_view node_id, std::string_view transport);

// The detection of one recording, under the store lock: the per-key rules
// on the key's window after the append (`streak_failed`: the outcome failed
// with a streak of 5 or more), their signals, the recovery of open
// anomalies, and every 32nd recording the correlation.
std::vector<AnomalyCandidate> per_key_rules(ProbeWindow& window, const ProbeOutcome& outcome,
                                            std::uint64_t consecutive_failure);
// Runs after the aggregate and the window have taken in the outcome, so a fifth failure in a row
// is already seen as a streak of 5.
void detect(ProbeStore::State& state, KeyState& key, const ProbeOutcome& outcome);
// Follows detect() in the same recording, so the signals of the current outcome can take part; t
// is that outcome's timestamp, not the clock.
void correlate(ProbeStore::State& state, std::int64_t t);
// Raises one anomaly into the map: expiry, merge or a new record, the touch
// time and the bound.
void raise_anomaly(ProbeStore::State& state, AnomalyRecord raised, std::int64_t t);

}  // namespace tarvo_engine::intelligence

namespace tarvo_profile::json_record {

namespace ti = tarvo_engine::intelligence;

// The enum itself is declared elsewhere, so its order has to be checked there before a word is
// added or moved. The array size of 8 catches a surplus word at compile time, while a missing one
// leaves an empty string.
template <>
struct Enum<ti::FailureStage> {
  static constexpr std::array<std::string_view, 8> names{"dns",       "tcp",     "tls",      "alpn",
                                                         "transport", "request", "response", "unknown"};
};
// The words are part of the saved format: a changed spelling no longer matches files that hold the
// old one.
template <>
struct Enum<ti::FailureKind> {
  static constexpr std::array<std::string_view, 23> names{"dns_resolution_failed",
                                                          "tcp_connection_refused",
                                                          "tcp_timeout",
                                                          "tcp_reset",
                                                          "tcp_unreachable",
                                                          "tls_handshake_failed",
                                                          "tls_timeout",
                                                          "tls_certificate_failed",
                                                          "reality_handshake_failed",
                                                          "alpn_negotiation_failed",
                                                          "http2_handshake_failed",
                                                          "http2_stream_failed",
                                                          "http2_reset",
                                                          "x_http_session_failed",
                                                          "x_http_request_failed",
                                                          "x_http_response_timeout",
                                                          "remote_reset",
                                                          "remote_timeout",
                                                          "authentication_failed",
                                                          "transport_handshake_failed",
                                                          "request_failed",
                                                          "cancelled",
                                                          "unknown"};
};
// In capitals, unlike the other word lists here, so the case must be kept when a type is added.
template <>
struct Enum<ti::AnomalyType> {
  static constexpr std::array<std::string_view, 12> names{"LATENCY_SPIKE",
                                                          "FAILURE_BURST",
                                                          "CONSECUTIVE_FAILURE",
                                                          "FAILURE_STAGE_SHIFT",
                                                          "TRANSPORT_DEGRADATION",
                                                          "NODE_DEGRADATION",
                                                          "CROSS_NODE_ANOMALY",
                                                          "CROSS_TRANSPORT_ANOMALY",
                                                          "NETWORK_ENVIRONMENT_ANOMALY",
                                                          "DEGRADING_TREND",
                                                          "FLAPPING",
                                                          "RECOVERY"};
};
// The third and fourth words have no counterpart in DecisionScope, whose word for the network is
// the shorter "network".
template <>
struct Enum<ti::AnomalyScope> {
  static constexpr std::array<std::string_view, 5> names{"node", "transport", "destination",
                                                         "network_environment", "global"};
};
template <>
struct Enum<ti::AnomalySeverity> {
  static constexpr std::array<std::string_view, 5> names{"info", "low", "medium", "high", "critical"};
};
// A status is saved with its record, so recovered and expired anomalies keep their standing in the
// document for as long as the record is held.
template <>
struct Enum<ti::AnomalyStatus> {
  static constexpr std::array<std::string_view, 4> names{"detected", "active", "recovered", "expired"};
};
// Same size as the status list above; the element type of the template argument, not the array,
// keeps the two apart.
template <>
struct Enum<ti::DecisionScope> {
  static constexpr std::array<std::string_view, 4> names{"node", "transport", "network", "global"};
};
template <>
struct Enum<ti::DecisionAction> {
  static constexpr std::array<std::string_view, 10> names{"no_action",
                                                          "observe",
                                                          "recommend_probe",
                                                          "recommend_node_change",
                                                          "recommend_transport_review",
                                                          "recommend_wait",
                                                          "network_issue_likely",
                                                          "node_issue_likely",
                                                          "transport_issue_likely",
                                                          "insufficient_evidence"};
};
// Shares words such as "flapping" with the anomaly types, but in lower case, so text from one list
// does not match the other.
template <>
struct Enum<ti::ObservationKind> {
  static constexpr std::array<std::string_view, 14> names{"performance_degradation",
                                                          "failure_burst",
                                                          "latency_spike",
                                                          "transport_degradation",
                                                          "node_degradation",
                                                          "node_recovery",
                                                          "network_wide_degradation",
                                                          "flapping",
                                                          "stable",
                                                          "insufficient_evidence",
                                                          "new_node",
                                                          "high_tail_latency",
                                                          "repeated_timeout",
                                                          "transport_specific_failure"};
};
template <>
struct Enum<ti::ConfidenceLevel> {
  static constexpr std::array<std::string_view, 3> names{"low", "medium", "high"};
};
// "low" stands second here and first in the confidence list, in line with the shifted enumerators.
template <>
struct Enum<ti::RiskLevel> {
  static constexpr std::array<std::string_view, 4> names{"unknown", "low", "medium", "high"};
};

// The series is an object with one member and not a bare array, so readers of the saved text must
// go through "samples".
template <>
struct Record<ti::LatencySeries> {
  static constexpr std::string_view expecting = "a latency series";
  static constexpr auto fields = std::make_tuple(required("samples", &ti::LatencySeries::samples));
};

// The four std::optional members are declared optional and the rest required. A counter added as
// required would be absent from documents saved before it existed.
template <>
struct Record<ti::ProbeAggregate> {
  using A = ti::ProbeAggregate;
  static constexpr std::string_view expecting = "a probe aggregate";
  static constexpr auto fields = std::make_tuple(
      required("node_id", &A::node_id), required("transport", &A::transport),
      required("probe_count", &A::probe_count), required("success_count", &A::success_count),
      required("failure_count", &A::failure_count), required("consecutive_success", &A::consecutive_success),
      required("consecutive_failure", &A::consecutive_failure),
      optional("last_success_at", &A::last_success_at), optional("last_failure_at", &A::last_failure_at),
      optional("last_failure_stage", &A::last_failure_stage),
      optional("last_failure_kind", &A::last_failure_kind), required("total_series", &A::total_series),
      required("tcp_series", &A::tcp_series), required("tls_series", &A::tls_series),
      required("ttfb_series", &A::ttfb_series));
};

// Used for the history. Stage and kind go through the word lists above, while timings are plain
// numbers under their own names.
template <>
struct Record<ti::ProbeOutcome> {
  using O = ti::ProbeOutcome;
  static constexpr std::string_view expecting = "a probe outcome";
  static constexpr auto fields = std::make_tuple(
      required("node_id", &O::node_id), required("transport", &O::transport),
      required("timestamp_unix_ms", &O::timestamp_unix_ms), required("success", &O::success),
      optional("dns_ms", &O::dns_ms), optional("tcp_ms", &O::tcp_ms), optional("tls_ms", &O::tls_ms),
      optional("alpn_ms", &O::alpn_ms), optional("transport_ms", &O::transport_ms),
      optional("request_ms", &O::request_ms), optional("response_ms", &O::response_ms),
      optional("total_ms", &O::total_ms), optional("ttfb_ms", &O::ttfb_ms),
      optional("failure_stage", &O::failure_stage), optional("failure_kind", &O::failure_kind));
};

// The optional entries match the std::optional members of the struct one for one; changing a
// member's type means changing its entry as well.
template <>
struct Record<ti::AnomalyEvidence> {
  using E = ti::AnomalyEvidence;
  static constexpr std::string_view expecting = "the evidence of an anomaly";
  static constexpr auto fields = std::make_tuple(
      required("affected_nodes", &E::affected_nodes),
      required("affected_transports", &E::affected_transports),
      optional("failure_rate_before", &E::failure_rate_before),
      optional("failure_rate_after", &E::failure_rate_after), required("window_samples", &E::window_samples),
      optional("dominant_failure_stage", &E::dominant_failure_stage),
      optional("baseline_p50_ms", &E::baseline_p50_ms), optional("current_p50_ms", &E::current_p50_ms),
      required("consecutive_failures", &E::consecutive_failures),
      required("window_seconds", &E::window_seconds), required("flapping_count", &E::flapping_count),
      optional("recovery_duration_ms", &E::recovery_duration_ms));
};

// A confidence that is not finite is written null and read back as NaN.
template <>
struct Record<ti::AnomalyRecord> {
  using R = ti::AnomalyRecord;
  // Wraps the plain float so that the field is handled as a value that may be null; the getter
  // itself does not return an empty optional.
  static std::optional<float> get_confidence(const R& r) { return r.confidence; }
  // A plain float could not take the null, so the setter receives an optional and turns its
  // absence into NaN instead of 0, which would read as a real confidence.
  static void set_confidence(R& r, std::optional<float>&& v) {
    r.confidence = v ? *v : std::numeric_limits<float>::quiet_NaN();
  }
  static constexpr std::string_view expecting = "an anomaly record";
  // The confidence is Required although its value may be null: the key has to be there, and null
  // stands for a number that is not finite.
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), required("anomaly_type", &R::anomaly_type), required("scope", &R::scope),
      required("scope_key", &R::scope_key), required("severity", &R::severity),
      access<R, std::optional<float>>("confidence", Presence::Required, &get_confidence, &set_confidence),
      required("evidence", &R::evidence), required("explanation", &R::explanation),
      required("first_seen", &R::first_seen), required("last_seen", &R::last_seen),
      required("occurrence_count", &R::occurrence_count), required("status", &R::status),
      optional("recovered_at", &R::recovered_at));
};

template <>
struct Record<ti::DecisionEvidence> {
  using E = ti::DecisionEvidence;
  // Same treatment as the anomaly confidence, in double. The baseline needs no such pair, as its
  // member is an optional already.
  static std::optional<double> get_observed(const E& e) { return e.observed_value; }
  static void set_observed(E& e, std::optional<double>&& v) {
    e.observed_value = v ? *v : std::numeric_limits<double>::quiet_NaN();
  }
  static constexpr std::string_view expecting = "the evidence of a decision";
  static constexpr auto fields = std::make_tuple(
      required("source", &E::source), required("metric", &E::metric),
      access<E, std::optional<double>>("observed_value", Presence::Required, &get_observed, &set_observed),
      optional("baseline_value", &E::baseline_value), required("sample_count", &E::sample_count),
      required("confidence", &E::confidence));
};

// No optional entries: target and reason are plain strings, so an unused one is present as empty
// text.
template <>
struct Record<ti::DecisionRecommendation> {
  using D = ti::DecisionRecommendation;
  static constexpr std::string_view expecting = "a decision's recommendation";
  static constexpr auto fields = std::make_tuple(
      required("action", &D::action), required("target", &D::target), required("reason", &D::reason),
      required("confidence", &D::confidence), required("risk", &D::risk));
};

// Evidence and recommendation are described by their own Records above, which have to be
// specialized before this one uses them.
template <>
struct Record<ti::DecisionRecord> {
  using D = ti::DecisionRecord;
  static constexpr std::string_view expecting = "a decision record";
  static constexpr auto fields =
      std::make_tuple(required("decision_id", &D::decision_id), required("timestamp", &D::timestamp),
                      required("scope", &D::scope), required("decision_type", &D::decision_type),
                      required("observation", &D::observation), required("evidence", &D::evidence),
                      required("confidence", &D::confidence), required("risk", &D::risk),
                      required("recommendation", &D::recommendation));
};

// Root of the saved document. The version is an ordinary required field here; this description
// does not compare it with kProbeStoreVersion.
template <>
struct Record<ti::ProbeStoreState> {
  using S = ti::ProbeStoreState;
  static constexpr std::string_view expecting = "a probe store document";
  static constexpr auto fields =
      std::make_tuple(required("schema_version", &S::schema_version), required("aggregates", &S::aggregates),
                      required("history", &S::history), required("anomalies", &S::anomalies),
                      required("decisions", &S::decisions));
};

}  // namespace tarvo_profile::json_record
