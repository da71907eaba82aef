/*
 * Starts the program against the fixture's web server and turns its JSON replies into plain values
 * for the tests. A first start writes the settings and then shares the restart path, which leaves
 * the settings on disk alone. Failures are recorded without throwing, so callers get null or an
 * empty string and carry on.
 */
#include "support/program_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <koru_test/peer_process.hpp>

namespace pendra_test {

std::unique_ptr<PendraProcess> ProgramTest::start_program(const Home& home, const std::string& check_path,
                                                          const nlohmann::json& settings,
                                                          PendraProcess::Options options) {
  write_loopback_settings(home, web().url(check_path), settings);
  return restart_program(home, std::move(options));
}

std::unique_ptr<PendraProcess> ProgramTest::restart_program(const Home& home, PendraProcess::Options options) {
  options.args.insert(options.args.end(), {"--allow-fetch-from", fmt::format("127.0.0.1:{}", web().port)});
  auto p = PendraProcess::start(home, std::move(options));
  // A start that gave no process and a boot that failed both end here, so the message checks `p`
  // before asking for its output.
  if (!p || !p->boot()) {
    ADD_FAILURE() << "the program did not boot: " << (p ? p->output() : "no process");
    return nullptr;
  }
  return p;
}

std::vector<std::string> ProgramTest::subscribe(PendraProcess& p, const std::string& name,
                                                const std::vector<std::string>& links) {
  const std::string file = name + ".txt";
  const nlohmann::json added = answer(p, "pendra_subscription_add", {{"name", name}, {"url", serve_subscription(file, links)}});
  EXPECT_EQ(added, nlohmann::json({{"count", links.size()}, {"skipped", nlohmann::json::array()}})) << name;
  // The new profile's nodes are the last ones listed.
  const nlohmann::json nodes = answer(p, "pendra_nodes");
  std::vector<std::string> ids;
  // The min keeps the unsigned subtraction from wrapping: 5 nodes and 2 links start at index 3,
  // while 1 node and 2 links start at 0. A null from a failed `answer` has size 0, so no ids come
  // back.
  for (std::size_t i = nodes.size() - std::min(nodes.size(), links.size()); i < nodes.size(); ++i)
    ids.push_back(nodes[i]["id"].get<std::string>());
  return ids;
}

nlohmann::json answer(PendraProcess& p, const std::string& cmd, const nlohmann::json& args) {
  const nlohmann::json got = p.call(cmd, args);
  if (!got.is_object() || !got.contains("ok")) {
    ADD_FAILURE() << cmd << " " << args.dump() << " answered " << got.dump();
    return nullptr;
  }
  return got["ok"];
}

std::string refusal(PendraProcess& p, const std::string& cmd, const nlohmann::json& args) {
  const nlohmann::json got = p.call(cmd, args);
  if (!got.is_object() || !got.contains("err") || !got["err"].is_string()) {
    ADD_FAILURE() << cmd << " " << args.dump() << " answered " << got.dump();
    return {};
  }
  return got["err"].get<std::string>();
}

std::string fetch_through(const std::string& address, const std::string& url, const std::string& scheme) {
  // With "socks5h" curl leaves resolving the host name to the proxy.
  return koru_test::command_output(fmt::format("curl -sS --max-time 20 -x {}://{} {}", scheme, address, url));
}

}  // namespace pendra_test
