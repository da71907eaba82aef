#pragma once
// The command table in front of a real service over a fresh data folder:
// each call goes through `CommandTable::invoke` and runs on the test's
// io_context, as the page's calls run on the task runtime.
//
//   Commands c;
//   c.build([](pendra_service::ServiceInputs& in) { in.settings.mixed_port = 7000; });
//   Answered a = c.call("pendra_app_settings_set", {{"settings", {{"ipv6", true}}}});

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pendra_service/service.hpp>
#include <tarvo_engine/engine.hpp>
#include <tarvo_profile/store.hpp>

#include "koru_test/peer_process.hpp"
#include "pendra_app/app.hpp"
#include "pendra_app/command_table.hpp"
#include "support/command_call.hpp"
#include "support/service_inputs.hpp"

namespace pendra_app_test {

struct Commands {
  koru_test::TempDir base;
  // Named as the locator names the data folder under APPDATA.
  std::filesystem::path data = base.path() / "Pendra";
  asio::io_context io;
  std::shared_ptr<tarvo_engine::Engine> engine = std::make_shared<tarvo_engine::Engine>(io.get_executor());
  std::shared_ptr<pendra_service::PendraService> svc;
  pendra_app::App app;
  pendra_app::CommandTable table = pendra_app::make_command_table();

  // The service over an empty profile store, the protector keyed in the
  // test's folder; `edit` changes the inputs before it is built.
  void build(const std::function<void(pendra_service::ServiceInputs&)>& edit = {}) {
    std::filesystem::create_directories(data);
    auto in = pendra_service_test::bare_inputs(data, engine);
    in.secret_protector = std::make_shared<tarvo_profile::SecretProtector>(base.path() / "secret.key", ::getuid());
    if (edit) edit(in);
    svc = std::make_shared<pendra_service::PendraService>(std::move(in));
    app.data_dir = data;
    app.tasks = io.get_executor();
    app.main_loop = io.get_executor();
    app.service = svc;
  }

  // One call and its answer (a failure "no answer" when none came in a minute).
  Answered call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    std::optional<pendra_app::Answer> got;
    EXPECT_TRUE(table.invoke(app, name, &args, [&](pendra_app::Answer a) { got = std::move(a); })) << name;
    io.restart();
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!got && std::chrono::steady_clock::now() < until) {
      io.run_one_for(std::chrono::seconds(1));
      if (io.stopped()) io.restart();
    }
    if (!got) return koru_common::fail(std::string("no answer"));
    return read(std::move(*got));
  }

  // The answer's value, or a test failure naming the error.
  nlohmann::json ok(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    auto a = call(name, args);
    EXPECT_TRUE(a) << name << " " << args.dump() << ": " << (a ? "" : a.error());
    return a ? *a : nlohmann::json();
  }
  // The failure text, or "answered: <value>".
  std::string error(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    auto a = call(name, args);
    return a ? "answered: " + a->dump() : a.error();
  }
};

}  // namespace pendra_app_test
