// System proxy control: one table of (settings before, operations) ->
// (settings after, marker), run on the registry in memory and on GNOME's real
// proxy settings in a session bus of its own; then the faults on the fake.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <tarvo_profile/secret_protector.hpp>

#include "koru_test/env_var.hpp"
#include "koru_test/peer_process.hpp"
#include "koru_test/require_peer.hpp"
#include "support/fake_registry.hpp"
#include "sysproxy/desktop_registry.hpp"
#include "tarvo_runtime/sysproxy.hpp"

namespace stdfs = std::filesystem;
using namespace tarvo_runtime;
using tarvo_runtime::testing::FakeRegistry;

namespace {

constexpr std::string_view kAddress = "127.0.0.1:17890";
constexpr std::string_view kOurs = "http=127.0.0.1:17890;https=127.0.0.1:17890";
const std::string kDefault(sysproxy::kDefaultBypass);

// Internet Settings values; absent members are not there.
struct Values {
  std::optional<std::uint32_t> enable;
  std::optional<std::string> server, bypass, pac;
};

// NewProcess: the run ends without a restore (killed), the next one starts.
enum class Op { Enable, Restore, NewProcess, UserSets, WritePerProtocol };
struct Step {
  Op op;
  Values values{};  // UserSets
  std::string server{};  // WritePerProtocol
};

struct Row {
  const char* name;
  Values before;
  std::optional<std::string> marker_before;
  std::vector<Step> steps;
  Values after;  // `enable` compares the flag as read
  std::optional<std::string> marker_after;
  bool own_after;
};

const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
      {"enable without a proxy", {}, {}, {{Op::Enable}}, {1, std::string(kOurs), kDefault, {}}, "1", true},
      {"restore gives the user's own server back unsplit",
       {0, "proxy.example:8080", "<local>", {}}, {}, {{Op::Enable}, {Op::Restore}},
       {0, "proxy.example:8080", "<local>", {}}, {}, false},
      {"restore of a user enabled proxy with no bypass list",
       {1, "corp.example:8080", {}, {}}, {}, {{Op::Enable}, {Op::Restore}},
       {1, "corp.example:8080", kDefault, {}}, {}, false},
      {"bypass entries of every form come back as they were",
       {0, "proxy.example:8080", "10.*;10.1.*;10.1.2.*;10.1.2.3;1.2.3.4.*;010.*;10.1.0.0/8;*.lan;<local>", {}}, {},
       {{Op::Enable}, {Op::Restore}},
       {0, "proxy.example:8080", "10.*;10.1.*;10.1.2.*;10.1.2.3;1.2.3.4.*;010.*;10.1.0.0/8;*.lan;<local>", {}}, {},
       false},
      {"restore without a user server removes ours",
       {0, {}, {}, {}}, {}, {{Op::Enable}, {Op::Restore}}, {0, {}, {}, {}}, {}, false},
      {"restore leaves the proxy that the user set meanwhile",
       {}, {}, {{Op::Enable}, {Op::UserSets, {1, "other.example:3128", "*.lan", {}}}, {Op::Restore}},
       {1, "other.example:3128", "*.lan", {}}, {}, false},
      {"a fresh process switches a loopback proxy off, marker present",
       {1, "127.0.0.1:9999", "<local>", {}}, "1", {{Op::NewProcess}, {Op::Restore}}, {0, {}, {}, {}}, {}, false},
      {"a fresh process switches a loopback proxy off, no marker",
       {1, "http=127.0.0.1:9999;https=127.0.0.1:9999", "<local>", {}}, {}, {{Op::NewProcess}, {Op::Restore}},
       {0, {}, {}, {}}, {}, false},
      {"a fresh process leaves a switched-off loopback server",
       {0, "127.0.0.1:7890", "<local>", {}}, "1", {{Op::NewProcess}, {Op::Restore}},
       {0, "127.0.0.1:7890", "<local>", {}}, {}, false},
      {"a per-protocol list is written unchanged though split",
       {}, {}, {{Op::WritePerProtocol, {}, "http=a.example:1;https=b.example:2"}},
       {1, "http=a.example:1;https=b.example:2", kDefault, {}}, {}, false},
      {"a marker of 0 still counts", {1, std::string(kOurs), {}, {}}, "0", {}, {1, std::string(kOurs), {}, {}}, "0",
       true},
      {"our kind of proxy without the marker is not ours", {1, "127.0.0.1:7890", {}, {}}, {}, {},
       {1, "127.0.0.1:7890", {}, {}}, {}, false},
      {"an auto-configuration address stays while ours is on",
       {{}, {}, {}, "http://pac.example/proxy.pac"}, {}, {{Op::Enable}},
       {1, std::string(kOurs), kDefault, "http://pac.example/proxy.pac"}, "1", true},
      {"an auto-configuration address is there again after restore",
       {{}, {}, {}, "http://pac.example/proxy.pac"}, {}, {{Op::Enable}, {Op::Restore}},
       {0, {}, {}, "http://pac.example/proxy.pac"}, {}, false},
      {"a run killed while ours was on: the next one puts the user's proxy back",
       {1, "corp-proxy.example:3128", "<local>", {}}, {}, {{Op::Enable}, {Op::NewProcess}, {Op::Restore}},
       {1, "corp-proxy.example:3128", "<local>", {}}, {}, false},
      {"the run after a killed one never takes ours for the user's",
       {1, "corp-proxy.example:3128", "<local>", {}}, {},
       {{Op::Enable}, {Op::NewProcess}, {Op::Enable}, {Op::Restore}},
       {1, "corp-proxy.example:3128", "<local>", {}}, {}, false},
      {"nor does a second enable of the same run",
       {0, "proxy.example:8080", "<local>", {}}, {}, {{Op::Enable}, {Op::Enable}, {Op::Restore}},
       {0, "proxy.example:8080", "<local>", {}}, {}, false},
      {"a run killed while ours displaced an auto-configuration",
       {{}, {}, {}, "http://pac.example/proxy.pac"}, {}, {{Op::Enable}, {Op::NewProcess}, {Op::Restore}},
       {0, {}, {}, "http://pac.example/proxy.pac"}, {}, false},
      {"ours left with its marker and nothing saved is switched off by the next enable's restore",
       {1, "127.0.0.1:9999", "<local>", {}}, "1", {{Op::Enable}, {Op::Restore}}, {0, {}, {}, {}}, {}, false},
  };
  return rows;
}

std::optional<std::string> text_value(RegistryKey& key, std::string_view name) {
  auto v = key.get(name);
  if (!v) return std::nullopt;
  return v->as_text();
}

void put(RegistryKey& key, std::string_view name, const std::optional<std::string>& text) {
  if (text) {
    ASSERT_TRUE(key.set(name, RegValue::text(*text)));
  }
}

void write_values(RegistryBackend& registry, const Values& v) {
  auto key = registry.create_key(kInternetSettingsKey);
  ASSERT_TRUE(key) << key.error();
  put(**key, "AutoConfigURL", v.pac);
  if (v.enable) {
    ASSERT_TRUE((*key)->set("ProxyEnable", RegValue::dword(*v.enable)));
  }
  put(**key, "ProxyServer", v.server);
  put(**key, "ProxyOverride", v.bypass);
  registry.refresh();
}

// Runs every row on a backend that `fresh` makes from a clean slate; a new
// process sees the same settings through `reopen(old)`.
template <class Fresh, class Reopen>
void run_table(Fresh&& fresh, Reopen&& reopen) {
  for (const auto& row : table()) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<RegistryBackend> registry = fresh();
    write_values(*registry, row.before);
    if (row.marker_before) {
      auto marker = registry->create_key(kMarkerKey);
      ASSERT_TRUE(marker) << marker.error();
      ASSERT_TRUE((*marker)->set("ProxyManaged", RegValue::text(*row.marker_before)));
    }
    auto slot = std::make_unique<sysproxy::SysProxyState>();
    for (const auto& step : row.steps) {
      switch (step.op) {
        case Op::Enable: {
          auto done = sysproxy::enable(*registry, *slot, kAddress);
          ASSERT_TRUE(done) << done.error();
          break;
        }
        case Op::Restore: {
          auto done = sysproxy::restore(*registry, *slot);
          ASSERT_TRUE(done) << done.error();
          break;
        }
        case Op::NewProcess:
          slot = std::make_unique<sysproxy::SysProxyState>();
          registry = reopen(std::move(registry));
          break;
        case Op::UserSets:
          write_values(*registry, step.values);
          break;
        case Op::WritePerProtocol: {
          auto done = sysproxy::write_settings(*registry, step.server, "", true);
          ASSERT_TRUE(done) << done.error();
          break;
        }
      }
    }
    auto read = sysproxy::read_settings(*registry);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->enabled, row.after.enable.value_or(0) != 0);
    auto key = registry->open_key(kInternetSettingsKey, KeyAccess::Read);
    ASSERT_TRUE(key);
    EXPECT_EQ(text_value(**key, "ProxyServer"), row.after.server);
    EXPECT_EQ(text_value(**key, "ProxyOverride"), row.after.bypass);
    EXPECT_EQ(text_value(**key, "AutoConfigURL"), row.after.pac);
    std::optional<std::string> marker;
    if (auto mk = registry->open_key(kMarkerKey, KeyAccess::Read)) marker = text_value(**mk, "ProxyManaged");
    EXPECT_EQ(marker, row.marker_after);
    EXPECT_EQ(sysproxy::marker_present(*registry), row.marker_after.has_value());
    if (!row.marker_after) {  // the user's saved settings go with the marker
      auto mk = registry->open_key(kMarkerKey, KeyAccess::Read);
      EXPECT_FALSE(mk && text_value(**mk, sysproxy::kSavedValue));
    }
    auto own = sysproxy::is_own_proxy(*registry);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(*own, row.own_after);
  }
}

TEST(Sysproxy, TableOnTheRegistryInMemory) {
  run_table([] { return std::unique_ptr<RegistryBackend>(std::make_unique<FakeRegistry>()); },
            [](std::unique_ptr<RegistryBackend> same) { return same; });
}

// "PID:START" of a process, as the saved settings name their run.
std::string identity(pid_t pid, bool right_start = true) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return std::to_string(pid) + ":" + (right_start ? field : field + "0");
}

TEST(Sysproxy, SettingsSavedByARunStillGoingAreLeftToIt) {
  struct Case {
    const char* name;
    std::string owner;
    bool left_behind;
  };
  // The parent process (the test's runner) is alive; the same id with
  // another start time is a process that has ended.
  for (const Case& c : {Case{"alive", identity(::getppid()), false},
                        Case{"ended", identity(::getppid(), false), true}}) {
    SCOPED_TRACE(c.name);
    FakeRegistry registry;
    ASSERT_TRUE(sysproxy::write_settings(registry, kAddress, "", true));
    registry.put(kMarkerKey, "ProxyManaged", RegValue::text("1"));
    registry.put(kMarkerKey, sysproxy::kSavedValue,
                 RegValue::text(R"({"enabled":true,"server":"corp-proxy.example:3128","bypass":"<local>","owner":")" +
                                c.owner + "\"}"));
    EXPECT_EQ(sysproxy::left_behind(registry), c.left_behind);
    sysproxy::SysProxyState slot;
    ASSERT_TRUE(sysproxy::restore(registry, slot));
    EXPECT_EQ(sysproxy::read_settings(registry)->server, c.left_behind ? "corp-proxy.example:3128" : kOurs);
    EXPECT_EQ(sysproxy::marker_present(registry), !c.left_behind);
  }
  FakeRegistry none;
  EXPECT_FALSE(sysproxy::left_behind(none)) << "no marker, nothing left";
}

TEST(Sysproxy, ValuesOfOtherTypesOrSizesReadAsOffAndEmpty) {
  struct Case {
    RegValue enable;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {RegValue::dword(1), true},
      {RegValue::dword(0), false},
      {RegValue{RegType::DwordBigEndian, {0, 0, 0, 1}}, true},
      {RegValue{RegType::Dword, {1, 0, 0, 0, 0, 0, 0, 0}}, false},
      {RegValue{RegType::Qword, {1, 0, 0, 0}}, false},
      {RegValue::text("1"), false},
  };
  for (const auto& c : cases) {
    FakeRegistry registry;
    registry.put(kInternetSettingsKey, "ProxyEnable", c.enable);
    registry.put(kInternetSettingsKey, "ProxyServer", RegValue{RegType::Binary, {'1', '2', '7'}});
    registry.put(kInternetSettingsKey, "ProxyOverride", RegValue{RegType::ExpandSz, {'a'}});
    auto read = sysproxy::read_settings(registry);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->enabled, c.enabled);
    EXPECT_EQ(read->server, "");
    EXPECT_EQ(read->bypass, "a");
  }
}

TEST(Sysproxy, FaultsGiveTheirTextsAndChangeWhatTheStepsBeforeDid) {
  const std::string denied = "Access is denied.";
  {  // the settings cannot be opened: nothing changes
    FakeRegistry registry;
    registry.failing_keys.emplace(kInternetSettingsKey);
    sysproxy::SysProxyState slot;
    EXPECT_EQ(sysproxy::enable(registry, slot, kAddress).error(), "failed to open Internet Settings: " + denied);
    EXPECT_FALSE(**slot.lock());
    EXPECT_EQ(sysproxy::is_own_proxy(registry), false) << "no marker: the settings are not read";
    EXPECT_EQ(sysproxy::read_settings(registry).error(), "failed to open Internet Settings: " + denied);
  }
  {  // the marker key cannot be made: the user's settings cannot be saved, so nothing changes
    FakeRegistry registry;
    registry.failing_keys.emplace(kMarkerKey);
    sysproxy::SysProxyState slot;
    EXPECT_EQ(sysproxy::enable(registry, slot, kAddress).error(), "failed to create Tarvo marker key: " + denied);
    EXPECT_FALSE(sysproxy::read_settings(registry)->enabled);
    EXPECT_FALSE(sysproxy::marker_present(registry));
  }
  {  // the saved settings cannot be written: nothing changes
    FakeRegistry registry;
    registry.failing_writes.emplace(sysproxy::kSavedValue);
    sysproxy::SysProxyState slot;
    EXPECT_EQ(sysproxy::enable(registry, slot, kAddress).error(), denied);
    EXPECT_FALSE(sysproxy::read_settings(registry)->enabled);
  }
  {  // the marker value cannot be written
    FakeRegistry registry;
    registry.failing_writes.emplace("ProxyManaged");
    sysproxy::SysProxyState slot;
    EXPECT_EQ(sysproxy::enable(registry, slot, kAddress).error(), denied);
    EXPECT_EQ(sysproxy::read_settings(registry)->server, kOurs);
  }
  {  // the server cannot be written: "ProxyEnable" 1 stays, the slot keeps the user's settings
    FakeRegistry registry;
    registry.put(kInternetSettingsKey, "ProxyServer", RegValue::text("mine.example:1"));
    registry.failing_writes.emplace("ProxyServer");
    sysproxy::SysProxyState slot;
    EXPECT_EQ(sysproxy::enable(registry, slot, kAddress).error(), denied);
    EXPECT_TRUE(sysproxy::read_settings(registry)->enabled);
    EXPECT_EQ((**slot.lock())->server, "mine.example:1");
  }
  {  // restore with saved settings that cannot read the current ones keeps the marker
    FakeRegistry registry;
    sysproxy::SysProxyState slot;
    ASSERT_TRUE(sysproxy::enable(registry, slot, kAddress));
    registry.failing_keys.emplace(kInternetSettingsKey);
    EXPECT_EQ(sysproxy::restore(registry, slot).error(), "failed to open Internet Settings: " + denied);
    EXPECT_TRUE(sysproxy::marker_present(registry));
    EXPECT_EQ(sysproxy::is_own_proxy(registry).error(), "failed to open Internet Settings: " + denied);
  }
  {  // without saved settings the marker goes and restore succeeds
    FakeRegistry registry;
    registry.put(kMarkerKey, "ProxyManaged", RegValue::text("1"));
    registry.failing_keys.emplace(kInternetSettingsKey);
    sysproxy::SysProxyState slot;
    EXPECT_TRUE(sysproxy::restore(registry, slot));
    EXPECT_FALSE(registry.values(kMarkerKey)->contains("ProxyManaged"));
  }
  {  // a marker of another type is no marker
    FakeRegistry registry;
    registry.put(kMarkerKey, "ProxyManaged", RegValue::dword(1));
    EXPECT_FALSE(sysproxy::marker_present(registry));
  }
}

TEST(Sysproxy, ASlotWhoseHolderFailedRefusesEveryLaterCall) {
  FakeRegistry registry;
  sysproxy::SysProxyState slot;
  try {
    auto held = slot.lock();
    ASSERT_TRUE(held);
    throw std::runtime_error("failed while holding the slot");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(sysproxy::enable(registry, slot, kAddress).error(), "broken lock: another task failed inside");
  EXPECT_EQ(sysproxy::restore(registry, slot).error(), "broken lock: another task failed inside");
  EXPECT_TRUE(registry.values(kInternetSettingsKey)->empty()) << "nothing written after the refused enable";
}

// ---- GNOME's settings ----------------------------------------------------

// Puts every key of the proxy schema back to its default and waits for dconf.
void reset_desktop_proxy() {
  GSettings* root = g_settings_new("org.gnome.system.proxy");
  for (const char* key : {"mode", "autoconfig-url", "ignore-hosts", "use-same-proxy"}) g_settings_reset(root, key);
  for (const char* child : {"http", "https"}) {
    GSettings* c = g_settings_get_child(root, child);
    g_settings_reset(c, "host");
    g_settings_reset(c, "port");
    g_object_unref(c);
  }
  g_object_unref(root);
  g_settings_sync();
}

// A key as another process sees it.
std::string gsettings_get(const std::string& schema, const std::string& key) {
  const std::string command = "gsettings get " + schema + " " + key;
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Run by the test below inside its own session bus, never on its own.
TEST(SysproxyOnDesktop, DISABLED_InnerTable) {
  ASSERT_NE(std::getenv("TARVO_DESKTOP_SESSION"), nullptr) << "runs inside SysproxyOnDesktop.Table's session";
  const stdfs::path marker = tarvo_profile::SecretProtector::state_folder() / "ProxyManaged";
  const stdfs::path saved = marker.parent_path() / sysproxy::kSavedValue;
  run_table(
      [&] {
        reset_desktop_proxy();
        std::error_code ec;
        stdfs::remove(marker, ec);
        stdfs::remove(saved, ec);
        return sysproxy::make_desktop_registry();
      },
      [](std::unique_ptr<RegistryBackend>) { return sysproxy::make_desktop_registry(); });

  // What another program sees: ours on, then the user's auto-configuration back.
  reset_desktop_proxy();
  auto registry = sysproxy::make_desktop_registry();
  write_values(*registry, {{}, {}, {}, "http://pac.example/proxy.pac"});
  ASSERT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'auto'");
  sysproxy::SysProxyState slot;
  ASSERT_TRUE(sysproxy::enable(*registry, slot, kAddress));
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy.https", "port"), "17890");
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "use-same-proxy"), "false");
  // The bypass list in the forms GNOME matches: loopback and private networks direct.
  const std::string ignored = gsettings_get("org.gnome.system.proxy", "ignore-hosts");
  for (const char* net : {"'localhost'", "'127.0.0.0/8'", "'10.0.0.0/8'", "'172.31.0.0/16'", "'192.168.0.0/16'"})
    EXPECT_NE(ignored.find(net), std::string::npos) << net << " in " << ignored;
  std::ifstream marker_file(marker);
  std::string marker_text((std::istreambuf_iterator<char>(marker_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(marker_text, "1");
  struct stat st {};
  ASSERT_EQ(::stat(tarvo_profile::SecretProtector::state_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);  // the user's settings beside the marker, theirs alone
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(sysproxy::restore(*registry, slot));
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'auto'");
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "autoconfig-url"), "'http://pac.example/proxy.pac'");
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "host"), "''");
  EXPECT_FALSE(stdfs::exists(marker));

  // Networks that the user gave GNOME read as their wildcard forms.
  GSettings* root = g_settings_new("org.gnome.system.proxy");
  const gchar* hosts[] = {"10.0.0.0/8", "192.168.1.0/24", "172.16.0.0/12", "::1", nullptr};
  ASSERT_TRUE(g_settings_set_strv(root, "ignore-hosts", hosts));
  g_object_unref(root);
  EXPECT_EQ(sysproxy::read_settings(*registry)->bypass, "10.*;192.168.1.*;172.16.0.0/12;::1");
}

TEST(SysproxyOnDesktop, Table) {
  const bool schema = stdfs::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml");
  const bool dconf = stdfs::exists("/usr/lib/x86_64-linux-gnu/gio/modules/libdconfsettings.so");
  KORU_REQUIRE_PEER(koru_test::find_program("dbus-run-session") && koru_test::find_program("gsettings") && schema &&
                        dconf,
                    "dbus, gsettings-desktop-schemas or dconf-gsettings-backend is not installed");
  koru_test::TempDir home;
  for (const char* sub : {"config", "state", "runtime"}) stdfs::create_directories(home.path() / sub);
  stdfs::permissions(home.path() / "runtime", stdfs::perms::owner_all);
  const stdfs::path self = stdfs::read_symlink("/proc/self/exe");
  // GLib's worker threads synchronise in ways ThreadSanitizer does not see
  // (its own allocator and futex locks); their reports are left out, ours stay.
  const auto suppressions = home.write("tsan.supp", "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libdconfsettings.so\n");
  const char* tsan = std::getenv("TSAN_OPTIONS");
  const std::string tsan_options =
      (tsan != nullptr && *tsan != '\0' ? std::string(tsan) + ":" : std::string()) + "suppressions=" + suppressions.string();
  const std::string command =
      "env TSAN_OPTIONS=" + tsan_options + " HOME=" + home.path().string() + " XDG_CONFIG_HOME=" + (home.path() / "config").string() +
      " XDG_STATE_HOME=" + (home.path() / "state").string() + " XDG_RUNTIME_DIR=" +
      (home.path() / "runtime").string() +
      " GSETTINGS_BACKEND=dconf TARVO_DESKTOP_SESSION=1 dbus-run-session -- " + self.string() +
      " --gtest_also_run_disabled_tests --gtest_filter=SysproxyOnDesktop.DISABLED_InnerTable";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << command;
  EXPECT_EQ(WEXITSTATUS(status), 0) << command;
  // The settings went to the temporary home, not to the user's.
  EXPECT_TRUE(stdfs::exists(home.path() / "config" / "dconf" / "user"));
}

}  // namespace
