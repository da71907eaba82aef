#pragma once
// The page's commands, each with its row (arguments by key and kind, whether
// it takes the service, how it runs) and its body. The room that owns a
// command registers row and body together, in the room's own file, and those
// registrations are the one list of commands there is:
//
//   table.add({"pendra_lan_set", {{"enabled", ArgKind::Bool}}, true, Runs::Task}, TaskBody(set_lan));
//
//   CommandTable table = make_command_table();
//   if (!table.invoke(app, "pendra_state", args, [](Answer a) { ... }))
//     reply(not_found("pendra_state"));
//
// `invoke` takes the arguments by the row (the first one that fails rejects
// the call and the body never runs), then runs a task command on the task
// runtime (`App::tasks`) or an inline one on the calling thread. An inline
// body whose answer waits on something outside it (the clipboard's owner)
// leaves that wait in `Call::later`: it runs on the task runtime and its
// result is the answer, so that the calling thread (the main loop) never
// waits. `reply` is called exactly once, on the runtime's thread for a task.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <pendra_service/refusal.hpp>

namespace pendra_service {
class PendraService;
struct Rooms;
}

namespace pendra_app {

struct App;

// One JSON value already written as text. A body whose answer runs to
// thousands of rows (the connection listing) writes it straight to text
// rather than building a tree for the door to dump; the door sends it as it
// is, so it must be exactly the text the value's tree would dump to.
struct JsonText {
  std::string text;
};

// What a command answers with: the JSON value, or its written text.
using AnswerValue = std::variant<nlohmann::json, JsonText>;

// A command's refusal: its exact text and, where the page acts on it, its kind.
using pendra_service::Refusal;

// What a command task is refused with once the exit has begun.
inline constexpr std::string_view kLeavingText = "Pendra 正在退出";

// A command's answer: its value, or the refusal that rejects the call.
using Answer = koru_common::Result<AnswerValue, Refusal>;

// A result of the service as an answer: its value (null for none), or its
// error as the refusal (a text, or a refusal with its kind).
template <class T, class E>
Answer answer_of(koru_common::Result<T, E> r) {
  if (!r) return koru_common::fail(Refusal(std::move(r.error())));
  if constexpr (std::is_void_v<T>)
    return nlohmann::json(nullptr);
  else
    return nlohmann::json(std::move(*r));
}

enum class ArgKind : std::uint8_t {
  Text,              // required string
  OptionalText,      // string, or null / absent
  Bool,              // required true or false
  OptionalUnsigned,  // non-negative integer, or null / absent
  OptionalTexts,     // array of strings, or null / absent
  Any,               // any JSON value, required
};

enum class Runs : std::uint8_t { Task, Inline };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// One row of the table.
struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  bool service = false;  // takes the managed service
  Runs runs = Runs::Task;
};

// The arguments of one call, taken by its row. Reading a key the row does not
// declare, or by another kind, is a programming error.
class Args {
 public:
  const std::string& text(std::string_view key) const;
  const std::optional<std::string>& optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<std::uint64_t> optional_unsigned(std::string_view key) const;
  const std::optional<std::vector<std::string>>& optional_texts(std::string_view key) const;
  const nlohmann::json& any(std::string_view key) const;

  using Value = std::variant<std::string, std::optional<std::string>, bool, std::optional<std::uint64_t>,
                             std::optional<std::vector<std::string>>, nlohmann::json>;
  void put(std::string_view key, Value value) { values_.emplace_back(key, std::move(value)); }

 private:
  const Value& at(std::string_view key) const;
  std::vector<std::pair<std::string_view, Value>> values_;
};

// What a body sees: the service (empty for a command without one), the
// application and its arguments.
struct Call {
  std::shared_ptr<pendra_service::PendraService> svc;
  // The service's rooms, where a command's body does its work
  // (`c.rooms().tun.status()`); for the rows that take the service.
  pendra_service::Rooms rooms() const;
  App& app;
  Args args;
  // Runs right after the answer went to the caller: what must not overtake
  // its own answer (the exit that closes the door) goes here.
  std::function<void()> after_reply;
  // Set by an inline body whose answer must wait: the table runs it on the
  // task runtime, and its result, not the body's, is the answer.
  std::optional<asio::awaitable<Answer>> later;
};

using TaskBody = std::function<asio::awaitable<Answer>(Call&)>;
using InlineBody = std::function<Answer(Call&)>;

using Reply = std::function<void(Answer)>;

class CommandTable {
 public:
  // A row with its body; its name must not have a row yet.
  void add(CommandSpec row, TaskBody body);
  void add(CommandSpec row, InlineBody body);

  // Runs one call. `args` is the argument object; none stands for a bytes
  // payload. It moves into the call (a task's arguments are taken in the
  // task). False when the name matches no row (exact, case-sensitive); the
  // caller then answers `not_found(name)`.
  bool invoke(App& app, std::string_view name, std::optional<nlohmann::json> args, Reply reply) const;
  // The same with a copy of `args` (null: a bytes payload).
  bool invoke(App& app, std::string_view name, const nlohmann::json* args, Reply reply) const {
    return invoke(app, name, args != nullptr ? std::optional<nlohmann::json>(*args) : std::nullopt, std::move(reply));
  }

  // The rows in the order the rooms registered them.
  const std::vector<CommandSpec>& rows() const noexcept { return rows_; }

 private:
  struct Entry {
    CommandSpec spec;
    TaskBody task;
    InlineBody inline_body;
  };
  const Entry* find(std::string_view name) const;
  Entry* find(std::string_view name);
  Entry& put(CommandSpec row);
  std::vector<CommandSpec> rows_;
  std::vector<Entry> entries_;
};

// "Command {} not found".
std::string not_found(std::string_view name);

// Takes the arguments of `spec` from `args` (null: a bytes payload): the
// converted values, or the argument error of the first one that fails.
koru_common::Result<Args, std::string> take_args(const CommandSpec& spec, const nlohmann::json* args);

// The table with every command registered: each room's rows and bodies.
CommandTable make_command_table();

}  // namespace pendra_app
