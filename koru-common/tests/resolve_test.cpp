// Host resolution: IP literals, the resolver hook and its re-entrancy guard,
// the address-family policy, the task-local markers and the allowed
// directories of SAFE_PATHS.

#include <cstdlib>
#include <filesystem>
#include <map>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "koru_common/log.hpp"
#include "koru_common/safe_path.hpp"
#include "koru_common/socket_protect.hpp"
#include "socket_test_util.hpp"

using namespace koru_common;
using namespace koru_common::socket_protect;
using namespace socket_test;
using namespace std::chrono_literals;

namespace {

IpAddr ip(const char* text) { return asio::ip::make_address(text); }

std::vector<std::string> texts(const std::vector<SocketAddr>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

// A resolver hook with a fixed answer table and a hosts table, recording
// every full lookup and the dial context it ran under.
class TableHook : public HostResolver {
 public:
  std::map<std::string, std::vector<IpAddr>> answers;
  std::map<std::string, std::vector<IpAddr>> hosts;
  std::vector<std::string> lookups;
  std::vector<std::string> hosts_lookups;
  std::vector<DialContext> contexts;
  std::vector<bool> marker_seen;
  // Runs inside the lookup of a name, before it answers.
  std::map<std::string, std::function<asio::awaitable<void>()>> during;

  // Goes through lookup, so it is recorded there too. The table entry must hold at least one
  // address, because front() is taken without a check.
  asio::awaitable<IoResult<IpAddr>> lookup_first(std::string host) override {
    IoResult<std::vector<IpAddr>> all = co_await lookup(std::move(host));
    if (!all) co_return fail(std::move(all.error()));
    co_return all->front();
  }

  // The call is recorded before the name's during step runs, so lookups shows the order in which
  // lookups began, not the order in which they ended. The answer is read after that step.
  asio::awaitable<IoResult<std::vector<IpAddr>>> lookup(std::string host) override {
    lookups.push_back(host);
    contexts.push_back(co_await current_dial_context());
    marker_seen.push_back(co_await in_resolver_lookup());
    if (auto it = during.find(host); it != during.end()) co_await it->second();
    auto it = answers.find(host);
    if (it == answers.end()) co_return fail(IoError(IoErrorKind::NotFound, "table: unknown " + host));
    co_return it->second;
  }

  // A miss is recorded as well as a hit, so the tests can see that the hosts table was asked even
  // when it had nothing.
  std::optional<std::vector<IpAddr>> lookup_hosts(std::string_view host) override {
    hosts_lookups.emplace_back(host);
    auto it = hosts.find(std::string(host));
    if (it == hosts.end()) return std::nullopt;
    return it->second;
  }
};

// SetUp only creates the hook; a test installs it when it wants it active. TearDown removes the
// installed one, which is not tied to this fixture's io and would otherwise answer in the next
// test.
struct HookFixture : ::testing::Test {
  void SetUp() override { hook = std::make_shared<TableHook>(); }
  void TearDown() override { clear_host_resolver(); }
  asio::io_context io;
  std::shared_ptr<TableHook> hook;
};

// A gate that one task opens and others wait at, so that a test orders its
// tasks' steps by events instead of by sleeping. A wait ends on its own
// after five seconds; the test's checks then fail.
class Gate {
 public:
  // The timer starts here, so the five seconds count from the gate's construction and not from the
  // first wait.
  explicit Gate(asio::io_context& io) : timer_(io, 5s) {}
  void open() {
    // The flag and the cancel serve different waiters: cancel wakes those already waiting, while
    // the flag lets a later wait return at once. Without the flag, a task arriving after open
    // would sit until the timer expired.
    open_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait() {
    if (open_) co_return;
    asio::error_code ec;
    // cancel completes the wait with an error, which redirect_error puts in ec instead of
    // throwing. Opening and expiry both simply resume the waiter.
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  bool open_ = false;
  asio::steady_timer timer_;
};

// Lets the other tasks on the executor run before going on.
asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

DialContext with_policy(IpVersion v) {
  DialContext c;
  c.ip_version = v;
  return c;
}

}  // namespace

// Three of the four policies exclude the literal's own family, yet it is returned: the policy
// filter is not applied to literals. Brackets are accepted around either family and put back in
// the output only for IPv6.
TEST_F(HookFixture, IpLiteralsAreAnsweredAtOnceWhateverThePolicy) {
  install_host_resolver(hook);
  struct Case {
    const char* host;
    std::uint16_t port;
    IpVersion policy;
    const char* expected;
  } cases[] = {
      {"203.0.113.7", 443, IpVersion::Ipv6, "203.0.113.7:443"},
      {"[2001:db8::1]", 80, IpVersion::Ipv4, "[2001:db8::1]:80"},
      {"2001:db8::1", 80, IpVersion::Dual, "[2001:db8::1]:80"},
      {"[192.0.2.1]", 53, IpVersion::Ipv6, "192.0.2.1:53"},
  };
  for (const Case& c : cases) {
    auto r = run(io, with_dial_context(with_policy(c.policy), resolve(c.host, c.port)));
    ASSERT_TRUE(r && *r) << c.host;
    EXPECT_EQ(texts(**r), std::vector<std::string>{c.expected}) << c.host;
  }
  EXPECT_TRUE(hook->lookups.empty());
  EXPECT_TRUE(hook->hosts_lookups.empty());
}

TEST(ResolveCandidates, FiltersAndOrdersByPolicy) {
  // The families alternate so that order can be checked: the prefer policies move one family to
  // the front but keep the order within each, while Dual leaves the list as it came.
  const std::vector<SocketAddr> mixed{
      {ip("2001:db8::1"), 1}, {ip("192.0.2.1"), 1}, {ip("2001:db8::2"), 1}, {ip("192.0.2.2"), 1}};
  struct Case {
    IpVersion policy;
    std::vector<SocketAddr> input;
    std::vector<std::string> expected;  // empty: an error
  } cases[] = {
      {IpVersion::Dual, mixed, {"[2001:db8::1]:1", "192.0.2.1:1", "[2001:db8::2]:1", "192.0.2.2:1"}},
      {IpVersion::Ipv4Prefer, mixed, {"192.0.2.1:1", "192.0.2.2:1", "[2001:db8::1]:1", "[2001:db8::2]:1"}},
      {IpVersion::Ipv6Prefer, mixed, {"[2001:db8::1]:1", "[2001:db8::2]:1", "192.0.2.1:1", "192.0.2.2:1"}},
      {IpVersion::Ipv4, mixed, {"192.0.2.1:1", "192.0.2.2:1"}},
      {IpVersion::Ipv6, mixed, {"[2001:db8::1]:1", "[2001:db8::2]:1"}},
      {IpVersion::Ipv4, {{ip("::ffff:192.0.2.1"), 1}, {ip("2001:db8::1"), 1}}, {"[::ffff:192.0.2.1]:1"}},
      {IpVersion::Ipv6, {{ip("::ffff:192.0.2.1"), 1}}, {}},
      {IpVersion::Ipv4Prefer, {}, {}},
  };
  for (const Case& c : cases) {
    auto r = resolve_candidates(c.input, c.policy);
    // An empty expectation stands for an error. A mapped address counts as IPv4, so Ipv6 alone
    // finds nothing in it, while Ipv4 keeps it in its mapped form.
    if (c.expected.empty()) {
      ASSERT_FALSE(r) << to_string(c.policy);
      EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
      EXPECT_EQ(r.error().message(),
                fmt::format("ip-version {}: no matching address family", to_string(c.policy)));
    } else {
      ASSERT_TRUE(r) << to_string(c.policy);
      EXPECT_EQ(texts(*r), c.expected) << to_string(c.policy);
    }
  }
  // Dual does no filtering, so an empty list passes through as success. The Ipv4Prefer case above
  // turns the same empty input into an error.
  auto empty_dual = resolve_candidates({}, IpVersion::Dual);
  ASSERT_TRUE(empty_dual);
  EXPECT_TRUE(empty_dual->empty());
}

TEST_F(HookFixture, WithoutAHookThePlatformAnswersAndWithOneItDoesNot) {
  // SetUp has created a hook but nothing has installed it yet, so this call goes to the platform.
  auto platform = run(io, resolve("localhost", 8080));
  ASSERT_TRUE(platform && *platform) << (platform ? platform->error().message() : "");
  bool has_loopback = false;
  // One match is enough, since localhost may come back with an IPv4 address, an IPv6 address or
  // both.
  for (const auto& a : **platform) has_loopback |= a.ip.is_loopback() && a.port == 8080;
  EXPECT_TRUE(has_loopback);

  // Not a loopback address, so this answer cannot be mistaken for the platform's.
  hook->answers["localhost"] = {ip("192.0.2.9")};
  install_host_resolver(hook);
  auto hooked = run(io, resolve("localhost", 8080));
  ASSERT_TRUE(hooked && *hooked);
  EXPECT_EQ(texts(**hooked), std::vector<std::string>{"192.0.2.9:8080"});
}

TEST_F(HookFixture, HookAnswersAndErrors) {
  // A known name with no addresses differs from an unknown one: the hook reports success here, and
  // resolve itself has to turn the empty list into an error.
  hook->answers["example.org"] = {};
  hook->answers["v4only.test"] = {ip("192.0.2.1")};
  install_host_resolver(hook);

  auto empty = run(io, resolve("example.org", 8443));
  ASSERT_TRUE(empty && !*empty);
  EXPECT_EQ(empty->error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(empty->error().message(), "resolve: no address for example.org:8443");

  auto unknown = run(io, resolve("nowhere.test", 1));
  ASSERT_TRUE(unknown && !*unknown);
  EXPECT_EQ(unknown->error(), IoError(IoErrorKind::NotFound, "table: unknown nowhere.test"))
      << "passed unchanged";

  // The hook succeeds with an IPv4 address and the Ipv6 policy then removes it. The message is the
  // policy's own text with the host name put in front.
  auto filtered = run(io, with_dial_context(with_policy(IpVersion::Ipv6), resolve("v4only.test", 443)));
  ASSERT_TRUE(filtered && !*filtered);
  EXPECT_EQ(filtered->error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(filtered->error().message(), "resolve v4only.test: ip-version ipv6: no matching address family");
}

TEST_F(HookFixture, TheHookRunsWithTheGlobalContextAndTheCallersPolicyAppliesAfter) {
  hook->answers["node.test"] = {ip("192.0.2.1"), ip("2001:db8::1")};
  install_host_resolver(hook);
  // Every field set here differs from the default, so one that leaked into the lookup would break
  // the comparison with DialContext{} below.
  DialContext node;
  node.ip_version = IpVersion::Ipv6Prefer;
  node.interface_name = std::make_shared<const std::string>("wan0");
  node.routing_mark = 7;
  node.tfo = true;
  auto r = run(io, with_dial_context(node, resolve("node.test", 443)));
  ASSERT_TRUE(r && *r);
  // The hook answered IPv4 first; the swapped order shows that the caller's Ipv6Prefer was applied
  // to the answer after the lookup.
  EXPECT_EQ(texts(**r), (std::vector<std::string>{"[2001:db8::1]:443", "192.0.2.1:443"}));
  ASSERT_EQ(hook->contexts.size(), 1u);
  EXPECT_EQ(hook->contexts[0], DialContext{}) << "no node's interface, mark or policy inside the hook";
  EXPECT_TRUE(hook->marker_seen[0]);
}

TEST_F(HookFixture, OnlyAResolveNestedInTheHooksLookupTakesTheReentrantPath) {
  // One thread, two resolves at once: "dns.upstream" whose lookup resolves
  // the proxy servers it dials through (nested), and an unrelated
  // "plain.test" started while that lookup is in flight. The nested resolves
  // run while "plain.test" is in its own lookup, which ends after them.
  log::set_level(log::Level::Debug);
  log::Capture capture;
  hook->answers["dns.upstream"] = {ip("192.0.2.53")};
  hook->answers["plain.test"] = {ip("192.0.2.80")};
  hook->answers["spawned.test"] = {ip("192.0.2.81")};
  hook->answers["localhost"] = {ip("192.0.2.99")};  // must not be used by the nested call
  hook->hosts["proxy.in-hosts"] = {ip("198.51.100.7")};
  std::optional<IoResult<std::vector<SocketAddr>>> nested_hosts, nested_system, spawned;
  // The gates fix the order: the upstream lookup starts, then plain.test enters its own, then the
  // nested resolves run, then plain.test may finish. A guard shared by the whole thread instead of
  // kept per task would misjudge plain.test here.
  Gate upstream_in_lookup(io), plain_in_lookup(io), nested_done(io);
  hook->during["dns.upstream"] = [&]() -> asio::awaitable<void> {
    upstream_in_lookup.open();
    // Holds the nested resolves back until the other lookup is in flight, so that the two really
    // overlap.
    co_await plain_in_lookup.wait();
    IoResult<std::vector<SocketAddr>> a = co_await resolve("proxy.in-hosts", 1080);
    nested_hosts.emplace(std::move(a));
    // This name is missing from the hosts table but present in answers, so the result tells the
    // platform's loopback address from the hook's 192.0.2.99.
    IoResult<std::vector<SocketAddr>> b = co_await resolve("localhost", 1081);
    nested_system.emplace(std::move(b));
    // A task spawned from inside the lookup inherits nothing.
    task::spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      // Runs as a task of its own, so it must go to the hook in the normal way although its parent
      // is inside a lookup.
      IoResult<std::vector<SocketAddr>> c = co_await resolve("spawned.test", 1);
      spawned.emplace(std::move(c));
    });
    nested_done.open();
  };
  hook->during["plain.test"] = [&]() -> asio::awaitable<void> {
    plain_in_lookup.open();
    co_await nested_done.wait();
  };
  install_host_resolver(hook);

  std::optional<IoResult<std::vector<SocketAddr>>> outer, plain;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        IoResult<std::vector<SocketAddr>> r = co_await resolve("dns.upstream", 53);
        outer.emplace(std::move(r));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // plain.test starts only once the upstream lookup has begun, which also fixes the order of
        // the lookups list checked below.
        co_await upstream_in_lookup.wait();
        IoResult<std::vector<SocketAddr>> r = co_await resolve("plain.test", 443);
        plain.emplace(std::move(r));
      },
      asio::detached);
  // The limit is longer than the gates' five seconds, so a gate that is never opened expires first
  // and the checks below report the failure instead of the test hanging.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!(outer && plain && spawned) && std::chrono::steady_clock::now() < until) io.run_one_for(50ms);

  ASSERT_TRUE(outer && *outer);
  EXPECT_EQ(texts(**outer), std::vector<std::string>{"192.0.2.53:53"});
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ(texts(**plain), std::vector<std::string>{"192.0.2.80:443"})
      << "the concurrent resolve used the hook";
  ASSERT_TRUE(nested_hosts && *nested_hosts);
  EXPECT_EQ(texts(**nested_hosts), std::vector<std::string>{"198.51.100.7:1080"}) << "from the hosts table";
  ASSERT_TRUE(nested_system && *nested_system);
  for (const auto& a : **nested_system)
    EXPECT_TRUE(a.ip.is_loopback()) << "the platform answered, not the hook";
  ASSERT_TRUE(spawned && *spawned);
  EXPECT_EQ(texts(**spawned), std::vector<std::string>{"192.0.2.81:1"});

  EXPECT_EQ(hook->lookups, (std::vector<std::string>{"dns.upstream", "plain.test", "spawned.test"}))
      << "the nested resolves never called lookup";
  // Both nested names were looked up in the hosts table, the hit and the miss. The three resolves
  // outside the nesting did not ask it.
  EXPECT_EQ(hook->hosts_lookups, (std::vector<std::string>{"proxy.in-hosts", "localhost"}));
  const std::string kLine =
      "resolve: re-entrant host-resolver call (a DNS upstream dials through a proxy) — using the system "
      "resolver "
      "for this hop to avoid a lookup cycle";
  std::vector<std::string> reentrant_hosts;
  for (const auto& rec : capture.records()) {
    if (rec.message == kLine) {
      EXPECT_EQ(rec.level, log::Level::Debug);
      EXPECT_EQ(rec.target, "koru_common::socket_protect");
      // A record without the field adds an empty string, so the comparison below fails instead of
      // a null pointer being read.
      reentrant_hosts.push_back(rec.field("host") ? *rec.field("host") : "");
    }
  }
  EXPECT_EQ(reentrant_hosts, std::vector<std::string>{"localhost"})
      << "one line, only for the hosts-table miss";
}

TEST_F(HookFixture, ClearingTheHookLetsARunningLookupFinish) {
  hook->answers["slow.test"] = {ip("192.0.2.5")};
  hook->answers["localhost"] = {ip("192.0.2.6")};
  // The hook is cleared while its own lookup is suspended, and the lookup then goes through the
  // executor once more before it reads the answer table. The running resolve must hold a reference
  // for that table to exist still.
  hook->during["slow.test"] = []() -> asio::awaitable<void> {
    co_await yield_once();
    clear_host_resolver();
    co_await yield_once();
  };
  install_host_resolver(hook);
  // The weak pointer observes the hook's lifetime without extending it, which the expiry check
  // after the run depends on.
  std::weak_ptr<TableHook> weak = hook;
  hook.reset();  // the installed hook holds the only reference
  auto r = run(io, resolve("slow.test", 1));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(texts(**r), std::vector<std::string>{"192.0.2.5:1"});
  EXPECT_TRUE(weak.expired()) << "released once the lookup was done with it";
  // localhost had an entry in the hook's table, so a loopback answer shows that the hook is no
  // longer asked.
  auto after = run(io, resolve("localhost", 1));
  ASSERT_TRUE(after && *after);
  for (const auto& a : **after) EXPECT_TRUE(a.ip.is_loopback()) << "the platform resolver again";
}

TEST(TaskMarkers, DnsProxyDialMarkerIsVisibleOnlyInsideItsScope) {
  asio::io_context io;
  // Each flag starts at the opposite of its expected value, so a coroutine that never ran cannot
  // pass for a correct result.
  bool inside = false, outside = true, in_spawned = true;
  bool spawned_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        inside = co_await with_dns_proxy_dial([&]() -> asio::awaitable<bool> {
          // Spawned inside the scope but run as a separate task: the marker follows the awaiting
          // chain and is not handed to new tasks.
          task::spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
            in_spawned = co_await in_dns_proxy_dial();
            spawned_done = true;
          });
          co_return co_await in_dns_proxy_dial();
        }());
        outside = co_await in_dns_proxy_dial();
      },
      asio::detached);
  io.run_for(1s);
  EXPECT_TRUE(inside);
  EXPECT_FALSE(outside);
  ASSERT_TRUE(spawned_done);
  EXPECT_FALSE(in_spawned);
}

// The default is checked in three ways: from inside a coroutine, through the global context, and
// through the overload that takes an executor.
TEST(TaskMarkers, DialContextOutsideAnyScopeIsTheDefault) {
  asio::io_context io;
  auto ctx = run(io, current_dial_context());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(*ctx, DialContext{});
  EXPECT_EQ(global_dial_context(), DialContext{});
  EXPECT_EQ(current_dial_context(io.get_executor()), DialContext{});
}

// ---- Allowed directories -----------------------------------------------------

TEST(SafePaths, AllowedDirsFromTheVariable) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / fmt::format("koru-safe-{}", ::getpid());
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");
  // The temporary directory may itself be reached through a link, so the expected paths are built
  // from the resolved root.
  const fs::path canon_root = fs::canonical(root);

  // Of the five entries, the relative one and the two blank ones are dropped. In the first, ".."
  // cancels "sub", which does not exist, and "link" resolves to "real", giving real/data.
  const std::string value =
      fmt::format("{}/link/sub/../data:relative/dir:   : :{}/missing/x", root.string(), root.string());
  auto dirs = safe_path::parse_allowed_dirs(value);
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], canon_root / "real" / "data") << "links resolved, the missing tail appended";
  EXPECT_EQ(dirs[1], canon_root / "missing" / "x");
  EXPECT_TRUE(safe_path::parse_allowed_dirs("").empty());
  EXPECT_TRUE(safe_path::parse_allowed_dirs("\xff/bad:rel").empty())
      << "non-UTF-8 and relative entries skipped";

  ::setenv("SAFE_PATHS", (root / "real").c_str(), 1);
  // This has to be the first call in the process, because the list is computed once: an earlier
  // call would have fixed it before SAFE_PATHS was set here.
  const auto& from_env = safe_path::allowed_dirs();
  ::setenv("SAFE_PATHS", "/elsewhere", 1);
  EXPECT_EQ(from_env, std::vector<fs::path>{canon_root / "real"});
  // Equal addresses show that the same stored list is returned, so references kept by callers go
  // on seeing the original directories after the variable changes.
  EXPECT_EQ(&safe_path::allowed_dirs(), &from_env) << "computed once";
  EXPECT_EQ(safe_path::allowed_dirs(), std::vector<fs::path>{canon_root / "real"});
  fs::remove_all(root);
}

TEST(SafePaths, NormalisationHelpers) {
  namespace fs = std::filesystem;
  auto abs = safe_path::absolute_normalized("a/./b/../c");
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, fs::current_path() / "a" / "c");
  // Path comparison goes by element, and a trailing slash counts as one, so this also checks that
  // the slash is removed.
  EXPECT_EQ(*safe_path::absolute_normalized("/x/y/../z/"), fs::path("/x/z"));
  // Nothing exists at this path, so it comes back as given: still relative, not joined to the
  // current directory.
  EXPECT_EQ(safe_path::canonicalize_existing("relative/none"), fs::path("relative/none"));
}
