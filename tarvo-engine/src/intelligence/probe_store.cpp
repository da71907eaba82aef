// The probe store: recording outcomes into aggregates, windows and the
// history within their bounds, the save rule and the saved document.

#include "intelligence/probe_store.hpp"

#include <algorithm>
#include <limits>

#include "intelligence/state_file.hpp"

namespace tarvo_engine::intelligence {

namespace {

// Overflow needs operands of opposite sign, so the sign of b tells which end was passed:
// subtracting a negative b clamps to the maximum, a positive one to the minimum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

// The separator keeps pairs apart that would join to the same text, such as "ab" with "c" and "a"
// with "bc".
std::string aggregate_key(std::string_view node_id, std::string_view transport) {
  std::string key;
  key.reserve(node_id.size() + 1 + transport.size());
  key.append(node_id);
  key += '\x1f';
  key.append(transport);
  return key;
}

void LatencySeries::push(std::uint64_t ms) {
  if (samples.size() >= kSeriesCapacity) samples.erase(samples.begin());
  samples.push_back(ms);
}

// A streak ends when the other result arrives, so at most one of the two streak counters is above
// zero. Latencies enter the series from successful probes alone; a failed probe's timings leave
// them as they were.
void ProbeAggregate::apply(const ProbeOutcome& o) {
  ++probe_count;
  if (o.success) {
    ++success_count;
    ++consecutive_success;
    consecutive_failure = 0;
    last_success_at = o.timestamp_unix_ms;
    if (o.total_ms) total_series.push(*o.total_ms);
    if (o.tcp_ms) tcp_series.push(*o.tcp_ms);
    if (o.tls_ms) tls_series.push(*o.tls_ms);
    if (o.ttfb_ms) ttfb_series.push(*o.ttfb_ms);
  } else {
    ++failure_count;
    ++consecutive_failure;
    consecutive_success = 0;
    last_failure_at = o.timestamp_unix_ms;
    last_failure_stage = o.failure_stage;
    last_failure_kind = o.failure_kind;
  }
}

ProbeStoreState ProbeStore::State::document() const {
  ProbeStoreState doc;
  doc.aggregates.reserve(keys.size());
  for (const auto& [key, k] : keys) doc.aggregates.push_back(k.aggregate);
  doc.history.assign(history.begin(), history.end());
  doc.anomalies.reserve(anomalies.size());
  for (const auto& [id, a] : anomalies) doc.anomalies.push_back(a);
  std::stable_sort(doc.anomalies.begin(), doc.anomalies.end(),
                   [](const AnomalyRecord& a, const AnomalyRecord& b) { return a.last_seen > b.last_seen; });
  doc.decisions.assign(decisions.begin(), decisions.end());
  return doc;
}

ProbeStore::ProbeStore(std::optional<std::filesystem::path> file, std::int64_t save_interval_ms)
    : state_(std::make_unique<State>()), file_(std::move(file)), save_interval_ms_(save_interval_ms) {}

// Outcomes recorded since the last save are written here whatever the save interval says. A store
// with nothing pending does not touch the file.
ProbeStore::~ProbeStore() {
  if (!dirty_.load()) return;
  save();
  std::lock_guard g(saved_mu_);
  last_saved_ms_ = unix_ms(std::chrono::system_clock::now());
  dirty_ = false;
}

bool ProbeStore::dirty() const noexcept { return dirty_.load(); }

std::int64_t ProbeStore::last_saved_ms() const {
  std::lock_guard g(saved_mu_);
  return last_saved_ms_;
}

// The callback runs with mu_ held and gets a reference to the live state, so it should copy what
// it needs and not keep the reference.
void ProbeStore::inspect(const std::function<void(const State&)>& use) const {
  std::lock_guard g(mu_);
  use(*state_);
}

// The lock covers the copy but not the JSON writing, so a large document does not hold up
// recording. A failed write gives an empty string.
std::string ProbeStore::document() const {
  ProbeStoreState doc;
  {
    std::lock_guard g(mu_);
    doc = state_->document();
  }
  auto text = tarvo_profile::json_record::write(doc);
  return text ? std::move(*text) : std::string();
}

void ProbeStore::record_outcome(ProbeOutcome outcome) {
  const std::string key = aggregate_key(outcome.node_id, outcome.transport);
  const std::int64_t t = outcome.timestamp_unix_ms;
  {
    std::lock_guard g(mu_);
    State& s = *state_;
    auto [it, fresh] = s.keys.try_emplace(key);
    KeyState& k = it->second;
    if (fresh) {
      k.aggregate.node_id = outcome.node_id;
      k.aggregate.transport = outcome.transport;
    }
    k.aggregate.apply(outcome);
    k.touched = t;
    k.window.recent_outcomes.push_back({outcome.success, outcome.total_ms, outcome.failure_stage});
    while (k.window.recent_outcomes.size() > kWindowLimit) k.window.recent_outcomes.pop_front();
    detect(s, k, outcome);
    ++s.record_count;  // wraps
    // Runs at counts 32, 64 and so on. The counter wraps to 0, itself a multiple of 32, so the
    // rhythm survives the wrap.
    if (s.record_count % 32 == 0) correlate(s, t);
    // The outcome is moved away here, so detect must come before this, and the key and time were
    // copied at the top.
    s.history.push_back(std::move(outcome));
    while (s.history.size() > kHistoryLimit) s.history.pop_front();
    // Going over the bound costs a scan of the whole map for the smallest touch time. Touch times
    // come from the outcomes, so a late arrival with an old timestamp can itself be the entry
    // dropped.
    while (s.keys.size() > kAggregateLimit) {
      auto oldest = s.keys.end();
      for (auto e = s.keys.begin(); e != s.keys.end(); ++e)
        if (oldest == s.keys.end() || e->second.touched < oldest->second.touched) oldest = e;
      s.keys.erase(oldest);
    }
  }
  // The save rule, with the outcome's time.
  dirty_ = true;
  std::int64_t interval = 0;
  {
    std::lock_guard g(interval_mu_);
    interval = save_interval_ms_;
  }
  std::int64_t last = 0;
  {
    std::lock_guard g(saved_mu_);
    last = last_saved_ms_;
  }
  // With a last save at 1000 and an interval of 5000, an outcome at 5999 stays pending and one at
  // 6000 is saved. An outcome older than the last save gives a negative difference and waits too.
  if (saturating_sub(t, last) < interval) return;
  save();
  {
    std::lock_guard g(saved_mu_);
    last_saved_ms_ = t;
  }
  dirty_ = false;
}

void ProbeStore::save() {
  std::optional<std::filesystem::path> file;
  {
    std::lock_guard g(file_mu_);
    file = file_;
  }
  if (!file) return;
  ProbeStoreState doc;
  {
    std::lock_guard g(mu_);
    doc = state_->document();
  }
  tarvo_profile::json_record::Writer w;
  w.reserve(128);
  tarvo_profile::json_record::write_value(w, doc);
  auto text = std::move(w).finish();
  // Text that could not be finished leaves the existing file untouched.
  if (!text) return;
  (void)write_state_file(*file, *text);
}

}  // namespace tarvo_engine::intelligence
