/*
 * Finds a call's row by name, takes the arguments by that row and runs the body, handing the
 * outcome to the caller's reply. Inline calls finish inside invoke unless they leave a wait in
 * Call::later; task calls become coroutines on App::tasks. Conversion errors and exceptions thrown
 * by a body reach the page as refusals. A running task keeps a plain pointer to its entry, so the
 * table has to be filled before the first call, and both it and the App must outlive the last one.
 */
#include "pendra_app/command_table.hpp"

#include <algorithm>
#include <cassert>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include <pendra_service/service.hpp>

#include "pendra_app/app.hpp"
#include "rooms/rooms.hpp"

namespace pendra_app {

// The assert vanishes under NDEBUG, so only a body whose row sets `service` may call this.
pendra_service::Rooms Call::rooms() const {
  assert(svc != nullptr);
  return svc->rooms();
}
namespace {

// The JSON reader's words for what it found.
std::string found(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    // dump keeps the JSON spelling of a number (1.0 stays `1.0`), and for strings it adds the
    // quotes and escapes.
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string mismatch(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found(v), expected);
}

// Wraps the detail from convert: "yes" given for a Bool reads "invalid args `enabled` for command
// `pendra_lan_set`: invalid type: string "yes", expected a boolean".
std::string arg_error(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

// One value by its kind; `v` null when the key is absent. A value taken as
// it is moves out of the arguments.
koru_common::Result<Args::Value, std::string> convert(ArgKind kind, nlohmann::json* v, std::string_view key,
                                                      std::string_view command) {
  // Only the optional kinds treat null like an absent key. The required ones test the pointer
  // alone: an absent Text breaks out to the missing-key error below, while a null one is a type
  // mismatch.
  const bool none = v == nullptr || v->is_null();
  switch (kind) {
    case ArgKind::Text:
      if (v == nullptr) break;
      if (!v->is_string()) return koru_common::fail(mismatch(*v, "a string"));
      return Args::Value{v->get<std::string>()};
    case ArgKind::Bool:
      if (v == nullptr) break;
      if (!v->is_boolean()) return koru_common::fail(mismatch(*v, "a boolean"));
      return Args::Value{v->get<bool>()};
    case ArgKind::Any:
      if (v == nullptr) break;
      // An explicit null is a valid value here. The move empties the caller's tree, which is why
      // take_args works on a copy.
      return Args::Value{std::move(*v)};
    case ArgKind::OptionalText:
      if (none) return Args::Value{std::optional<std::string>{}};
      if (!v->is_string()) return koru_common::fail(mismatch(*v, "a string"));
      return Args::Value{std::optional<std::string>{v->get<std::string>()}};
    case ArgKind::OptionalUnsigned:
      if (none) return Args::Value{std::optional<std::uint64_t>{}};
      if (v->is_number_unsigned()) return Args::Value{std::optional<std::uint64_t>{v->get<std::uint64_t>()}};
      // Signed storage can still hold a non-negative number, for example a tree built in C++ from
      // an int: 5 passes, -1 is refused as "integer `-1`, expected u64". A float such as 5.0 fails
      // both tests.
      if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return Args::Value{std::optional<std::uint64_t>{static_cast<std::uint64_t>(v->get<std::int64_t>())}};
      return koru_common::fail(mismatch(*v, "u64"));
    case ArgKind::OptionalTexts: {
      if (none) return Args::Value{std::optional<std::vector<std::string>>{}};
      if (!v->is_array()) return koru_common::fail(mismatch(*v, "a sequence"));
      std::vector<std::string> out;
      for (const auto& item : *v) {
        // One wrong item refuses the whole list, and the error describes that item: ["a", 3] gives
        // "invalid type: integer `3`, expected a string".
        if (!item.is_string()) return koru_common::fail(mismatch(item, "a string"));
        out.push_back(item.get<std::string>());
      }
      return Args::Value{std::optional<std::vector<std::string>>{std::move(out)}};
    }
  }
  return koru_common::fail(fmt::format("command {} missing required key {}", command, key));
}

}  // namespace

const Args::Value& Args::at(std::string_view key) const {
  for (const auto& [k, v] : values_)
    if (k == key) return v;
  assert(false && "argument not declared by the command's row");
  // Ends the program in builds without asserts too, since there is no value a reference could be
  // bound to.
  std::terminate();
}

// Reading a key by another kind than its row declares makes std::get throw; inside a body that
// becomes an "internal failure" answer through invoke.
const std::string& Args::text(std::string_view key) const { return std::get<std::string>(at(key)); }
const std::optional<std::string>& Args::optional_text(std::string_view key) const {
  return std::get<std::optional<std::string>>(at(key));
}
bool Args::boolean(std::string_view key) const { return std::get<bool>(at(key)); }
std::optional<std::uint64_t> Args::optional_unsigned(std::string_view key) const {
  return std::get<std::optional<std::uint64_t>>(at(key));
}
const std::optional<std::vector<std::string>>& Args::optional_texts(std::string_view key) const {
  return std::get<std::optional<std::vector<std::string>>>(at(key));
}
const nlohmann::json& Args::any(std::string_view key) const { return std::get<nlohmann::json>(at(key)); }

std::string not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

// take_args on arguments of the call's own, which it may move from.
koru_common::Result<Args, std::string> take_own_args(const CommandSpec& spec, nlohmann::json* args) {
  Args out;
  for (const ArgSpec& a : spec.args) {
    // Tested inside the loop, so a row without arguments accepts a bytes payload.
    if (args == nullptr)
      return koru_common::fail(arg_error(
          a.key, spec.name,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", spec.name,
                      a.key)));
    nlohmann::json* v = nullptr;
    // Arguments that are not an object, an array for instance, count as having no keys: required
    // ones are reported missing and optional ones come out empty.
    if (args->is_object()) {
      auto it = args->find(a.key);
      if (it != args->end()) v = &*it;
    }
    auto value = convert(a.kind, v, a.key, spec.name);
    if (!value) return koru_common::fail(arg_error(a.key, spec.name, value.error()));
    out.put(a.key, std::move(*value));
  }
  return out;
}

}  // namespace

koru_common::Result<Args, std::string> take_args(const CommandSpec& spec, const nlohmann::json* args) {
  if (args == nullptr) return take_own_args(spec, nullptr);
  nlohmann::json copy = *args;
  return take_own_args(spec, &copy);
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.spec.name.size() == name.size() && e.spec.name == name) return &e;
  return nullptr;
}

// The const_cast is sound because this overload runs only on a table that is not const.
CommandTable::Entry* CommandTable::find(std::string_view name) {
  return const_cast<Entry*>(std::as_const(*this).find(name));
}

CommandTable::Entry& CommandTable::put(CommandSpec row) {
  const bool taken = find(row.name) != nullptr;
  assert(!taken && "a row registered twice");
  // Repeats the assert for release builds: find returns the first match, so a second row of the
  // same name could never be reached. The reference returned below holds only until the next put.
  if (taken) std::terminate();
  rows_.push_back(row);
  return entries_.emplace_back(Entry{std::move(row), {}, {}});
}

void CommandTable::add(CommandSpec row, TaskBody body) {
  assert(row.runs == Runs::Task);
  put(std::move(row)).task = std::move(body);
}

void CommandTable::add(CommandSpec row, InlineBody body) {
  assert(row.runs == Runs::Inline);
  put(std::move(row)).inline_body = std::move(body);
}

namespace {

// Anything thrown that is not a std::exception keeps the text "unknown error".
std::string internal_failure(std::string_view command, std::exception_ptr e) {
  std::string what = "unknown error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  return fmt::format("command {} failed: {}", command, what);
}

// Runs the wait an inline body left in `Call::later` on the task runtime and
// answers with its result.
void answer_later(App& app, std::string_view name, asio::awaitable<Answer> wait, Reply reply,
                  std::function<void()> after_reply) {
  auto shared_reply = std::make_shared<Reply>([reply = std::move(reply), done = false](Answer a) mutable {
    // The flag is set before the reply runs. If the reply or the `after` step then throws, the
    // completion handler's second answer is dropped.
    if (std::exchange(done, true)) return;
    reply(std::move(a));
  });
  // The lambda captures nothing on purpose: it is a temporary that dies after this statement,
  // while its parameters are kept in the coroutine's frame.
  auto run = [](asio::awaitable<Answer> waiting, std::shared_ptr<Reply> answered,
                std::function<void()> after) -> asio::awaitable<void> {
    Answer answer = co_await std::move(waiting);
    (*answered)(std::move(answer));
    if (after) after();
  }(std::move(wait), shared_reply, std::move(after_reply));
  asio::co_spawn(app.tasks, std::move(run), [name, shared_reply](std::exception_ptr ex) {
    if (ex) (*shared_reply)(koru_common::fail(internal_failure(name, ex)));
  });
}

}  // namespace

// On false the reply has not been called and never will be. For an inline row it may run before
// invoke returns, so the caller must be ready for it by then.
bool CommandTable::invoke(App& app, std::string_view name, std::optional<nlohmann::json> args, Reply reply) const {
  const Entry* e = find(name);
  if (e == nullptr) return false;
  if (e->spec.runs == Runs::Inline) {
    auto taken = take_own_args(e->spec, args ? &*args : nullptr);
    if (!taken) {
      reply(koru_common::fail(std::move(taken.error())));
      return true;
    }
    // Reached when no inline body was stored for the row; calling the empty function would throw
    // instead.
    if (!e->inline_body) {
      reply(koru_common::fail(fmt::format("command {} is not available", name)));
      return true;
    }
    // The call holds its own share of the service, which keeps it alive until the call ends.
    Call call{e->spec.service ? app.service : nullptr, app, std::move(*taken), {}, {}};
    Answer answer;
    try {
      answer = e->inline_body(call);
    } catch (...) {
      // An inline body has no completion handler to catch for it, so without this its exception
      // would escape into the calling thread.
      answer = koru_common::fail(internal_failure(name, std::current_exception()));
    }
    // `call` ends when invoke returns, so the wait must own what it uses and not refer to the
    // Call. The row's name is passed on, as the caller's view may be gone by the time a failure is
    // reported.
    if (call.later) {
      // Its wait runs as a task; this thread goes on at once.
      answer_later(app, e->spec.name, std::move(*call.later), std::move(reply), std::move(call.after_reply));
      return true;
    }
    reply(std::move(answer));
    if (call.after_reply) call.after_reply();
    return true;
  }
  // Stands after the inline branch, so inline commands are still answered during the exit. It is
  // read once: a task already spawned runs on.
  if (app.leaving) {
    reply(koru_common::fail(Refusal(std::string(kLeavingText))));
    return true;
  }
  // A task: the invocation moves into it; the arguments are taken there.
  auto payload = std::move(args);
  // Answered once: by the task, or by the completion when the body threw.
  auto shared_reply = std::make_shared<Reply>([reply = std::move(reply), done = false](Answer a) mutable {
    if (std::exchange(done, true)) return;
    reply(std::move(a));
  });
  auto run = [e, &app, payload = std::move(payload), shared_reply]() mutable -> asio::awaitable<void> {
    auto taken = take_own_args(e->spec, payload ? &*payload : nullptr);
    if (!taken) {
      (*shared_reply)(koru_common::fail(std::move(taken.error())));
      co_return;
    }
    if (!e->task) {
      (*shared_reply)(koru_common::fail(fmt::format("command {} is not available", e->spec.name)));
      co_return;
    }
    // Lives in the coroutine's frame, so the body's Call& stays valid across its waits, unlike in
    // the inline case.
    Call call{e->spec.service ? app.service : nullptr, app, std::move(*taken), {}, {}};
    auto body = e->task(call);
    Answer answer = co_await std::move(body);
    (*shared_reply)(std::move(answer));
    // A body that threw never gets here; the completion handler answers for it and after_reply is
    // dropped.
    if (call.after_reply) call.after_reply();
  };
  // The lambda itself is handed over, not the result of calling it: asio keeps it alive while the
  // coroutine runs, and with it the captures the coroutine reads.
  asio::co_spawn(app.tasks, std::move(run), [name = e->spec.name, shared_reply](std::exception_ptr ex) {
    if (ex) (*shared_reply)(koru_common::fail(internal_failure(name, ex)));
  });
  return true;
}

// All rows are registered before the table is handed out, which keeps the entry pointers taken by
// invoke valid.
CommandTable make_command_table() {
  CommandTable table;
  rooms::register_all(table);
  return table;
}

}  // namespace pendra_app
