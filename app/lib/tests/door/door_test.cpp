// The page's door over real loopback sockets: the way in, the calls, the
// events and the built-in page.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pendra_app/app.hpp"
#include "pendra_app/ui_assets.hpp"
#include "pendra_service/service.hpp"
#include "support/door_client.hpp"
#include "support/pendra_process.hpp"

namespace {

using namespace pendra_app;
using namespace pendra_app::testing;
using nlohmann::json;

// Bodies that count their runs: a task, and an inline one that answers its
// argument.
struct Counted {
  // Atomic because the task body runs on the runtime while the test reads the count from its own
  // thread.
  std::atomic<int> task_runs{0};
  std::atomic<int> inline_runs{0};
  // The bodies keep a pointer to this object, so it has to outlive the table. The tests declare it
  // before the rig, which is therefore destroyed first.
  void bind(CommandTable& t) {
    t.add({"pendra_state", {}, true, Runs::Task}, TaskBody([this](Call&) -> asio::awaitable<Answer> {
            ++task_runs;
            co_return json{{"running", false}};
          }));
    t.add({"pendra_nodes", {}, true, Runs::Task}, TaskBody{});  // a row without a body
    t.add({"pendra_open_url", {{"url", ArgKind::Text}}, false, Runs::Inline}, InlineBody([this](Call& c) -> Answer {
             // Counted before the argument is looked at, so refusals count as runs too. The url
             // picks the outcome: "fail" gives a plain error, "kind" an error with a kind, and
             // another text is answered as it came.
             ++inline_runs;
             if (c.args.text("url") == "fail") return koru_common::fail(std::string("打不开"));
             if (c.args.text("url") == "kind") return koru_common::fail(Refusal("没有窗口", "NO_WINDOW"));
             return json(c.args.text("url"));
           }));
  }
};

// A complete call that succeeds. The tests send it to see that the door still serves after
// something else went wrong.
constexpr std::string_view kCall = R"({"cmd":"pendra_open_url","args":{"url":"https://a"}})";

TEST(Door, BootSetsTheCookieOnlyForTheToken) {
  DoorRig rig([](CommandTable&) {});
  const std::string url = rig.door().boot_url();
  ASSERT_TRUE(url.starts_with(fmt::format("http://127.0.0.1:{}/boot?t=", rig.port())));
  // The token is what follows "t=", two characters on.
  const std::string token = url.substr(url.find("t=") + 2);
  EXPECT_EQ(token.size(), 64u);  // 256 bits

  auto good = rig.fetch({.target = "/boot?t=" + token});
  EXPECT_EQ(good.status, 303);
  EXPECT_EQ(good.header("location"), "/index.html");
  const std::string cookie = good.header("set-cookie");
  EXPECT_TRUE(cookie.starts_with("pendra_door=")) << cookie;
  // HttpOnly keeps scripts of the page from reading the cookie, and SameSite=Strict keeps the
  // browser from sending it with requests that come from other sites.
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos);
  EXPECT_NE(cookie.find("; Path=/"), std::string::npos);
  EXPECT_EQ(cookie.find(token), std::string::npos);  // the cookie is not the token

  std::string wrong = token;
  // Only the last digit differs, so the length is right and a comparison that stopped early would
  // accept it.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  // In turn: no token, an empty one, one wrong digit, one digit too many, and the token under
  // another parameter name.
  const std::string bad_targets[] = {"/boot", "/boot?t=", "/boot?t=" + wrong, "/boot?t=" + token + "0",
                                     "/boot?x=" + token};
  for (const auto& target : bad_targets) {
    auto r = rig.fetch({.target = target});
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_FALSE(r.has("set-cookie")) << target;
  }
  auto other_host = rig.fetch({.target = "/boot?t=" + token, .host = fmt::format("localhost:{}", rig.port())});
  EXPECT_EQ(other_host.status, 403);
  EXPECT_FALSE(other_host.has("set-cookie"));
}

TEST(Door, EachTokenOpensTheDoorOnce) {
  DoorRig rig([](CommandTable&) {});
  // Cuts the address down to its path and query and answers the status: 303 when the token opened
  // the door, 403 when it did not.
  auto boot = [&](const std::string& url) { return rig.fetch({.target = url.substr(url.find("/boot"))}).status; };
  const std::string first = rig.door().boot_url();
  // A fresh one (the window's) is good beside the first; the next fresh one
  // voids it.
  const std::string stale = rig.door().fresh_boot_url();
  const std::string fresh = rig.door().fresh_boot_url();
  EXPECT_NE(stale, fresh);
  EXPECT_EQ(boot(stale), 403);
  EXPECT_EQ(boot(fresh), 303);
  EXPECT_EQ(boot(fresh), 403);
  EXPECT_EQ(boot(first), 303);
  EXPECT_EQ(boot(first), 403);
  // The first address stays the same text after its token is spent; asking for it again makes no
  // new one.
  EXPECT_EQ(rig.door().boot_url(), first);
  // A boot sent by a page of another origin is refused and spends nothing.
  const std::string next = rig.door().fresh_boot_url();
  // The origin is refused before the token is used up, which is why the same address still works
  // on the next line.
  EXPECT_EQ(rig.fetch({.target = next.substr(next.find("/boot")), .origin = "http://127.0.0.1:1"}).status, 403);
  EXPECT_EQ(boot(next), 303);
}

TEST(Door, HandedTokensOpenTheDoorOnceEachTheLastFewAtOnce) {
  DoorRig rig([](CommandTable&) {});
  auto boot = [&](const std::string& url) { return rig.fetch({.target = url.substr(url.find("/boot"))}).status; };
  // More than the door keeps: the oldest stops opening it.
  std::vector<std::string> handed;
  // The bound is inclusive, so one more address is handed out than the door keeps, and exactly the
  // first of them drops out.
  for (std::size_t i = 0; i <= kHandedBootTokens; ++i) handed.push_back(rig.door().handed_boot_url());
  const std::string window = rig.door().fresh_boot_url();
  // A set drops repeats, so equal sizes mean that no two addresses are the same.
  EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()).size(), handed.size());
  EXPECT_EQ(boot(handed.front()), 403);
  // The newer ones each once, in any order; the window's and the first
  // address stand beside them.
  for (std::size_t i = handed.size() - 1; i >= 1; --i) {
    // Runs from the newest down to index 1, since index 0 has already been refused. The second try
    // of each shows that its token was spent by the first.
    EXPECT_EQ(boot(handed[i]), 303) << i;
    EXPECT_EQ(boot(handed[i]), 403) << i;
  }
  EXPECT_EQ(boot(window), 303);
  EXPECT_EQ(boot(rig.door().boot_url()), 303);
  // The window's next fresh address voids none handed out.
  const std::string kept = rig.door().handed_boot_url();
  (void)rig.door().fresh_boot_url();
  EXPECT_EQ(boot(kept), 303);
}

TEST(Door, PastTheLimitTheConnectionWaitingLongestMakesRoom) {
  Counted counted;
  // Four connections fit: the event stream and the three idle ones opened first.
  DoorRig rig([&](CommandTable& t) { counted.bind(t); }, nullptr, DoorLimits{.max_connections = 4});
  const std::string cookie = rig.sign_in();
  // An event stream is served, not waiting: no newer connection closes it.
  Client stream(rig.port());
  stream.send(fmt::format("GET /events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n", rig.port(), cookie));
  ASSERT_TRUE(stream.read_until("\r\n\r\n").starts_with("HTTP/1.1 200"));
  std::vector<std::unique_ptr<Client>> idle;
  // Opens a connection that stays in the waiting state. Reading for 100 ms without an end shows
  // that the door has kept it open.
  auto open_idle = [&] {
    idle.push_back(std::make_unique<Client>(rig.port()));
    // The blank line that ends a head is missing, so the door goes on waiting for the rest.
    idle.back()->send("GET / HTTP/1.1\r\n");  // half a head
    idle.back()->limit_reads(std::chrono::milliseconds(100));
    EXPECT_FALSE(idle.back()->at_eof());  // accepted and waiting
  };
  for (int i = 0; i < 3; ++i) open_idle();
  // At the limit, a newer connection closes the one waiting longest: an
  // idle one, then a call of the page, which is answered.
  auto closed_first = [&](std::size_t n) {
    // The first n connections, in the order they were opened, must be closed and the others open.
    // An expected close gets up to ten seconds, while 100 ms of silence is enough for one that
    // should stay.
    for (std::size_t i = 0; i < idle.size(); ++i) {
      idle[i]->limit_reads(i < n ? std::chrono::milliseconds(10'000) : std::chrono::milliseconds(100));
      EXPECT_EQ(idle[i]->at_eof(), i < n) << i;
    }
  };
  // The stream and three idle connections make four, so this fifth one pushes out idle[0], the
  // oldest.
  open_idle();
  closed_first(1);
  // The call comes on a connection of its own, which is again one too many: idle[1] goes, and the
  // call is still answered.
  EXPECT_EQ(rig.ipc(std::string(kCall)).status, 200);
  closed_first(2);
  stream.limit_reads(std::chrono::milliseconds(50));
  EXPECT_FALSE(stream.at_eof());
  EXPECT_EQ(counted.inline_runs.load(), 1);
}

TEST(Door, AHeadOrABodyThatDoesNotComeInTimeEndsItsConnection) {
  Counted counted;
  DoorRig rig([&](CommandTable& t) { counted.bind(t); }, nullptr,
              DoorLimits{.head_deadline = std::chrono::milliseconds(200),
                         .body_deadline = std::chrono::milliseconds(200)});
  const std::string cookie = rig.sign_in();
  // Announces 100 bytes and sends one: the doubled brace is the format's way to write a single
  // "{".
  const std::string half_body = fmt::format(
      "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\nOrigin: {}\r\nX-Pendra-Ipc: 1\r\n"
      "Content-Length: 100\r\n\r\n{{",
      rig.port(), cookie, rig.origin());
  // Three ways to stall: nothing sent at all, a head that breaks off, and a whole head with most
  // of its body missing. The first two meet the head's deadline and the last one the body's.
  for (const std::string& sent : {std::string(), std::string("GET / HTTP/1.1\r\nHost: x"), half_body}) {
    Client c(rig.port());
    if (!sent.empty()) c.send(sent);
    // Far above the 200 ms deadlines, so the end that is seen is the door's doing and not the
    // reader giving up.
    c.limit_reads(std::chrono::seconds(10));
    EXPECT_TRUE(c.at_eof()) << sent;
  }
  EXPECT_EQ(counted.inline_runs.load(), 0);
  EXPECT_EQ(rig.ipc(std::string(kCall)).status, 200);
}

TEST(Door, CallsAnswerOkOrErr) {
  Counted counted;
  DoorRig rig([&](CommandTable& t) { counted.bind(t); });
  struct Case {
    std::string body;
    json answer;
  };
  const Case cases[] = {
      {R"({"cmd":"pendra_state","args":{}})", {{"ok", {{"running", false}}}}},
      {R"({"cmd":"pendra_state"})", {{"ok", {{"running", false}}}}},
      {R"({"cmd":"pendra_open_url","args":{"url":"fail"}})", {{"err", "打不开"}}},
      // A refusal the page acts on carries its kind beside the text.
      {R"({"cmd":"pendra_open_url","args":{"url":"kind"}})", {{"err", "没有窗口"}, {"kind", "NO_WINDOW"}}},
      {R"({"cmd":"x","args":{}})", {{"err", "Command x not found"}}},
      {R"({"cmd":"pendra_state ","args":{}})", {{"err", "Command pendra_state  not found"}}},
      {R"({"cmd":"pendra_open_url","args":{}})",
       {{"err",
         "invalid args `url` for command `pendra_open_url`: command pendra_open_url missing required key url"}}},
      {R"({"cmd":"pendra_open_url","args":{"url":5}})",
       {{"err", "invalid args `url` for command `pendra_open_url`: invalid type: integer `5`, expected a string"}}},
      // A row without a body bound.
      {R"({"cmd":"pendra_nodes","args":{}})", {{"err", "command pendra_nodes is not available"}}},
  };
  for (const auto& c : cases) {
    auto r = rig.ipc(c.body);
    // A refused command is still a served request: the status is 200 and the refusal is in the
    // body.
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Parsing without exceptions turns bad JSON into a discarded value. That differs from the
    // expected answer, so the failure prints the body instead of ending the test.
    EXPECT_EQ(json::parse(r.body, nullptr, false), c.answer) << c.body << " -> " << r.body;
  }
  // Two of the rows run pendra_state, with and without "args". The name with a trailing blank is
  // another name and runs nothing.
  EXPECT_EQ(counted.task_runs.load(), 2);
}

// Calls that each wait until all of them have started: they end only when
// the door runs them at once. "slow" waits besides for the test to let it go.
struct AllAtOnce {
  explicit AllAtOnce(int n) : expected(n) {}
  // How many calls have to start before the first of them may go on. With a larger number than
  // really start, they would wait for ever.
  const int expected;
  std::atomic<int> started{0};
  asio::any_io_executor tasks;  // the runtime's, once a call ran
  // Used as signals and not as clocks: they are set to a time that never comes, and cancel() wakes
  // whoever waits on them.
  std::optional<asio::steady_timer> all_in, release;
  // The timers go before the runtime they belong to.
  void drop() {
    // No call ran, so there are no timers and no executor to post to.
    if (!tasks) return;
    std::promise<void> dropped;
    // The timers are destroyed on the runtime's thread, the one that uses them. The wait below
    // keeps the references captured here valid until that is done.
    asio::post(tasks, [&] {
      all_in.reset();
      release.reset();
      dropped.set_value();
    });
    dropped.get_future().wait();
  }
  void bind(CommandTable& t) {
    t.add({"pendra_node_test_latency", {{"nodeId", ArgKind::Text}}, true, Runs::Task}, TaskBody([this](Call& c) -> asio::awaitable<Answer> {
             const std::string id = c.args.text("nodeId");
             // The runtime has one thread: these members are touched there only.
             if (!all_in) {
               // The executor is known only inside a running call, so the first call sets up the
               // timers for the others.
               tasks = co_await asio::this_coro::executor;
               all_in.emplace(tasks, asio::steady_timer::time_point::max());
               release.emplace(tasks, asio::steady_timer::time_point::max());
             }
             // A cancelled wait ends with an error. Redirecting it into this variable keeps it
             // from being thrown out of the coroutine.
             std::error_code woken;
             // With 23 expected, 22 calls wait and the 23rd wakes them. On a single thread nothing
             // runs between the count and the start of the wait, so no call can miss the wake-up.
             if (++started == expected)
               all_in->cancel();
             else
               co_await all_in->async_wait(asio::redirect_error(asio::use_awaitable, woken));
             // Reached only after all calls have started, so "slow" is held back longer than the
             // rest without keeping them from going on.
             if (id == "slow") co_await release->async_wait(asio::redirect_error(asio::use_awaitable, woken));
             if (id == "bad") co_return koru_common::fail(std::string("节点入口不可达"));
             if (id == "gone") co_return koru_common::fail(Refusal("节点已删除", "GONE"));
             co_return json(id + " done");
           }));
  }
};

struct DropTimers {
  AllAtOnce& gate;
  // Declared after the rig, the guard is destroyed before it, so the timers go while the runtime
  // still runs, also when an assertion ends the test early.
  ~DropTimers() { gate.drop(); }
};

// Gives the raw bytes of the request, for tests that read the answer piece by piece while the
// batch is still running.
std::string batch_request(DoorRig& rig, const json& body) {
  const std::string text = body.dump();
  return fmt::format(
      "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\nOrigin: {}\r\nX-Pendra-Ipc: 1\r\n"
      "Content-Length: {}\r\n\r\n{}",
      rig.port(), rig.sign_in(), rig.origin(), text.size(), text);
}

// Far more calls than a browser sends to one host at once, in one request:
// they run together and each answer goes out as its call ends.
TEST(Door, ABatchRunsItsCallsAtOnceAndAnswersEachAsItEnds) {
  constexpr int kCalls = 24;
  AllAtOnce gate(kCalls - 1);  // the unknown command never starts
  DoorRig rig([&](CommandTable& t) { gate.bind(t); });
  const DropTimers drop_timers{gate};
  json calls = json::array();
  std::map<int, json> want;
  for (int i = 0; i < kCalls; ++i) {
    // Three ids choose special outcomes: 3 is held, 7 fails with a plain text and 9 fails with a
    // kind. The remaining calls succeed at once.
    std::string id = i == 3 ? "slow" : i == 7 ? "bad" : i == 9 ? "gone" : fmt::format("node-{}", i);
    // An unknown command within a batch fails by itself and leaves the other calls alone.
    if (i == 11) {
      calls.push_back({{"cmd", "pendra_no_such"}, {"args", json::object()}});
      want[i] = {{"i", i}, {"err", "Command pendra_no_such not found"}};
      continue;
    }
    calls.push_back({{"cmd", "pendra_node_test_latency"}, {"args", {{"nodeId", id}}}});
    want[i] = id == "bad"    ? json{{"i", i}, {"err", "节点入口不可达"}}
              : id == "gone" ? json{{"i", i}, {"err", "节点已删除"}, {"kind", "GONE"}}
                             : json{{"i", i}, {"ok", id + " done"}};
  }
  Client c(rig.port());
  c.limit_reads(std::chrono::milliseconds(20'000));
  c.send(batch_request(rig, {{"calls", calls}}));
  const std::string head = c.read_until("\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: application/x-ndjson\r\n"), std::string::npos) << head;
  // The batch's answers end where the connection does, so it cannot be kept for another request.
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Access-Control-"), std::string::npos) << head;
  std::map<int, json> got;
  // Reads one answer. A line cut off by the end of the stream or by the time limit, or one without
  // an index, gives false; a repeated index is reported as a failure.
  auto read_line = [&] {
    const std::string line = c.read_until("\n");
    if (!line.ends_with("\n")) return false;
    json answer = json::parse(line, nullptr, false);
    EXPECT_TRUE(answer.is_object() && answer["i"].is_number_unsigned()) << line;
    if (!answer.is_object() || !answer["i"].is_number_unsigned()) return false;
    // Answers come in the order the calls end, so the index is what ties one to its call.
    const int i = answer["i"].get<int>();
    EXPECT_FALSE(got.contains(i)) << line;
    got[i] = std::move(answer);
    return true;
  };
  // Everything but the held call has answered while it still runs.
  for (int n = 0; n < kCalls - 1; ++n) ASSERT_TRUE(read_line()) << n << " answers came";
  // By now 23 answers are in: 22 ended calls and the unknown command. Only index 3, the held one,
  // is missing.
  EXPECT_FALSE(got.contains(3));
  EXPECT_EQ(gate.started.load(), kCalls - 1);
  // Posted to the runtime's thread, since the timers may be touched only there.
  asio::post(gate.tasks, [&] { gate.release->cancel(); });
  ASSERT_TRUE(read_line());
  EXPECT_EQ(got, want);
  // The stream ends with the last answer.
  EXPECT_TRUE(c.at_eof());
  // The door goes on.
  EXPECT_EQ(rig.ipc(R"({"cmd":"pendra_nothing"})").body, R"({"err":"Command pendra_nothing not found"})");
}

TEST(Door, ABatchThatIsNotOneIsRefusedBeforeAnyCallRuns) {
  // With one expected call, a call that starts goes straight on, as the last request of this test
  // needs.
  AllAtOnce gate(1);
  DoorRig rig([&](CommandTable& t) { gate.bind(t); });
  const DropTimers drop_timers{gate};
  json too_many = json::array();
  // 4097 calls are one more than a batch may hold.
  for (int i = 0; i < 4097; ++i) too_many.push_back({{"cmd", "pendra_node_test_latency"}, {"args", {{"nodeId", "a"}}}});
  // A good call placed in front of the bad entries. If the door ran calls while still checking the
  // batch, this one would be counted.
  const json one = {{"cmd", "pendra_node_test_latency"}, {"args", {{"nodeId", "a"}}}};
  struct Case {
    json body;
    std::string why;
  };
  const Case cases[] = {
      {{{"calls", "pendra_state"}}, "\"calls\" must be an array"},
      {{{"calls", {one, {{"args", json::object()}}}}}, "each call needs a \"cmd\" text"},
      {{{"calls", {one, {{"cmd", 5}}}}}, "each call needs a \"cmd\" text"},
      {{{"calls", {one, "pendra_state"}}}, "each call needs a \"cmd\" text"},
      {{{"calls", too_many}}, "a batch holds at most 4096 calls"},
  };
  for (const auto& k : cases) {
    auto r = rig.ipc(k.body.dump());
    EXPECT_EQ(r.status, 400) << k.why;
    EXPECT_EQ(r.body, k.why);
  }
  EXPECT_EQ(gate.started.load(), 0);
  // An empty batch answers nothing and ends; "cmd" beside "calls" is one call.
  Client empty(rig.port());
  empty.limit_reads(std::chrono::milliseconds(10'000));
  empty.send(batch_request(rig, {{"calls", json::array()}}));
  // The text never comes, so this reads up to the end of the stream.
  const std::string all = empty.read_until("never");
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all;
  // The blank line after the head is the last thing sent, so there was no answer line.
  EXPECT_TRUE(all.ends_with("\r\n\r\n")) << all;
  EXPECT_EQ(json::parse(rig.ipc(json{{"cmd", "pendra_node_test_latency"}, {"args", {{"nodeId", "x"}}}, {"calls", 1}}.dump()).body),
            json({{"ok", "x done"}}));
}

// Calls that hold until the test lets go the ones started so far; each
// counts its start under its node id's first letter (its batch), and the
// most of them that ran at once.
struct Held {
  // Guards the counts and the executor, which the runtime's thread writes and the test's thread
  // reads.
  std::mutex mu;
  std::map<char, int> started;
  int running = 0;
  // The highest value running has had, raised when a call starts since it can grow only then.
  int most_running = 0;
  asio::any_io_executor tasks;  // the runtime's, once a call ran
  std::optional<asio::steady_timer> gate;
  int total() {
    std::lock_guard g(mu);
    int n = 0;
    for (const auto& [batch, count] : started) n += count;
    return n;
  }
  int of(char batch) {
    // Looking up a letter that has not started a call adds it with a count of zero, which leaves
    // total() unchanged.
    std::lock_guard g(mu);
    return started[batch];
  }
  // Every call waiting now answers.
  void let_go() {
    // Needs at least one started call, which sets tasks and the gate. Cancelling leaves the
    // timer's far-off time in place, so calls that start later wait on the same gate until the
    // next let_go().
    asio::post(tasks, [this] { gate->cancel(); });
  }
  void drop() {
    // Without a started call there is no gate to destroy and no thread to wait for.
    if (!tasks) return;
    std::promise<void> dropped;
    asio::post(tasks, [&] {
      gate.reset();
      dropped.set_value();
    });
    dropped.get_future().wait();
  }
  void bind(CommandTable& t) {
    t.add({"pendra_node_test_latency", {{"nodeId", ArgKind::Text}}, true, Runs::Task}, TaskBody([this](Call& c) -> asio::awaitable<Answer> {
             const std::string id = c.args.text("nodeId");
             // The runtime has one thread: the gate is touched there only.
             if (!gate) gate.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
             {
               // The lock ends with this block: it must not be held across the wait below, or the
               // test could not read the counts while calls are held.
               std::lock_guard g(mu);
               if (!tasks) tasks = gate->get_executor();
               // The first letter of the id names the batch: "a3" counts for 'a'.
               ++started[id[0]];
               most_running = std::max(most_running, ++running);
             }
             std::error_code woken;
             co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, woken));
             {
               std::lock_guard g(mu);
               --running;
             }
             co_return json(id + " done");
           }));
  }
};

struct DropHeld {
  Held& held;
  // Like DropTimers, declared after the rig so that the gate is destroyed while the runtime is
  // still there.
  ~DropHeld() { held.drop(); }
};

// For 'a' and 6 the ids run from a0 to a5, so each answer shows both its batch and its index.
json held_calls(char batch, int n) {
  json calls = json::array();
  for (int i = 0; i < n; ++i)
    calls.push_back({{"cmd", "pendra_node_test_latency"}, {"args", {{"nodeId", fmt::format("{}{}", batch, i)}}}});
  return json{{"calls", calls}};
}

// The answers of a batch whose head was read, up to the end of its stream,
// by index; none when a line was no answer.
std::optional<std::map<int, json>> batch_answers(Client& c) {
  const std::string all = c.read_until("never");
  std::map<int, json> out;
  std::string_view rest = all;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // Each answer ends with a line break. Text left without one means that the stream broke off
    // within an answer.
    if (nl == std::string_view::npos) return std::nullopt;
    json a = json::parse(rest.substr(0, nl), nullptr, false);
    if (!a.is_object() || !a["i"].is_number_unsigned()) return std::nullopt;
    const int i = a["i"].get<int>();
    out[i] = std::move(a);
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// Two batches of more calls than the door runs at once: no more than its
// limit run, over both, and the later batch gets its turn before the earlier
// one has started all of its calls.
TEST(Door, BatchesShareTheCallsInFlightAndTakeTurns) {
  // Two batches of six against room for four: twelve calls, which start in three groups of four.
  constexpr int kLimit = 4;
  constexpr int kEach = 6;
  Held held;
  DoorRig rig([&](CommandTable& t) { held.bind(t); }, nullptr, DoorLimits{.max_batch_calls = kLimit});
  const DropHeld drop_held{held};
  Client a(rig.port()), b(rig.port());
  a.limit_reads(std::chrono::milliseconds(20'000));
  b.limit_reads(std::chrono::milliseconds(20'000));
  a.send(batch_request(rig, held_calls('a', kEach)));
  ASSERT_TRUE(a.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  // The first batch now fills the room by itself, with two of its calls still waiting, before the
  // second one is sent.
  ASSERT_TRUE(pendra_test::eventually([&] { return held.total() == kLimit; }));
  b.send(batch_request(rig, held_calls('b', kEach)));
  ASSERT_TRUE(b.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  // A single call still answers (and has passed the main loop after both
  // batches came): nothing more has started.
  EXPECT_EQ(rig.ipc(R"({"cmd":"pendra_nothing"})").body, R"({"err":"Command pendra_nothing not found"})");
  EXPECT_EQ(held.of('a'), kLimit);
  EXPECT_EQ(held.of('b'), 0);
  // A counted call has reached its wait by the time the posted cancel runs, because both happen on
  // the one thread of the runtime. So this lets go all four, and the next four can start.
  held.let_go();
  ASSERT_TRUE(pendra_test::eventually([&] { return held.total() == 2 * kLimit; }));
  EXPECT_GE(held.of('b'), 1);
  held.let_go();
  // Eight calls had started; the four that ended make room for the last four, twelve in all.
  ASSERT_TRUE(pendra_test::eventually([&] { return held.total() == 2 * kEach; }));
  held.let_go();
  for (auto* c : {&a, &b}) {
    const char batch = c == &a ? 'a' : 'b';
    std::map<int, json> want;
    for (int i = 0; i < kEach; ++i) want[i] = {{"i", i}, {"ok", fmt::format("{}{} done", batch, i)}};
    EXPECT_EQ(batch_answers(*c), want) << batch;
  }
  // Checked over both batches together, since the limit belongs to the door and not to one batch.
  EXPECT_LE(held.most_running, kLimit);
}

// A client that goes while its batch waits for room: the calls it started
// end, and none of the others starts; the room goes to the next batch.
TEST(Door, ABatchWhoseClientWentStartsNoFurtherCall) {
  constexpr int kLimit = 2;
  Held held;
  DoorRig rig([&](CommandTable& t) { held.bind(t); }, nullptr, DoorLimits{.max_batch_calls = kLimit});
  const DropHeld drop_held{held};
  {
    // The inner block ends this client's life, and with it the connection, while two of its five
    // calls run and three wait for room.
    Client gone(rig.port());
    gone.limit_reads(std::chrono::milliseconds(20'000));
    gone.send(batch_request(rig, held_calls('g', 5)));
    ASSERT_TRUE(gone.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    ASSERT_TRUE(pendra_test::eventually([&] { return held.total() == kLimit; }));
  }
  held.let_go();
  Client next(rig.port());
  next.limit_reads(std::chrono::milliseconds(20'000));
  next.send(batch_request(rig, held_calls('n', 1)));
  ASSERT_TRUE(next.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  // The new batch can start only once the two held calls have ended and given back their room.
  ASSERT_TRUE(pendra_test::eventually([&] { return held.of('n') == 1; }));
  held.let_go();
  EXPECT_EQ(batch_answers(next), (std::map<int, json>{{0, {{"i", 0}, {"ok", "n0 done"}}}}));
  // Still two: g0 and g1 ran, and g2 to g4 were dropped with their client.
  EXPECT_EQ(held.of('g'), kLimit);
}

// An answer written as text by its body goes out as it is; a value, as its
// compact dump: both framed alike.
TEST(Door, WrittenAnswersGoOutAsWritten) {
  const std::string written = R"({"active":[{"host":"a \"q\" \\ \u0001 é"}],"now":5})";
  DoorRig rig([&](CommandTable& t) {
    t.add({"pendra_state", {}, true, Runs::Task},
          TaskBody([](Call&) -> asio::awaitable<Answer> { co_return json{{"b", 1}, {"a", "é"}}; }));
    t.add({"pendra_connections", {}, true, Runs::Task},
          TaskBody([&](Call&) -> asio::awaitable<Answer> { co_return AnswerValue(JsonText{written}); }));
  });
  // The written text stands unchanged between the frame's opening and its closing brace.
  EXPECT_EQ(rig.ipc(R"({"cmd":"pendra_connections"})").body, "{\"ok\":" + written + "}");
  // The body gives "b" before "a", but a JSON value keeps its keys sorted, so the dump puts "a"
  // first.
  EXPECT_EQ(rig.ipc(R"({"cmd":"pendra_state"})").body, R"({"ok":{"a":"é","b":1}})");
}

TEST(Door, RawBodiesAreTheBytesPayload) {
  Counted counted;
  DoorRig rig([&](CommandTable& t) { counted.bind(t); });
  struct Case {
    std::string target;
    std::string body;
    json answer;
  };
  // Here the command's name is in the query and the body is opaque bytes. A command that needs an
  // argument is refused, since such a payload has no keys.
  const Case cases[] = {
      {"/ipc?cmd=pendra_open_url", "\x01\x02 not json",
       {{"err", "invalid args `url` for command `pendra_open_url`: command pendra_open_url expected a value for key "
                "url but the IPC call used a bytes payload"}}},
      // A command without arguments runs on a bytes payload.
      {"/ipc?cmd=pendra_state", "raw", {{"ok", {{"running", false}}}}},
  };
  for (const auto& c : cases) {
    auto r = rig.fetch({.method = "POST",
                        .target = c.target,
                        .cookie = rig.sign_in(),
                        .origin = rig.origin(),
                        .extra = "X-Pendra-Ipc: 1\r\n",
                        .body = c.body});
    EXPECT_EQ(json::parse(r.body), c.answer) << c.target;
  }
  EXPECT_EQ(counted.inline_runs.load(), 0);
}

TEST(Door, BadRequestsGetAStatusAndTheServerGoesOn) {
  Counted counted;
  DoorRig rig([&](CommandTable& t) { counted.bind(t); });
  const std::string cookie = rig.sign_in();
  // A head that passes the door's entry checks, so that the status in each row using it comes from
  // the body or its announced length.
  const std::string ipc_head = fmt::format(
      "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\nOrigin: {}\r\nX-Pendra-Ipc: 1\r\n", rig.port(),
      cookie, rig.origin());
  struct Case {
    std::string what;
    std::string bytes;
    int status;
  };
  // 8388609 is one byte above 8 MiB (8 * 1024 * 1024 = 8388608). Only the head is sent in that
  // row, so the refusal comes from the announced length. The last row counts the line break too:
  // nine characters and one make ten.
  const Case cases[] = {
      {"garbage", "hello\r\n\r\n", 400},
      {"a bare LF", "GET / HTTP/1.1\nHost: x\r\n\r\n", 400},
      {"a head too large", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"a body too large", ipc_head + "Content-Length: 8388609\r\n\r\n", 413},
      {"a chunked body", ipc_head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411},
      {"a JSON body without cmd", ipc_head + "Content-Length: 2\r\n\r\n{}", 400},
      {"a cmd that is no text", ipc_head + "Content-Length: 10\r\n\r\n{\"cmd\":1}\n", 400},
  };
  for (const auto& c : cases) {
    // Each row gets a new connection, so what one bad request leaves behind cannot disturb the
    // next.
    Client client(rig.port());
    client.send(c.bytes);
    auto r = client.read_reply();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
  }
  EXPECT_EQ(counted.inline_runs.load(), 0);
  EXPECT_EQ(rig.ipc(std::string(kCall)).status, 200);
}

TEST(Door, KeepAliveServesPipelinedRequestsInOrder) {
  Counted counted;
  DoorRig rig([&](CommandTable& t) { counted.bind(t); });
  const std::string cookie = rig.sign_in();
  auto call = [&](std::string url) {
    const std::string body = json{{"cmd", "pendra_open_url"}, {"args", {{"url", url}}}}.dump();
    return fmt::format(
        "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\nOrigin: {}\r\nX-Pendra-Ipc: 1\r\n"
        "Content-Length: {}\r\n\r\n{}",
        rig.port(), cookie, rig.origin(), body.size(), body);
  };
  Client client(rig.port());
  // Four requests go out in one write, before any reply is read. HTTP/1.1 replies carry no number,
  // so only their order tells which request they answer.
  client.send(call("one") + call("two") +
              fmt::format("GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n", rig.port(), cookie) +
              call("three"));
  for (std::string expected : {"one", "two"}) {
    auto r = client.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body), json({{"ok", expected}}));
    EXPECT_EQ(r->header("connection"), "keep-alive");
  }
  // The file lies between two calls and must keep its place, although it takes another path
  // through the door.
  auto js = client.read_reply();
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  auto last = client.read_reply();
  ASSERT_TRUE(last);
  EXPECT_EQ(json::parse(last->body), json({{"ok", "three"}}));
  // "Connection: close" is honoured.
  client.send(fmt::format("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\nConnection: close\r\n\r\n",
                          rig.port(), cookie));
  auto closing = client.read_reply();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->header("connection"), "close");
  EXPECT_TRUE(client.at_eof());
}

TEST(Door, EventsArriveInOrderOnEveryStream) {
  DoorRig rig([](CommandTable&) {});
  const std::string cookie = rig.sign_in();
  const std::string request =
      fmt::format("GET /events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n", rig.port(), cookie);
  Client first(rig.port()), second(rig.port());
  first.send(request);
  second.send(request);
  // Both heads are read before anything is emitted, so both streams are open and each can be
  // expected to carry the full sequence.
  for (Client* c : {&first, &second}) {
    const std::string head = c->read_until("\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_EQ(head.find("Access-Control"), std::string::npos);
  }
  auto sink = rig.door().events();
  // Emitted from two other threads, one after the other.
  std::thread([&] {
    // A blank line ends an event, so a raw line break in the data would break the framing. In the
    // JSON text it is written as \n and the data stays on one line.
    for (int i = 0; i < 50; ++i) sink->emit("tarvo-event", json{{"n", i}, {"title", "a\nb"}});
  }).join();
  // The first thread has been joined by now, which fixes the order between the two: this event
  // comes after the fifty.
  std::thread([&] { sink->emit("pendra-deeplink", json("pendra://import?x=1")); }).join();
  for (Client* c : {&first, &second}) {
    for (int i = 0; i < 50; ++i)
      EXPECT_EQ(c->read_until("\n\n"), fmt::format("event: tarvo-event\ndata: {{\"n\":{},\"title\":\"a\\nb\"}}\n\n", i));
    EXPECT_EQ(c->read_until("\n\n"), "event: pendra-deeplink\ndata: \"pendra://import?x=1\"\n\n");
  }
}

TEST(Door, AStreamThatStopsReadingIsDroppedAndTheOthersGoOn) {
  DoorRig rig([](CommandTable&) {});
  const std::string request =
      fmt::format("GET /events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n", rig.port(), rig.sign_in());
  Client stalled(rig.port()), reader(rig.port());
  stalled.send(request);
  reader.send(request);
  stalled.read_until("\r\n\r\n");
  reader.read_until("\r\n\r\n");
  auto sink = rig.door().events();
  // 25 MB in all: more than the socket buffers and the door's queue hold
  // for a stream nobody reads.
  constexpr int kEvents = 400;
  // 65536 bytes times 400 events are 26214400 bytes of padding alone.
  const std::string big(64 * 1024, 'x');
  for (int i = 0; i < kEvents; ++i) {
    sink->emit("tarvo-event", json{{"n", i}, {"pad", big}});
    // Read after each event, so this stream keeps up while the other one falls further behind.
    const std::string got = reader.read_until("\n\n");
    ASSERT_TRUE(got.starts_with(fmt::format("event: tarvo-event\ndata: {{\"n\":{},", i))) << i;
  }
  int delivered = 0;
  for (;;) {
    const std::string got = stalled.read_until("\n\n");
    // What was already under way still arrives. A piece without the closing blank line means that
    // the stream has ended.
    if (!got.ends_with("\n\n")) break;
    ++delivered;
  }
  EXPECT_LT(delivered, kEvents);
  EXPECT_TRUE(stalled.at_eof());
}

TEST(Door, AnotherOriginReadsNothingFromEvents) {
  DoorRig rig([](CommandTable&) {});
  const std::string cookie = rig.sign_in();
  // The same host on another port is another origin, yet cookies do not tell ports apart.
  const std::string other = fmt::format("http://127.0.0.1:{}", rig.port() + 1);
  struct Case {
    std::string what;
    Request request;
  };
  // A page on another port shares our cookies' site, so its EventSource may
  // even carry the cookie; its Origin gives it away.
  const Case cases[] = {
      {"no cookie", {.target = "/events", .origin = other}},
      {"another page with our cookie", {.target = "/events", .cookie = cookie, .origin = other}},
      {"a rebinding name", {.target = "/events", .host = fmt::format("attacker.example:{}", rig.port()),
                            .cookie = cookie}},
      {"no cookie, no origin", {.target = "/events"}},
  };
  for (const auto& c : cases) {
    auto r = rig.fetch(c.request);
    EXPECT_EQ(r.status, 403) << c.what;
    // Without such headers a browser does not let a page of another origin read the reply.
    EXPECT_FALSE(r.any_cors()) << c.what;
    EXPECT_NE(r.header("content-type"), "text/event-stream") << c.what;
  }
}

class FakePackage final : public UiAssetSource {
 public:
  std::optional<UiAsset> find(std::string_view path) override {
    // Noted before the lookup, so paths that are not found are listed too.
    asked.emplace_back(path);
    if (path == "index.html") return UiAsset{"text/html; charset=utf-8", "<p>disk</p>"};
    return std::nullopt;
  }
  std::vector<std::string> asked;
};

TEST(Door, AssetsCarryThePolicyAndNeedTheCookie) {
  auto package = std::make_shared<FakePackage>();
  DoorRig rig([](CommandTable&) {}, package);
  const std::string cookie = rig.sign_in();
  struct Case {
    std::string target;
    int status;
    std::string content_type;
  };
  // Paths under /pendra/ are answered from the package and the others from the built-in page, so
  // app.js is found at the root and missing under /pendra/.
  const Case cases[] = {
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/", 200, "text/html; charset=utf-8"},
      {"/app.js", 200, "text/javascript; charset=utf-8"},
      {"/index.html?v=1", 200, "text/html; charset=utf-8"},
      {"/missing.css", 404, ""},
      {"/pendra/index.html", 200, "text/html; charset=utf-8"},
      {"/pendra/", 200, "text/html; charset=utf-8"},
      {"/pendra/app.js", 404, ""},
      {"/pendra/../index.html", 404, ""},
      {"/pendra/a\\b", 404, ""},
      {"/pendra/C:/x", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = rig.fetch({.target = c.target, .cookie = cookie});
    EXPECT_EQ(r.status, c.status) << c.target;
    // These headers are checked before the status is looked at, so a 404 has to carry them as
    // well.
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.target;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.target;
    EXPECT_FALSE(r.any_cors()) << c.target;
    if (c.status != 200) continue;
    EXPECT_EQ(r.header("content-type"), c.content_type) << c.target;
    const std::string csp = r.header("content-security-policy");
    for (std::string_view directive :
         {"default-src 'self'", "script-src 'self';", "style-src 'self' 'unsafe-inline'",
          "img-src 'self' data:", "font-src 'self' data:", "object-src 'none'", "frame-src 'none'",
          "media-src 'none'", "form-action 'none'", "base-uri 'none'"})
      EXPECT_NE(csp.find(directive), std::string::npos) << c.target << ": " << directive;
    // Scripts come only from files: no inline script or handler runs.
    EXPECT_EQ(csp.find("script-src 'self' 'unsafe-inline'"), std::string::npos) << c.target;
    // The port is chosen at run time, so the policy has to be built with the port the door really
    // listens on.
    EXPECT_NE(csp.find(fmt::format("connect-src 'self' ipc: http://127.0.0.1:{}", rig.port())), std::string::npos);
  }
  // "/pendra/" was asked as index.html, and app.js was asked though it is missing. The paths with
  // "..", a backslash or a drive colon are not in the list: they are refused before the package
  // sees them.
  EXPECT_EQ(package->asked, (std::vector<std::string>{"index.html", "index.html", "app.js"}));
  // The page calls its boot confirmation through the door.
  auto js = rig.fetch({.target = "/app.js", .cookie = cookie});
  EXPECT_NE(js.body.find("invoke(cmd.uiBootOk)"), std::string::npos);
  auto commands_js = rig.fetch({.target = "/commands.js", .cookie = cookie});
  EXPECT_NE(commands_js.body.find("uiBootOk: \"pendra_ui_boot_ok\""), std::string::npos);
  auto ipc_js = rig.fetch({.target = "/ipc.js", .cookie = cookie});
  EXPECT_EQ(ipc_js.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_NE(ipc_js.body.find("X-Pendra-Ipc"), std::string::npos);
  // Without the cookie, or under another name, nothing is served.
  EXPECT_EQ(rig.fetch({.target = "/index.html"}).status, 403);
  EXPECT_EQ(rig.fetch({.target = "/index.html", .host = fmt::format("localhost:{}", rig.port()), .cookie = cookie})
                .status,
            403);
  // The right cookie is not enough: a foreign Origin is refused for plain files too.
  EXPECT_EQ(rig.fetch({.target = "/index.html", .cookie = cookie, .origin = "http://127.0.0.1:1"}).status, 403);
}

TEST(Door, ContentTypesByTheLastDot) {
  // Without a dot the whole name counts as the ending, so "css" is a style sheet and "LICENSE" is
  // unknown. Case matters, and "a." has an empty ending; what is not known becomes
  // application/octet-stream.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.js", "text/javascript; charset=utf-8"}, {"assets/x.css", "text/css; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},         {"a.JS", "application/octet-stream"},
      {"a.htm", "application/octet-stream"},      {"a.", "application/octet-stream"},
      {"LICENSE", "application/octet-stream"},    {"f.woff2", "font/woff2"},
      {"i.jpeg", "image/jpeg"},                   {"m.json", "application/json; charset=utf-8"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(Door, CloseEndsOpenStreamsAndStopsListening) {
  DoorRig rig([](CommandTable&) {});
  const std::string cookie = rig.sign_in();
  Client stream(rig.port());
  stream.send(fmt::format("GET /events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n", rig.port(), cookie));
  // The head has to be read first, so that the stream is open when the door closes.
  stream.read_until("\r\n\r\n");
  const auto port = rig.port();
  rig.door().close();
  EXPECT_TRUE(stream.at_eof());
  // Connecting happens in the constructor, which throws once nobody listens. The braces make this
  // a temporary; with parentheses the statement would declare a variable named port.
  EXPECT_THROW(Client{port}, std::system_error);
}

}  // namespace
