// The service's start from the data folder: what each file gives, what a
// missing or damaged one gives, and the two problems that are logged.

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_test/env_var.hpp>
#include <pendra_service/startup.hpp>
#include <tarvo_profile/profile_key.hpp>
#include <tarvo_profile/store.hpp>
#include <tarvo_runtime/sysproxy.hpp>
#include <tarvo_runtime/traffic.hpp>

#include "support/fake_registry.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace log = koru_common::log;
using pendra_service::load_service_inputs;
using pendra_service::LoadedState;
using pendra_service::StartupOptions;
using pendra_service::UserRule;
using pendra_service_test::slurp;
using pendra_service_test::spill;
using pendra_service_test::TempDir;

// Gives each test an empty data folder and a separate state folder. The member order matters:
// state_home is built from state's path, so state must be declared before it.
class Startup : public ::testing::Test {
 protected:
  koru_common::runtime::Runtime rt{1};
  TempDir dir{"startup"};
  TempDir state{"state"};
  // The protector's key file goes to this test's own folder.
  koru_test::EnvVar state_home{"XDG_STATE_HOME", state.path().string()};

  // Each call is a complete start over the same folder, so a second call shows what the first one
  // left on disk. Without a registry the start has no system-proxy backend.
  LoadedState load(tarvo_runtime::RegistryBackend* registry = nullptr) {
    StartupOptions o;
    o.engine_executor = rt.executor();
    o.registry = registry;
    return load_service_inputs(dir.path(), o);
  }
};

bool is_install_id(const std::string& id) {
  // The length needs its own check: an empty or shorter string of hex digits would pass the
  // character search alone. Upper-case digits do not count.
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(Startup, EmptyFolderGivesEveryDefaultAndAKey) {
  // Created before the start so that it sees the records the start writes.
  log::Capture capture;
  auto s = load();
  EXPECT_TRUE(s.inputs.user_rules.empty());
  EXPECT_FALSE(s.inputs.lan_enabled);
  EXPECT_FALSE(s.inputs.lan_credentials);
  EXPECT_FALSE(s.ai_config);
  EXPECT_EQ(s.inputs.settings, pendra_service::AppSettings{});
  // A missing key is not an error: the start creates one, and profile_key_error stays empty.
  EXPECT_TRUE(std::filesystem::exists(dir / "profile.key"));
  EXPECT_FALSE(s.profile_key_error);
  EXPECT_EQ(s.inputs.profiles->size(), 0u);
  EXPECT_TRUE(s.inputs.conn_history.empty());
  EXPECT_TRUE(is_install_id(s.stats.install_id)) << s.stats.install_id;
  EXPECT_TRUE(s.stats.enabled);
  EXPECT_EQ(s.stats.pings, 0u);
  EXPECT_FALSE(s.stats.last_ping);
  // The time is in UTC with a numeric offset, not a "Z".
  EXPECT_TRUE(s.stats.first_seen.ends_with("+00:00")) << s.stats.first_seen;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "logs"));
  EXPECT_TRUE(s.inputs.engine);
  EXPECT_EQ(capture.count(log::Level::Warn, ""), 0u);
  EXPECT_EQ(capture.count(log::Level::Error, ""), 0u);
}

// The traffic runtime holds the one system-proxy controller, over the
// start's backend; without a backend there is none.
TEST_F(Startup, TheTrafficRuntimeHoldsTheSystemProxyController) {
  tarvo_runtime::testing::FakeRegistry registry;
  // Some other proxy is set before the start, so that restore() below has an earlier value to
  // bring back.
  ASSERT_TRUE(tarvo_runtime::sysproxy::write_settings(registry, "10.9.9.9:3128", "", false));
  auto with = load(&registry);
  ASSERT_TRUE(with.inputs.traffic);
  ASSERT_TRUE(with.inputs.traffic->system_proxy);
  ASSERT_TRUE(with.inputs.traffic->tun);
  // It is this backend's: what it reports and changes is there.
  EXPECT_EQ(*with.inputs.traffic->system_proxy->status(), (tarvo_runtime::SystemProxyStatus{true, false}));
  ASSERT_TRUE(with.inputs.traffic->system_proxy->enable("127.0.0.1:17890"));
  // Read from the registry itself and not through the controller. A failed read counts as false
  // and fails the test.
  EXPECT_TRUE(tarvo_runtime::sysproxy::is_own_proxy(registry).value_or(false));
  ASSERT_TRUE(with.inputs.traffic->system_proxy->restore());
  EXPECT_EQ(tarvo_runtime::sysproxy::read_settings(registry)->server, "10.9.9.9:3128");

  // A second start in the same folder, this time with no backend; the traffic runtime must still
  // exist.
  auto without = load();
  ASSERT_TRUE(without.inputs.traffic);
  EXPECT_FALSE(without.inputs.traffic->system_proxy);
}

// Two kinds of fault are told apart. A row that is too short is dropped alone, and members past
// the third are ignored. A member that is not text, or a row that is not an array, empties the
// whole list: the valid a.com rule before "x" is lost with it.
TEST_F(Startup, UserRulesAreReadWholeOrNotAtAll) {
  struct Case {
    const char* file;
    std::vector<UserRule> want;
  } cases[] = {
      {R"([["DOMAIN","a.com","DIRECT","extra"],["DOMAIN","b.com"]])", {{"DOMAIN", "a.com", "DIRECT"}}},
      {R"([["DOMAIN","a.com",1]])", {}},
      {R"([["DOMAIN","a.com","DIRECT"],"x"])", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    spill(dir / "user_rules.json", c.file);
    EXPECT_EQ(load().inputs.user_rules, c.want) << c.file;
  }
}

// Only the JSON value true turns the flag on. The text "true", a boolean outside the object and
// broken JSON all read as off, without failing the start.
TEST_F(Startup, LanFlagOnlyFromABoolean) {
  struct Case {
    const char* file;
    bool want;
  } cases[] = {
      {R"({"enabled":true})", true},
      {R"({"enabled":"true"})", false},
      {R"({"enabled":false})", false},
      {R"([true])", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    spill(dir / "lan.json", c.file);
    EXPECT_EQ(load().inputs.lan_enabled, c.want) << c.file;
  }
}

TEST_F(Startup, LanCredentialsOnlyFromOurProtectedObject) {
  // Made after the fixture has set XDG_STATE_HOME, so it works with the key file that the start
  // itself will use.
  const auto protector = tarvo_profile::SecretProtector::for_current_user();
  // Encrypts the text as the stored file holds it. The result goes into a std::string because
  // spill writes text; the bytes may include zeros, so both iterators are used and not a C string.
  auto seal = [&](std::string_view text) {
    auto blob = protector.protect({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return std::string(blob->begin(), blob->end());
  };
  {
    spill(dir / "lan_auth.bin", seal(R"({"user":"u1","pass":"p1"})"));
    const auto creds = load().inputs.lan_credentials;
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->username, "u1");
    EXPECT_EQ(creds->password, "p1");
  }
  log::Capture capture;
  // Plain JSON (not protected), another key's blob, a missing password.
  const tarvo_profile::SecretProtector other(state / "other.key", ::getuid());
  auto foreign = *other.protect(std::vector<std::uint8_t>{'{', '}'});
  for (const std::string& bytes : {std::string(R"({"user":"u1","pass":"p1"})"),
                                   std::string(foreign.begin(), foreign.end()), seal(R"({"user":"u1"})")}) {
    spill(dir / "lan_auth.bin", bytes);
    EXPECT_FALSE(load().inputs.lan_credentials);
  }
  // The capture spans all three refused files: unusable credentials are treated as absent, without
  // a warning.
  EXPECT_EQ(capture.count(log::Level::Warn, ""), 0u);
}

TEST_F(Startup, DamagedSettingsGiveTheDefaultsAndStay) {
  // One bad member rejects the whole file: the valid log_level "debug" is not taken either, and
  // the result equals the defaults.
  spill(dir / "app_settings.json", R"({"mixed_port":"not a port","log_level":"debug"})");
  EXPECT_EQ(load().inputs.settings, pendra_service::AppSettings{});
  // The start must not write the defaults over the damaged file, which would lose what the user
  // had in it.
  EXPECT_EQ(slurp(dir / "app_settings.json"), R"({"mixed_port":"not a port","log_level":"debug"})");
  // A file with a single member is valid; members may be missing, but not of the wrong type.
  spill(dir / "app_settings.json", R"({"mixed_port":18000})");
  EXPECT_EQ(load().inputs.settings.mixed_port, 18000);
}

TEST_F(Startup, FirstProfileBecomesActive) {
  {
    // The key is opened in the same folder and with the same protector as the start uses, so the
    // start can read the store written here. The block closes this store before the start loads
    // the file.
    const auto key =
        tarvo_profile::open_profile_key(dir.path(), tarvo_profile::SecretProtector::for_current_user());
    auto store = tarvo_profile::ProfileStore::load(dir / "profiles.json", key.provider);
    // The profile with the later time goes in first, so picking by insertion order would give
    // "later" and fail the test.
    ASSERT_TRUE(store.insert(tarvo_profile_test::make_profile("later", "2024-05-02T10:00:00Z")));
    ASSERT_TRUE(store.insert(tarvo_profile_test::make_profile("first", "2024-05-01T10:00:00Z")));
    // Inserting does not activate anything; the choice below is made by the start.
    ASSERT_FALSE(store.active_profile_id());
  }
  auto s = load();
  EXPECT_EQ(s.inputs.profiles->active_profile_id(), std::optional<std::string>("first"));
  // Kept: the next start finds it active.
  EXPECT_EQ(load().inputs.profiles->active_profile_id(), std::optional<std::string>("first"));
}

TEST_F(Startup, DamagedStatsAreLoggedOnceAndLeftOnDisk) {
  // Valid JSON with a well-formed id, damaged only in that the other members are missing.
  const std::string damaged = R"({"install_id":"0123456789abcdef"})";
  spill(dir / "stats.json", damaged);
  log::Capture capture;
  auto s = load();
  EXPECT_EQ(capture.count(log::Level::Warn, "STATS: stats.json 损坏，将重新生成 install_id"), 1u);
  const auto records = capture.records();
  const auto it = std::find_if(records.begin(), records.end(),
                               [](const log::Record& r) { return r.message.starts_with("STATS:"); });
  // Stops the test before the iterator is dereferenced if no such record was found.
  ASSERT_NE(it, records.end());
  EXPECT_EQ(it->target, "pendra_lib::service");
  ASSERT_TRUE(it->field("path"));
  EXPECT_EQ(*it->field("path"), (dir / "stats.json").string());
  EXPECT_TRUE(it->field("error"));
  // The id is not salvaged from the damaged file; a new one is generated.
  EXPECT_NE(s.stats.install_id, "0123456789abcdef");
  EXPECT_TRUE(is_install_id(s.stats.install_id));
  // The new stats live in memory only: the start itself does not write them over the damaged file.
  EXPECT_EQ(slurp(dir / "stats.json"), damaged);

  // A valid file is taken unchanged.
  spill(
      dir / "stats.json",
      R"({"install_id":"00000000000000aa","enabled":false,"first_seen":"2024-05-01T00:00:00+00:00","last_ping":null,"pings":3})");
  // Drops the warning from the first start, so the count below covers the second one alone.
  capture.clear();
  s = load();
  EXPECT_EQ(s.stats.install_id, "00000000000000aa");
  EXPECT_FALSE(s.stats.enabled);
  EXPECT_EQ(s.stats.pings, 3u);
  EXPECT_EQ(capture.count(log::Level::Warn, ""), 0u);
}

TEST_F(Startup, UnusableProfileKeyIsLoggedAndTheStoreStaysPlain) {
  // The file exists but does not hold a usable key. Unlike a missing file, it is not answered with
  // a new key.
  spill(dir / "profile.key", "short");
  log::Capture capture;
  auto s = load();
  // The start still returns its inputs; the error is handed to the caller beside them as well as
  // logged.
  ASSERT_TRUE(s.profile_key_error);
  EXPECT_EQ(
      capture.count(log::Level::Error, "profile encryption unavailable; falling back to PLAINTEXT storage"),
      1u);
  EXPECT_EQ(slurp(dir / "profile.key"), "short");
}

TEST_F(Startup, UnwritableDataFolderIsLoggedAndTheStartGoesOn) {
  // A regular file stands where a parent folder is needed, so creating the data folder fails
  // whatever rights the test runs with. Removing permissions would not stop root.
  spill(dir / "blocker", "x");
  StartupOptions o;
  o.engine_executor = rt.executor();
  log::Capture capture;
  // Called directly because load() is bound to the fixture's own folder.
  auto s = load_service_inputs(dir / "blocker" / "data", o);
  EXPECT_EQ(capture.count(log::Level::Warn, "create data dir failed"), 1u);
  EXPECT_EQ(s.inputs.settings, pendra_service::AppSettings{});
  // There is a profile store to work with even though nothing can be saved in that folder.
  EXPECT_TRUE(s.inputs.profiles);
}

}  // namespace
