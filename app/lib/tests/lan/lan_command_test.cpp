// pendra_lan_set through the table, its two files, and what the start-up
// reads back from them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <koru_common/log.hpp>
#include <koru_test/require_peer.hpp>
#include <pendra_service/lan_files.hpp>
#include <pendra_service/rooms/lan.hpp>
#include <pendra_service/rooms/settings.hpp>

#include "support/command_call.hpp"
#include "support/service_peers.hpp"

namespace {

using nlohmann::json;
using pendra_app_test::call;
using pendra_app_test::text_of;
using pendra_service_test::slurp;
using pendra_service_test::spill;

class LanCommand : public ::testing::Test, public pendra_service_test::ServiceWithPeers {
 protected:
  koru_test::TempDir keys;
  std::shared_ptr<const tarvo_profile::SecretProtector> protector =
      std::make_shared<tarvo_profile::SecretProtector>(keys.path() / "secret.key", ::getuid());
  pendra_app::App app;
  pendra_app::CommandTable table = pendra_app::make_command_table();

  void SetUp() override { make({}); }

  void make(const std::vector<tarvo_node::Node>& nodes, bool lan_enabled = false,
            std::optional<tarvo_engine::LanCredentials> credentials = std::nullopt) {
    if (service) (void)run_void(service->rooms().connection.disconnect());
    build(nodes, [&](pendra_service::ServiceInputs& in) {
      in.secret_protector = protector;
      in.lan_enabled = lan_enabled;
      in.lan_credentials = credentials;
    });
    app.tasks = rt.executor();
    app.service = service;
  }
  pendra_app_test::Answered set(const json& args) { return call(table, app, "pendra_lan_set", args); }
  std::filesystem::path auth() const { return dir / "lan_auth.bin"; }
  std::string lan_json() const { return std::filesystem::exists(dir / "lan.json") ? slurp(dir / "lan.json") : "-"; }
  // The stored credentials as the start-up reads them: "user/pass" or "-".
  std::string stored() const {
    auto c = pendra_service::load_lan_credentials(auth(), *protector);
    return c ? c->username + "/" + c->password : "-";
  }
  json status(bool enabled, bool auth) const {
    return {{"enabled", enabled}, {"has_auth", auth}, {"port", service->rooms().settings.snapshot().mixed_port}};
  }
};

TEST_F(LanCommand, ChecksInOrderAndChangesNothingOnRefusal) {
  const std::string no_user = "开启局域网共享必须设置用户名";
  const std::string short_pass = "入站口令至少 6 位（否则局域网内任何人都能直接用你的代理）";
  const std::string bad_char = "用户名/口令不能包含冒号或换行";
  struct Case {
    std::string what;
    json args;
    std::string error;   // empty: accepted
    std::string stored;  // what "lan_auth.bin" then holds
  };
  // One after the other, each on what the cases before left.
  const Case cases[] = {
      {"off with credentials given", {{"enabled", false}, {"user", "bob"}, {"pass", "secret1"}}, "", "-"},
      {"user trimmed", {{"enabled", true}, {"user", " \u3000alice\t "}, {"pass", "secret1"}}, "", "alice/secret1"},
      {"user of blanks", {{"enabled", true}, {"user", "   "}, {"pass", "secret1"}}, no_user, "alice/secret1"},
      {"user absent", {{"enabled", true}, {"pass", "secret1"}}, no_user, "alice/secret1"},
      {"user null", {{"enabled", true}, {"user", nullptr}, {"pass", "secret1"}}, no_user, "alice/secret1"},
      {"five characters", {{"enabled", true}, {"user", "bob"}, {"pass", "12345"}}, short_pass, "alice/secret1"},
      {"pass absent though stored", {{"enabled", true}, {"user", "alice"}}, short_pass, "alice/secret1"},
      {"user with a colon", {{"enabled", true}, {"user", "a:b"}, {"pass", "secret1"}}, bad_char, "alice/secret1"},
      {"user with a line feed", {{"enabled", true}, {"user", "a\nb"}, {"pass", "secret1"}}, bad_char, "alice/secret1"},
      {"pass with a line feed", {{"enabled", true}, {"user", "bob"}, {"pass", "abc\ndef"}}, bad_char, "alice/secret1"},
      // The length check comes before the character check.
      {"short pass and a colon", {{"enabled", true}, {"user", "a:b"}, {"pass", "1\n"}}, short_pass, "alice/secret1"},
      {"pass with a colon", {{"enabled", true}, {"user", "bob"}, {"pass", "se:cret"}}, "", "bob/se:cret"},
      {"two CJK characters are 6 bytes", {{"enabled", true}, {"user", "bob"}, {"pass", "口令"}}, "", "bob/口令"},
      {"a carriage return is not checked", {{"enabled", true}, {"user", "b\rob"}, {"pass", "p\rssword"}}, "",
       "b\rob/p\rssword"},
  };
  bool enabled = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string lan_before = lan_json();
    auto answer = set(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      enabled = c.args["enabled"].get<bool>();
      EXPECT_EQ(*answer, status(enabled, c.stored != "-"));
      EXPECT_EQ(lan_json(), enabled ? R"({"enabled":true})" : R"({"enabled":false})");
    } else {
      EXPECT_EQ(text_of(answer), c.error);
      EXPECT_EQ(lan_json(), lan_before);
      EXPECT_EQ(service->rooms().lan.status()["enabled"], enabled);
    }
    EXPECT_EQ(stored(), c.stored);
  }
  // The blob opens to the compact object, keys in byte order.
  auto plain = protector->unprotect(
      std::span(reinterpret_cast<const std::uint8_t*>(slurp(auth()).data()), slurp(auth()).size()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "{\"pass\":\"p\\rssword\",\"user\":\"b\\rob\"}");

  // Off keeps the credentials, in memory and on disk.
  auto off = set({{"enabled", false}});
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, status(false, true));
  EXPECT_EQ(stored(), "b\rob/p\rssword");
}

TEST_F(LanCommand, AFailedCredentialsWriteChangesNothing) {
  std::filesystem::create_directories(auth() / "in-the-way");  // the rename cannot replace a folder
  auto answer = set({{"enabled", true}, {"user", "alice"}, {"pass", "secret1"}});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("保存入站凭据失败: ")) << answer.error();
  EXPECT_EQ(service->rooms().lan.status(), status(false, false));
  EXPECT_EQ(lan_json(), "-");
}

// What the start-up makes of the files.
TEST_F(LanCommand, LoadersTakeOnlyWellFormedFiles) {
  const std::pair<std::string, bool> flags[] = {
      {R"({"enabled":true})", true},       {R"({"enabled":false})", false}, {R"({"enabled":"true"})", false},
      {R"({"enabled":1})", false},         {R"([true])", false},            {"not json", false},
      {R"({"other":1,"enabled":true})", true}, {"", false},
  };
  for (const auto& [text, on] : flags) {
    spill(dir / "lan.json", text);
    EXPECT_EQ(pendra_service::load_lan_enabled(dir.path()), on) << text;
  }
  std::filesystem::remove(dir / "lan.json");
  EXPECT_FALSE(pendra_service::load_lan_enabled(dir.path()));

  ASSERT_TRUE(set({{"enabled", true}, {"user", "alice"}, {"pass", "secret1"}}));
  EXPECT_EQ(stored(), "alice/secret1");
  // Made under another key (another account): no credentials, file kept.
  koru_test::TempDir other_keys;
  const tarvo_profile::SecretProtector other(other_keys.path() / "secret.key", ::getuid());
  EXPECT_FALSE(pendra_service::load_lan_credentials(auth(), other));
  EXPECT_TRUE(std::filesystem::exists(auth()));
  // Protected objects that are not the pair.
  for (std::string plain : {R"({"user":"a"})", R"({"user":"a","pass":7})", "[1]", "text"}) {
    auto blob = protector->protect(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    ASSERT_TRUE(blob);
    spill(auth(), std::string(blob->begin(), blob->end()));
    EXPECT_FALSE(pendra_service::load_lan_credentials(auth(), *protector)) << plain;
  }
  EXPECT_FALSE(pendra_service::load_lan_credentials(dir / "missing.bin", *protector));
}

// Connected: a valid change rebuilds the listener through the current node;
// sharing on without credentials refuses the connect; a reconnect that fails
// is logged and the command still answers.
TEST_F(LanCommand, ReconnectsTheCurrentNode) {
  auto node = start_dante("a");
  KORU_REQUIRE_PEER(node, "danted is not installed or does not start");
  make({node->node}, /*lan_enabled=*/true, std::nullopt);
  auto refused = run(service->rooms().connection.connect(node->node.id));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_FALSE(engine->is_running());

  make({node->node});
  ASSERT_TRUE(run(service->rooms().connection.connect(node->node.id)).value_or(koru_common::fail(std::string("timed out"))));
  const auto started = engine->started_at;
  auto on = set({{"enabled", true}, {"user", "alice"}, {"pass", "secret1"}});
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(*on, status(true, true));
  EXPECT_NE(engine->started_at, started);
  EXPECT_TRUE(engine->is_running());
  EXPECT_EQ(service->rooms().connection.current_node(), tarvo_profile_test::p1_row(node->node));

  koru_common::log::Capture capture;
  // The next connect is refused: a group over the active profile, made an empty one.
  bool inserted = false, activated = false;
  ASSERT_TRUE(run_void(service->profiles->with([&](tarvo_profile::ProfileStore& store) {
    inserted = store.insert(tarvo_profile_test::make_profile("p0")).has_value();
    activated = store.set_active_profile("p0").has_value();
  })));
  ASSERT_TRUE(inserted);
  ASSERT_TRUE(activated);
  service->rooms().connection.set_routing_group("url-test");
  auto off = set({{"enabled", false}});
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(*off, status(false, true));
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Warn, "LAN_SHARE: reconnect to apply failed"));
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Info, "LAN_SHARE: setting changed"));
  for (const auto& r : capture.records()) EXPECT_EQ(r.line().find("secret1"), std::string::npos) << r.line();
}

}  // namespace
