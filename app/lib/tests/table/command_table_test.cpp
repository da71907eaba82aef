// The table's rows and its argument rules, through `invoke` and `take_args`.

#include <gtest/gtest.h>

#include <set>

#include <asio/io_context.hpp>

#include "pendra_app/app.hpp"
#include "pendra_app/command_table.hpp"

namespace {

using namespace pendra_app;

// Each row is checked for its own form first, then the collected names are compared as sets, so
// the order of rows in the table doesn't matter.
TEST(CommandTable, SixtyTwoNamesAndFiveInline) {
  const CommandTable table = make_command_table();
  std::set<std::string_view> names, inline_names;
  for (const auto& r : table.rows()) {
    names.insert(r.name);
    EXPECT_TRUE(r.name.starts_with("pendra_")) << r.name;
    // The prefix takes 7 characters, so these bounds leave 4 to 20 for the rest: "pendra_logs" is
    // 7 + 4 = 11, the shortest allowed.
    EXPECT_GE(r.name.size(), 11u);
    EXPECT_LE(r.name.size(), 27u);
    if (r.runs == Runs::Inline) inline_names.insert(r.name);
  }
  // The set drops duplicates and the row count doesn't, so the two equal sizes together prove that
  // no name appears twice.
  EXPECT_EQ(names.size(), 62u);
  EXPECT_EQ(table.rows().size(), 62u);
  EXPECT_EQ(inline_names, (std::set<std::string_view>{"pendra_open_url", "pendra_clipboard_read",
                                                      "pendra_deeplink_status", "pendra_ui_save_prefs",
                                                      "pendra_ui_boot_ok"}));
}

// The result refers to a row of `t`, so the caller keeps the table alive while using it.
const CommandSpec& row(const CommandTable& t, std::string_view name) {
  for (const auto& r : t.rows())
    if (r.name == name) return r;
  // GoogleTest reports the exception as a failure, so a mistyped command in a case can't pass
  // unnoticed.
  throw std::runtime_error("no row");
}

TEST(CommandTable, ArgumentErrors) {
  const CommandTable t = make_command_table();
  struct Case {
    std::string_view command;
    nlohmann::json args;
    std::string error;  // empty: taken
  };
  // Absent and null are separate cases: `n` of pendra_logs may be either, `settings` may be null
  // but not absent, and `nodeId` must be there. Unknown keys such as `extra` are ignored.
  const Case cases[] = {
      {"pendra_connect", nlohmann::json::object(),
       "invalid args `nodeId` for command `pendra_connect`: command pendra_connect missing required key nodeId"},
      {"pendra_connect", {{"nodeId", 5}},
       "invalid args `nodeId` for command `pendra_connect`: invalid type: integer `5`, expected a string"},
      {"pendra_connect", {{"nodeId", "a"}, {"extra", 1}}, ""},
      {"pendra_proxy_toggle", {{"on", nullptr}},
       "invalid args `on` for command `pendra_proxy_toggle`: invalid type: null, expected a boolean"},
      {"pendra_logs", {{"n", -1}}, "invalid args `n` for command `pendra_logs`: invalid type: integer `-1`, expected u64"},
      {"pendra_logs", {{"n", 2.5}},
       "invalid args `n` for command `pendra_logs`: invalid type: floating point `2.5`, expected u64"},
      {"pendra_logs", {{"n", nullptr}}, ""},
      {"pendra_logs", nlohmann::json::object(), ""},
      {"pendra_ai_set", {{"provider", "p"}, {"key", "k"}}, ""},
      {"pendra_ai_set", {{"provider", "p"}, {"baseUrl", "u"}},
       "invalid args `key` for command `pendra_ai_set`: command pendra_ai_set missing required key key"},
      // The first argument that fails is the one reported.
      {"pendra_ai_set", {{"baseUrl", 1}},
       "invalid args `provider` for command `pendra_ai_set`: command pendra_ai_set missing required key provider"},
      {"pendra_user_rules", {{"add", {"DOMAIN", 3}}},
       "invalid args `add` for command `pendra_user_rules`: invalid type: integer `3`, expected a string"},
      {"pendra_app_settings_set", {{"settings", nullptr}}, ""},
      {"pendra_app_settings_set", nlohmann::json::object(),
       "invalid args `settings` for command `pendra_app_settings_set`: command pendra_app_settings_set missing "
       "required key settings"},
  };
  for (const auto& c : cases) {
    auto taken = take_args(row(t, c.command), &c.args);
    // The streamed `error()` is evaluated only when the expectation fails, so it is never read
    // from a successful result.
    if (c.error.empty())
      EXPECT_TRUE(taken) << c.command << " " << c.args.dump() << ": " << taken.error();
    else
      EXPECT_EQ(taken ? std::string("taken") : taken.error(), c.error) << c.args.dump();
  }
  // A null pointer stands for a call with a bytes payload, and its error differs from the one an
  // empty object gives.
  auto bytes = take_args(row(t, "pendra_connect"), nullptr);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(),
            "invalid args `nodeId` for command `pendra_connect`: command pendra_connect expected a value for key "
            "nodeId but the IPC call used a bytes payload");
  EXPECT_TRUE(take_args(row(t, "pendra_state"), nullptr));  // nothing to take
}

TEST(CommandTable, NamesMatchExactly) {
  const CommandTable t = make_command_table();
  asio::io_context io;
  App app;
  app.tasks = io.get_executor();
  nlohmann::json args = nlohmann::json::object();
  // The return value says only whether a row has this name; below, pendra_connect returns true
  // although its arguments are refused.
  for (std::string_view name : {"pendra_state ", "PENDRA_STATE", "pendra_stat", "", "pendra_state\n"})
    EXPECT_FALSE(t.invoke(app, name, &args, [](Answer) {})) << name;
  // The name goes in unchanged, hence two spaces: its own trailing one and the one before "not
  // found".
  EXPECT_EQ(not_found("pendra_state "), "Command pendra_state  not found");
  std::optional<Answer> got;
  EXPECT_TRUE(t.invoke(app, "pendra_connect", &args, [&](Answer a) { got = std::move(a); }));
  io.run();
  // `got` tells that an answer came, `*got` whether it is a success.
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error(),
            "invalid args `nodeId` for command `pendra_connect`: command pendra_connect missing required key nodeId");
}

// Once the exit has begun, a command task is refused before it starts and
// runs nothing; an inline command still answers.
TEST(CommandTable, NoTaskStartsOnceTheExitHasBegun) {
  const CommandTable t = make_command_table();
  asio::io_context io;
  App app;
  app.tasks = io.get_executor();
  app.leaving = true;
  // Valid arguments, so the refusal can't come from a missing `nodeId`.
  nlohmann::json args = {{"nodeId", "a"}};
  std::optional<Answer> got;
  EXPECT_TRUE(t.invoke(app, "pendra_connect", &args, [&](Answer a) { got = std::move(a); }));
  // Checked before the loop runs, so the callback must have been called inside `invoke`.
  ASSERT_TRUE(got && !*got) << "answered at once";
  EXPECT_EQ(got->error(), kLeavingText);
  // `run` returns the number of handlers it executed; zero means nothing was queued.
  EXPECT_EQ(io.run(), 0u) << "no task was started";
  // Without the reset, the refusal above would satisfy the next check for an answer.
  got.reset();
  // The loop isn't run again, so this answer too must arrive within the call.
  EXPECT_TRUE(t.invoke(app, "pendra_deeplink_status", nullptr, [&](Answer a) { got = std::move(a); }));
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got) << got->error();
}

}  // namespace
