#pragma once
// The program as a user runs it, beside the command tests' loopback peers:
// `pendra --headless` on a data folder of the test's, its settings on free
// ports with the egress check on the peers' web server (which it may fetch
// subscriptions from), subscriptions added through its door.
//
//   pendra_test::Home home;
//   auto p = start_program(home);
//   const auto ids = subscribe(*p, "Home", {ss_link(start_ss(), "a")});
//   EXPECT_TRUE(answer(*p, "pendra_connect", {{"nodeId", ids[0]}}).is_string());

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/command_fixture.hpp"
#include "support/pendra_process.hpp"

namespace pendra_test {

class ProgramTest : public pendra_app_test::CommandTest {
 protected:
  // Started and booted; null (with the test failed) when it did not boot.
  std::unique_ptr<PendraProcess> start_program(const Home& home, const std::string& check_path = "/status/204",
                                               const nlohmann::json& settings = nlohmann::json::object(),
                                               PendraProcess::Options options = {});
  // Started and booted again on the settings the last run left.
  std::unique_ptr<PendraProcess> restart_program(const Home& home, PendraProcess::Options options = {});
  // The subscription of `links` added under `name`; the ids of its nodes, in order.
  std::vector<std::string> subscribe(PendraProcess& p, const std::string& name,
                                     const std::vector<std::string>& links);
};

// The value of an answer that must succeed (the test fails otherwise and
// gets null), and the text of one that must fail.
nlohmann::json answer(PendraProcess& p, const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
std::string refusal(PendraProcess& p, const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());

// What curl fetches through the proxy at `address` ("127.0.0.1:PORT"; HTTP,
// or "socks5h"), "" on failure.
std::string fetch_through(const std::string& address, const std::string& url, const std::string& scheme = "http");

}  // namespace pendra_test
