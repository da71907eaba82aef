// The program's door against every row of the command table: each argument
// missing or of the wrong kind is refused with its exact text before the
// body runs; names match exactly. And what the set-up starts by itself: the
// Xray integrity baseline of the located executable.

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pendra_app/command_table.hpp"
#include "support/fake_xray.hpp"
#include "support/pendra_process.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using pendra_app::ArgKind;
using pendra_test::Home;
using pendra_test::PendraProcess;
using nlohmann::json;

// A value each kind takes.
json good(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "x";
    case ArgKind::Bool: return false;
    case ArgKind::Any: return json::object();
    default: return nullptr;  // the optional kinds: absent
  }
}

struct Wrong {
  json value;  // null with `missing`: the key left out
  bool missing = false;
  std::string detail;
};

// The refusals of one kind, as the page sees their detail.
std::vector<Wrong> wrong(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
      return {{nullptr, true, ""}, {5, false, "invalid type: integer `5`, expected a string"},
              {nullptr, false, "invalid type: null, expected a string"}};
    case ArgKind::Bool:
      return {{nullptr, true, ""}, {nullptr, false, "invalid type: null, expected a boolean"},
              {"true", false, "invalid type: string \"true\", expected a boolean"}};
    case ArgKind::OptionalUnsigned:
      return {{-1, false, "invalid type: integer `-1`, expected u64"},
              {2.5, false, "invalid type: floating point `2.5`, expected u64"}};
    case ArgKind::OptionalText: return {{5, false, "invalid type: integer `5`, expected a string"}};
    case ArgKind::OptionalTexts:
      return {{7, false, "invalid type: integer `7`, expected a sequence"},
              {json::array({"a", 1}), false, "invalid type: integer `1`, expected a string"}};
    case ArgKind::Any: return {{nullptr, true, ""}};
  }
  return {};
}

TEST(ProgramDispatch, EveryRowRefusesEachBadArgumentWithItsText) {
  Home home;
  auto p = PendraProcess::start(home);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->boot()) << p->output();
  const pendra_app::CommandTable table = pendra_app::make_command_table();
  ASSERT_EQ(table.rows().size(), 62u);
  int refusals = 0;
  for (const auto& row : table.rows()) {
    for (std::size_t i = 0; i < row.args.size(); ++i) {
      for (const Wrong& w : wrong(row.args[i].kind)) {
        json args = json::object();
        for (std::size_t j = 0; j < i; ++j)
          if (!good(row.args[j].kind).is_null()) args[std::string(row.args[j].key)] = good(row.args[j].kind);
        const std::string key(row.args[i].key);
        if (!w.missing) args[key] = w.value;
        // Later arguments, bad as they are, are never looked at.
        for (std::size_t j = i + 1; j < row.args.size(); ++j) args[std::string(row.args[j].key)] = json::array();
        const std::string detail =
            w.missing ? fmt::format("command {} missing required key {}", row.name, key) : w.detail;
        const json answer = p->call(std::string(row.name), args);
        EXPECT_EQ(answer, (json{{"err", fmt::format("invalid args `{}` for command `{}`: {}", key, row.name, detail)}}))
            << args.dump();
        ++refusals;
      }
    }
  }
  EXPECT_GT(refusals, 60);
  for (const std::string name : {"pendra_state ", "PENDRA_STATE", "pendra_stat", "pendra_nope", ""})
    EXPECT_EQ(p->call(name, json::object()), (json{{"err", fmt::format("Command {} not found", name)}})) << name;
  // Keys a command does not declare change nothing.
  const json lan = p->call("pendra_lan_status", {{"extra", 1}, {"svc", "x"}});
  ASSERT_TRUE(lan.contains("ok")) << lan.dump();
  EXPECT_EQ(lan["ok"]["enabled"], false);
  EXPECT_EQ(p->terminate(), 0);
}

TEST(ProgramDispatch, TheSetUpRecordsTheXrayBaseline) {
  Home home;
  const auto bin = home.root() / "xray-bin";
  pendra_service_test::install_fake_xray(bin);
  auto p = PendraProcess::start(home, {.env = {{"XRAY_BIN_DIR", bin.string()}}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->boot()) << p->output();
  const auto baseline = home.data() / "integrity.json";
  for (int i = 0; i < 500 && !std::filesystem::exists(baseline); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(baseline)) << p->output();
  const json status = p->call("pendra_integrity_status", json::object());
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["status"], "ok") << status.dump();
  // A changed executable is reported as such.
  std::ofstream(bin / "xray", std::ios::app) << "changed";
  EXPECT_EQ(p->call("pendra_integrity_status", json::object())["ok"]["status"], "modified");
  EXPECT_EQ(p->terminate(), 0);
}

}  // namespace
