// The door's batches through the program: a hundred clients at once, each
// with a batch of latency tests of a node whose handshakes are never
// answered (each test runs to its 4-second limit). The batches share the
// door's calls in flight, the page's other calls still answer meanwhile,
// and once the clients go no further call starts and the memory the
// batches took is given back.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "pendra_app/door.hpp"
#include "koru_test/refusing_port.hpp"
#include "socket_test_util.hpp"
#include "support/program_fixture.hpp"

// Requests are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pendra_app::testing::Client;
using pendra_app::testing::Request;
using pendra_app_test::ss_link;
using pendra_test::eventually;
using pendra_test::Home;
using pendra_test::log_file;
using pendra_test::occurrences;
using pendra_test::read_file;

class DoorBatches : public pendra_test::ProgramTest {};

std::string batch_text(pendra_test::PendraProcess& p, const std::string& node_id, int calls) {
  json list = json::array();
  for (int i = 0; i < calls; ++i) list.push_back({{"cmd", "pendra_node_test_latency"}, {"args", {{"nodeId", node_id}}}});
  return Request{.method = "POST",
                 .target = "/ipc",
                 .host = fmt::format("127.0.0.1:{}", p.port()),
                 .cookie = p.cookie(),
                 .origin = fmt::format("http://127.0.0.1:{}", p.port()),
                 .extra = "X-Pendra-Ipc: 1\r\nContent-Type: application/json\r\n",
                 .body = json{{"calls", list}}.dump()}
      .text();
}

TEST_F(DoorBatches, AHundredBatchesShareTheCallsInFlightAndStopWhenTheirClientsGo) {
  constexpr int kBatches = 100;
  constexpr int kCallsEach = 1000;
  const std::size_t limit = pendra_app::DoorLimits{}.max_batch_calls;
  socket_test::HangingPeer hanging;
  koru_test::RefusingPort refusing;
  Home home;
  auto p = start_program(home);
  ASSERT_TRUE(p);
  const auto ids = subscribe(*p, "Home", {ss_link(hanging.addr.port, "hanging"), ss_link(refusing.port(), "refusing")});
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(pendra_test::answer(*p, "pendra_state").is_object());
  const std::size_t rss_before = p->resident_kib();
  ASSERT_GT(rss_before, 0u);
  const auto tests_begun = [&] { return occurrences(read_file(log_file(home)), "TEST: latency begin"); };
  const std::size_t begun_before = tests_begun();

  std::vector<std::unique_ptr<Client>> clients;
  for (int b = 0; b < kBatches; ++b) {
    clients.push_back(std::make_unique<Client>(p->port()));
    clients.back()->limit_reads(20s);
    clients.back()->send(batch_text(*p, ids[0], kCallsEach));
  }
  for (auto& c : clients) ASSERT_TRUE(c->read_until("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  // The calls in flight over every batch fill the door's room and stay
  // within it: the handshakes the program has open to the node.
  std::size_t most = 0;
  ASSERT_TRUE(eventually([&] {
    most = std::max(most, p->connecting_to(hanging.addr.port));
    return most >= limit;
  })) << "connecting: " << most;
  // The page's own calls answer meanwhile.
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < 10; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    const json state = p->call("pendra_state", json::object(), 10s);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    ASSERT_TRUE(state.contains("ok") && state["ok"].is_object()) << state.dump();
    most = std::max(most, p->connecting_to(hanging.addr.port));
  }
  std::cout << "pendra_state beside " << kBatches << " batches: slowest of 10 answers in "
            << std::chrono::duration_cast<std::chrono::microseconds>(slowest).count() << " us\n";
  EXPECT_EQ(most, limit);
  // Each round of calls runs to its limit: a few rounds of the hundred
  // thousand calls have started.
  EXPECT_LT(tests_begun() - begun_before, 10 * limit);

  // Every client goes: the calls running end at their limit and no other
  // one starts (one would hang too). A batch after them (a node that
  // refuses, answered at once) runs to its end, so a batch still waiting
  // would have had its turn first.
  clients.clear();
  ASSERT_TRUE(eventually([&] { return p->connecting_to(hanging.addr.port) == 0; }));
  const std::size_t begun_at_end = tests_begun();
  Client after(p->port());
  after.limit_reads(20s);
  after.send(batch_text(*p, ids[1], 1));
  const std::string last = after.read_until("never");
  EXPECT_NE(last.find(R"({"i":0,"err":)"), std::string::npos) << last;
  EXPECT_TRUE(eventually([&] { return tests_begun() > begun_at_end; }));
  EXPECT_EQ(tests_begun(), begun_at_end + 1);
  EXPECT_EQ(p->connecting_to(hanging.addr.port), 0u);

  // What the batches took is given back.
  const std::size_t rss_after = p->resident_kib();
  std::cout << "resident: " << rss_before << " KiB before, " << rss_after << " KiB after\n";
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps what a freed block held for its own checks, so
  // the resident size says nothing there.
  EXPECT_LE(rss_after, 2 * rss_before);
#endif
  EXPECT_EQ(p->terminate(), 0);
}

}  // namespace
