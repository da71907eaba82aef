#pragma once
// The engine's lifecycle: its status, the table of legal changes, and the
// shared state record whose every status change goes through the guard.
//
//   state->transition(EngineStatus::starting(), StartReason::InitialStart);
//
// Stopped or Failed -> Starting -> Running or Failed; Running -> Stopping or
// Failed; Stopping -> Stopped or Failed. A refused change is logged at error
// level and the status stays.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo_engine {

inline constexpr std::string_view kStateTarget = "tarvo_engine::state";

enum class StartReason : std::uint8_t {
  InitialStart,
  ManualRestart,
  AutomaticRecovery,
  UnexpectedExit,
  Shutdown,
  ManualStop
};
std::string_view to_string(StartReason reason) noexcept;  // "InitialStart", ...

// The back end that serves a node: 0 the embedded core, 1 the Xray child.
enum class BackendKind : std::uint8_t { Embedded = 0, Xray = 1 };
// Whether the back end serves the protocol ("vless", "socks5", ...).
bool backend_supports_protocol(BackendKind backend, std::string_view protocol) noexcept;

struct EngineStatus {
  enum class Kind : std::uint8_t { Stopped, Starting, Running, Stopping, Failed };
  Kind kind = Kind::Stopped;
  std::string detail;  // Running: the listen address; Failed: the text

  static EngineStatus stopped() { return {Kind::Stopped, {}}; }
  static EngineStatus starting() { return {Kind::Starting, {}}; }
  static EngineStatus running(std::string address) { return {Kind::Running, std::move(address)}; }
  static EngineStatus stopping() { return {Kind::Stopping, {}}; }
  static EngineStatus failed(std::string text) { return {Kind::Failed, std::move(text)}; }

  // "Stopped", "Starting", "Running (SOCKS5 {addr})", "Stopping", "Failed: {text}".
  std::string display() const;
  bool can_transition_to(const EngineStatus& next) const noexcept;
  friend bool operator==(const EngineStatus&, const EngineStatus&) = default;
};

// Told when a back end that was Running ends without a stop (the Xray
// child exited, the core's listener ended): the failure text, once per end,
// on the thread that found the end (the engine's executor, or the caller of
// Engine::status_report). It must not wait, nor add or drop a watch.
using EndWatch = std::function<void(std::string_view failure)>;

class EngineState {
 public:
  EngineState() = default;
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  // A watch held while its handle lives; the handle's end waits for a call
  // of it in progress, so what the watch touches may go right after.
  class EndWatchHandle {
   public:
    EndWatchHandle() = default;
    EndWatchHandle(EndWatchHandle&& other) noexcept;
    EndWatchHandle& operator=(EndWatchHandle&& other) noexcept;
    ~EndWatchHandle();

   private:
    friend class EngineState;
    EndWatchHandle(std::weak_ptr<EngineState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    void release() noexcept;
    std::weak_ptr<EngineState> state_;
    std::uint64_t id_ = 0;
  };

  EngineStatus status() const;
  // The guarded change. True when it was made; the reason is recorded either way,
  // after the status lock is released.
  bool transition(EngineStatus next, StartReason reason);
  // The guarded change to Failed with `text`.
  bool set_failed(StartReason reason, std::string_view text);
  // A Running back end ended by itself: `error` becomes the last error, the
  // status Failed with `failure` (reason UnexpectedExit), and every end
  // watch is told. False, and nothing changed, when it was not Running.
  bool end_by_itself(std::string_view failure, std::string_view error);
  // `self` is this state's own pointer (the handle must not keep it).
  static EndWatchHandle watch_ends(const std::shared_ptr<EngineState>& self, EndWatch watch);

  void set_last_error(std::string_view text);
  std::optional<std::string> last_error() const;
  std::optional<StartReason> last_reason() const;
  void set_started_at_ms(std::optional<std::uint64_t> ms);
  std::optional<std::uint64_t> started_at_ms() const;

 private:
  void record_reason(StartReason reason);

  void drop_watch(std::uint64_t id) noexcept;

  mutable std::mutex status_mu_;
  EngineStatus status_;
  // Never held together with status_mu_.
  mutable std::mutex detail_mu_;
  std::optional<std::string> last_error_;
  std::optional<StartReason> last_reason_;
  std::optional<std::uint64_t> started_at_ms_;
  // The end watches, told under this lock (taken alone, never under the
  // two above).
  std::mutex watch_mu_;
  std::vector<std::pair<std::uint64_t, EndWatch>> watches_;
  std::uint64_t next_watch_ = 1;
};

using EngineStatePtr = std::shared_ptr<EngineState>;

}  // namespace tarvo_engine
