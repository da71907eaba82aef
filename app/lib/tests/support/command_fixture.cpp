/*
 * Builds a real service over a temporary profile store and drives it through the command table
 * from the test's thread. build() wires store, settings, engine, registry and clock into the
 * service and publishes it in `app`, which later calls hand to the table. call() blocks on a
 * promise that the answer's callback fulfils; ok() and refused() turn the unwanted outcome into a
 * test failure. The loopback peers start on demand and keep their files and logs in the `peers`
 * folder.
 */
#include "support/command_fixture.hpp"

#include <fstream>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include <koru_common/base64.hpp>

#include "koru_test/require_peer.hpp"
#include "support/store_fixture.hpp"

namespace pendra_app_test {

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Method and password travel as one unpadded URL-safe Base64 text, made from
// "aes-256-gcm:test-pw". `name` goes into the fragment as it is, so it must need no
// percent-encoding.
std::string ss_link(std::uint16_t port, std::string_view name, std::string_view host) {
  const std::string user = fmt::format("{}:{}", kSsMethod, kSsPassword);
  return fmt::format("ss://{}@{}:{}#{}", koru_common::base64::encode_url_nopad(bytes(user)), host, port,
                     name);
}

void CommandTest::TearDown() {
  if (svc) {
    // The service comes in as a parameter, which the coroutine's frame keeps alive across the
    // wait; a capture would live in the lambda object instead.
    auto stop = [](std::shared_ptr<pendra_service::PendraService> s) -> asio::awaitable<bool> {
      auto stopping = s->rooms().connection.disconnect();
      co_await std::move(stopping);
      co_return true;
    };
    run(stop(svc));
  }
}

void CommandTest::build(std::function<void(tarvo_profile::ProfileStore&)> seed,
                        std::function<void(pendra_service::ServiceInputs&)> adjust) {
  auto store = std::make_shared<tarvo_profile::ProfileStore>(tarvo_profile::ProfileStore::load(
      data.path() / "profiles.json", std::make_shared<tarvo_profile_test::FixedKey>()));
  if (seed) seed(*store);
  pendra_service::ServiceInputs in;
  in.data_dir = data.path();
  mixed_port = koru_test::free_port();
  in.settings.mixed_port = mixed_port;
  in.settings.api_port = 0;
  in.settings.dns_nameserver = "127.0.0.1";
  in.settings.log_level = "warn";
  // Two blanks before the agent and one after it make this setting differ from kSubAgent until
  // something trims it.
  in.settings.sub_ua = fmt::format("  {} ", kSubAgent);
  // This starts the HTTP server, so build() throws when the server cannot start.
  in.settings.test_url = web().url("/status/204");
  in.profiles = std::move(store);
  in.engine = engine;
  in.registry = &registry;
  in.clock = clock_;
  // `adjust` runs last before the service is made, so it can replace each of the inputs set above.
  if (adjust) adjust(in);
  svc = std::make_shared<pendra_service::PendraService>(std::move(in));
  app.data_dir = data.path();
  app.tasks = rt.executor();
  app.service = svc;
}

void CommandTest::set_wall(std::chrono::system_clock::time_point t) { clock_->pin(t); }

koru_common::time::TimeSource::WallClock::time_point CommandTest::PinnedWall::wall_now() const {
  std::lock_guard g(mu_);
  return pinned_.value_or(WallClock::now());
}

void CommandTest::PinnedWall::pin(WallClock::time_point t) {
  std::lock_guard g(mu_);
  pinned_ = t;
}

Answered CommandTest::call(std::string_view name, nlohmann::json args) {
  auto answer = std::make_shared<std::promise<pendra_app::Answer>>();
  auto got = answer->get_future();
  const bool handled =
      table.invoke(app, name, &args, [answer](pendra_app::Answer a) { answer->set_value(std::move(a)); });
  if (!handled) return koru_common::fail(pendra_app::not_found(name));
  if (got.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    ADD_FAILURE() << name << " did not answer";
    // Ending the process keeps the test from tearing down its fixture while the command is still
    // under way.
    std::abort();
  }
  return read(got.get());
}

nlohmann::json CommandTest::ok(std::string_view name, nlohmann::json args) {
  auto a = call(name, args);
  if (!a) {
    ADD_FAILURE() << name << " " << args.dump() << " failed: " << a.error();
    return nullptr;
  }
  return std::move(*a);
}

std::string CommandTest::refused(std::string_view name, nlohmann::json args) {
  auto a = call(name, args);
  if (a) {
    ADD_FAILURE() << name << " " << args.dump() << " answered " << a->dump();
    return "";
  }
  return a.error();
}

tarvo_test::HttpFixture& CommandTest::web() {
  if (!web_) {
    web_ = tarvo_test::start_http_fixture(peers);
    if (!web_) {
      if (koru_test::in_ci()) ADD_FAILURE() << "python3 or the HTTP fixture does not start";
      throw std::runtime_error("the HTTP fixture does not start");
    }
    app.allow_fetch_from.push_back(fmt::format("127.0.0.1:{}", web_->port));
  }
  return *web_;
}

std::string CommandTest::serve_subscription(const std::string& name, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  peers.write(name, koru_common::base64::encode_standard(bytes(text)));
  return web().url("/file/" + name);
}

std::uint16_t CommandTest::start_ss(const std::vector<std::string>& extra) {
  if (::access("/usr/bin/ss-server", X_OK) != 0) return 0;
  std::uint16_t port = 0;
  auto peer = koru_test::start_on_free_port(koru_test::PortUse::Tcp, [&](std::uint16_t p) {
    // The port of the latest attempt stays in `port`, so after a success it is the one the server
    // listens on.
    port = p;
    std::vector<std::string> argv{"/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(p)};
    argv.insert(argv.end(), {"-k", std::string(kSsPassword), "-m", std::string(kSsMethod), "-v"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto started = koru_test::Peer::start(std::move(argv), peers.path() / fmt::format("ss-{}.log", p));
    // A process that runs but does not accept connections counts as a failed attempt.
    if (started && !koru_test::accepting(p)) started.reset();
    return started;
  });
  if (!peer) return 0;
  ss_.push_back(std::move(peer));
  return port;
}

std::string CommandTest::ss_log(std::uint16_t port) const {
  // The name must match the one start_ss() gives the log; a missing file reads as empty text.
  std::ifstream in(peers.path() / fmt::format("ss-{}.log", port));
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace pendra_app_test
