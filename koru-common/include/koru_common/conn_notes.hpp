#pragma once
// Connection notes: a bounded, timestamped narrative of what happened to one
// connection ("App: curl.exe", "No rule matched → DIRECT", ...), appended to
// by any stage that runs inside the connection's task.
//
// The notes travel as a task-local value of the connection's task
// (kConnNotesScope). Pushers read it first; outside a scope, or when the
// scope holds no notes, a push does no work at all (the message is not even
// formatted):
//
//   co_await conn_notes::push(kNoteRouting, "No rule matched → DIRECT");
//   co_await conn_notes::push(kNoteDial, "dial {} via {}", dest, name);

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "koru_common/task_local.hpp"

namespace koru_common {

// Kind codes of the notes (stored as given, never interpreted).
inline constexpr std::uint8_t kNoteConnection = 0;  // accepted, owning application, dropped
inline constexpr std::uint8_t kNoteResolve = 1;     // name resolution, fake-IP mapping
inline constexpr std::uint8_t kNoteRouting = 2;     // routing decisions
inline constexpr std::uint8_t kNoteDial = 3;        // outbound dialing
inline constexpr std::uint8_t kNoteRelay = 4;       // relaying

struct ConnNote {
  std::string text;  // at most 512 bytes plus a three-byte ellipsis
  std::chrono::system_clock::time_point time;
  std::uint8_t kind = 0;
};

class ConnNotes {
 public:
  static constexpr std::size_t kMaxNotes = 48;
  static constexpr std::size_t kMaxTextBytes = 512;

  // Appends one note. A text longer than 512 bytes is cut on a character
  // boundary and gets "…". A full list keeps its first 47 notes and replaces
  // the last one, counting the replaced note as suppressed.
  static void push(const std::shared_ptr<ConnNotes>& notes, std::uint8_t kind, std::string_view message);
  template <class... Args>
  requires(sizeof...(Args) > 0) static void push(const std::shared_ptr<ConnNotes>& notes, std::uint8_t kind,
                                                 fmt::format_string<Args...> format, Args&&... args) {
    if (!notes) return;
    push(notes, kind, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
  }

  std::vector<ConnNote> notes() const;
  std::uint32_t suppressed() const;

 private:
  mutable std::mutex mu_;
  std::vector<ConnNote> notes_;
  std::uint32_t suppressed_ = 0;
};

// The notes of the connection being handled; the scope's value may be null
// (notes disabled). Tasks spawned with task::spawn do not inherit it.
inline const TaskLocal<std::shared_ptr<ConnNotes>> kConnNotesScope;

namespace conn_notes {

// The notes of the running task, or null.
inline asio::awaitable<std::shared_ptr<ConnNotes>> current() {
  const std::shared_ptr<ConnNotes>* n = co_await kConnNotesScope.get();
  co_return n ? *n : nullptr;
}

// The same from an executor at hand (for code that is not a coroutine).
inline std::shared_ptr<ConnNotes> current(const asio::any_io_executor& ex) {
  const std::shared_ptr<ConnNotes>* n = kConnNotesScope.find(ex);
  return n ? *n : nullptr;
}

// Pushes to the running task's notes, if any.
inline asio::awaitable<void> push(std::uint8_t kind, std::string_view message) {
  std::shared_ptr<ConnNotes> notes = co_await current();
  if (notes) ConnNotes::push(notes, kind, message);
}

template <class... Args>
requires(sizeof...(Args) > 0) asio::awaitable<void> push(std::uint8_t kind,
                                                         fmt::format_string<Args...> format, Args... args) {
  std::shared_ptr<ConnNotes> notes = co_await current();
  if (notes) ConnNotes::push(notes, kind, std::string_view(fmt::format(format, std::move(args)...)));
}

}  // namespace conn_notes
}  // namespace koru_common
