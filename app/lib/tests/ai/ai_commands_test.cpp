// The AI, assistant and analysis commands through the table on a real
// service: the provider's settings saved protected and shown masked, the
// question to the user's provider and to the built-in endpoint against the
// scripted HTTP server on 127.0.0.1 (each reply a case), the assistant's
// merge of the rule-based answer with the chat's, and the connection
// analysis over the health and the history.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <koru_common/base64.hpp>
#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include <pendra_service/ai_config.hpp>
#include <pendra_service/rooms/selection.hpp>
#include <pendra_service/rooms/connections.hpp>
#include <pendra_service/stats_state.hpp>

#include "koru_test/require_peer.hpp"
#include "support/service_commands.hpp"
#include "support/files.hpp"
#include "support/http_fixture.hpp"

namespace {

using nlohmann::json;
using pendra_app_test::Commands;

// The instructions every provider of the user's own is given, byte for byte.
constexpr std::string_view kSystemPrompt =
    "你是 Pendra（一款 Windows 桌面代理客户端）内置的网络助手。回答纪律：1. 语言跟随用户提问语言，中文提问用简体中文；先给结论，再给 1-3 条可执行建议，全篇不超过 200 字。2. 只使用「运行状态摘要」里出现的数字和事实；摘要里没有的项目（如成功率、延迟样本）必须说明「当前无样本/未测量」，禁止猜测或编造具体数值。3. 未连接或未选节点时，先讲清当前状态，再给下一步（选节点、开启代理），不要假设已经在运行。4. 与代理、网络、本软件使用无关的问题，礼貌拒绝并把话题拉回本软件。5. 看到「系统已准备执行：…」时，说明界面上的确认按钮已经承载这一步：直接讲它会带来什么结果和注意点，不要让用户自己去别的页面手动操作。6. 不确定就明说不知道，不要用「可能」「一般来说」堆砌空话。7. 回答里不要出现端口号、协议名、内部字段名（如 SOCKS5、127.0.0.1、last_probe_ms、rule 模式），一律换成用户能懂的说法（如「已连接日本 01」「分流模式」）。8. 样本数少于 5 次时，明确说「样本偏少，仅供参考」，不要用百分比下结论。";

// The fixture's path that answers `status` with `body` whatever follows it.
std::string answering(int status, std::string_view body) {
  // The encoder takes unsigned bytes, hence the cast. The URL-safe alphabet has no "/", "+" or
  // "=", so the whole reply stays one path segment, and whatever a client appends
  // ("/chat/completions") starts a segment of its own.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  return fmt::format("/answer/{}/{}", status, koru_common::base64::encode_url_nopad(bytes));
}

// A request's body as sent: the server logs its bytes as Latin-1 text.
json body_of(const json& request) {
  // Undoes the log's widening: each body byte was logged as the code point of the same number. "你"
  // is sent as E4 BD A0 and logged as the three characters U+00E4, U+00BD, U+00A0, which take six
  // bytes in this string.
  const std::string text = request["text"].get<std::string>();
  std::string bytes;
  // No step in the loop head: decode_utf8 returns how many bytes it consumed, and that moves `i`.
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    i += koru_common::unicode_text::decode_utf8(text, i, cp);
    // The narrowing loses nothing, as Latin-1 code points end at U+00FF.
    bytes.push_back(static_cast<char>(cp));
  }
  // Throws on a body that is not JSON, which fails the calling test.
  return json::parse(bytes);
}

// A service without settings (`c`) beside the scripted HTTP server. The order of the members
// matters: the server is started with `dir`, and destruction runs in reverse, so the service goes
// first, then the server, then the folder. `http` may be empty; the tests that send requests to it
// check that with KORU_REQUIRE_PEER before they dereference it, the others leave it alone.
struct AiCommands : ::testing::Test {
  koru_test::TempDir dir;
  std::optional<tarvo_test::HttpFixture> http;
  Commands c;

  void SetUp() override {
    http = tarvo_test::start_http_fixture(dir);
    // Bounds the cases below that wait for the time-out to about a second each. It holds for the
    // user's own provider; the built-in endpoint has a limit of its own, builtin_timeout.
    c.build([](pendra_service::ServiceInputs& in) { in.ai_endpoints.provider_timeout = std::chrono::seconds(1); });
  }
  // The provider "custom" at `base` with model "m1".
  void use_provider(const std::string& base) {
    // The key has eleven characters, so its mask is the first four and the last four: k-12…6789.
    // The tests search logs and answers for the digits 123456789, so a change of the key has to be
    // made there too.
    c.ok("pendra_ai_set", {{"provider", "custom"}, {"baseUrl", base}, {"key", "k-123456789"}, {"model", "m1"}});
  }
};

TEST_F(AiCommands, TheStatusSaysWhichServiceAnswers) {
  // No provider of the user's own and no address of the built-in service:
  // only the local rules answer, and the assistant asks nobody else.
  const json local = {{"mode", "local"}, {"provider", ""}, {"base_url", ""}, {"model", ""}, {"key_masked", ""}};
  EXPECT_EQ(c.ok("pendra_ai_status"), local);
  // Asks to switch to global mode, which the local rules recognise without a chat: hence the
  // proposal with "global" below.
  const json answer = c.ok("pendra_assistant", {{"question", "切换到全局模式"}});
  EXPECT_EQ(answer["source"], "rule");
  // Absent, not null: "ai_error" is there when a chat was asked, holding its failure, or null
  // after an answer that was used.
  EXPECT_FALSE(answer.contains("ai_error")) << answer;
  EXPECT_EQ(answer["proposed"]["arg"], "global");
  EXPECT_EQ(c.error("pendra_ai_ask", {{"question", "q"}}), "AI 服务未配置：请在设置 → AI 助手 填写自己的服务商和 Key");

  // An address for the built-in service: it answers.
  Commands builtin;
  // Nothing is expected to listen on port 1, so a request fails at once. The status needs no
  // request: an address alone makes the mode "builtin".
  builtin.build([&](pendra_service::ServiceInputs& in) { in.ai_endpoints.builtin_base = "http://127.0.0.1:1"; });
  // Just the mode differs from the local case: the address of the built-in service does not appear
  // in "base_url".
  json expected = local;
  expected["mode"] = "builtin";
  EXPECT_EQ(builtin.ok("pendra_ai_status"), expected);
  EXPECT_EQ(builtin.ok("pendra_ai_clear"), expected);
  // The command itself succeeds although the chat failed; the failure travels in "ai_error" beside
  // the rule-based answer.
  EXPECT_EQ(builtin.ok("pendra_assistant", {{"question", "q"}})["ai_error"], "AI 服务暂时不可达（不影响代理功能）");
}

TEST_F(AiCommands, ProviderSettingsAreCheckedStoredProtectedAndMasked) {
  // No built-in service in this fixture: without settings, the local rules.
  const json builtin = {{"mode", "local"}, {"provider", ""}, {"base_url", ""}, {"model", ""}, {"key_masked", ""}};
  // Despite its name, `builtin` is the status without settings, whose mode is "local". It is the
  // starting point here and what clearing must lead back to.
  EXPECT_EQ(c.ok("pendra_ai_status"), builtin);
  EXPECT_EQ(c.ok("pendra_ai_clear"), builtin);  // nothing stored: still answers

  // One pendra_ai_set call. An accepted case gives the four fields the answer must have, and the
  // loop adds the mode "custom"; a refused one has a null status and the exact error text.
  struct Case {
    json args;
    json status;  // the answer's "base_url", "key_masked", "model" and "provider"; null: refused
    std::string error = {};
  };
  const Case cases[] = {
      {{{"provider", "deepseek"}, {"key", "sk-abcdefghijklmnop"}},
       {{"provider", "deepseek"}, {"base_url", "https://api.deepseek.com"}, {"model", "deepseek-chat"},
        {"key_masked", "sk-a…mnop"}}},
      {{{"provider", " openai "}, {"key", " 12345678 "}, {"baseUrl", nullptr}},
       {{"provider", "openai"}, {"base_url", "https://api.openai.com/v1"}, {"model", "gpt-4o-mini"},
        {"key_masked", "****"}}},
      // The mask counts characters: the cut never splits one.
      {{{"provider", "p"}, {"baseUrl", "http://127.0.0.1:1/v1//"}, {"key", "一二三四五六七八九"}, {"model", " m "}},
       {{"provider", "p"}, {"base_url", "http://127.0.0.1:1/v1"}, {"model", "m"}, {"key_masked", "一二三四…六七八九"}}},
      // Plain http only on this machine: the key would cross the network in clear.
      {{{"provider", "p"}, {"baseUrl", "http://localhost:8080/v1/"}, {"key", "k"}, {"model", "m"}},
       {{"provider", "p"}, {"base_url", "http://localhost:8080/v1"}, {"model", "m"}, {"key_masked", "****"}}},
      {{{"provider", "p"}, {"baseUrl", "http://[::1]:1"}, {"key", "k"}, {"model", "m"}},
       {{"provider", "p"}, {"base_url", "http://[::1]:1"}, {"model", "m"}, {"key_masked", "****"}}},
      {{{"provider", "p"}, {"baseUrl", "http://127.9.9.9"}, {"key", "k"}, {"model", "m"}},
       {{"provider", "p"}, {"base_url", "http://127.9.9.9"}, {"model", "m"}, {"key_masked", "****"}}},
      // The scheme in any letter case, stored as the client reads it.
      {{{"provider", "p"}, {"baseUrl", "HTTPS://API.example.com/V1/"}, {"key", "k"}, {"model", "m"}},
       {{"provider", "p"}, {"base_url", "https://API.example.com/V1"}, {"model", "m"}, {"key_masked", "****"}}},
      {{{"provider", "p"}, {"baseUrl", "Http://LOCALHOST:8080"}, {"key", "k"}, {"model", "m"}},
       {{"provider", "p"}, {"base_url", "http://LOCALHOST:8080"}, {"model", "m"}, {"key_masked", "****"}}},
      {{{"provider", "p"}, {"baseUrl", "HTTP://api.example.com"}, {"key", "k"}, {"model", "m"}}, nullptr,
       "Base URL 必须是 http(s) 地址"},
      {{{"provider", "custom"}, {"baseUrl", "httpx"}, {"key", "k"}, {"model", "m"}}, nullptr,
       "Base URL 必须是 http(s) 地址"},
      {{{"provider", "custom"}, {"baseUrl", "http://api.example.com/v1"}, {"key", "k"}, {"model", "m"}}, nullptr,
       "Base URL 必须是 http(s) 地址"},
      {{{"provider", "custom"}, {"baseUrl", "http://10.0.0.1:8080"}, {"key", "k"}, {"model", "m"}}, nullptr,
       "Base URL 必须是 http(s) 地址"},
      {{{"provider", "custom"}, {"baseUrl", "http://127.0.0.1@api.example.com/v1"}, {"key", "k"}, {"model", "m"}},
       nullptr, "Base URL 必须是 http(s) 地址"},
      {{{"provider", "custom"}, {"baseUrl", "http://localhost.example.com"}, {"key", "k"}, {"model", "m"}}, nullptr,
       "Base URL 必须是 http(s) 地址"},
      {{{"provider", "  "}, {"key", "k"}}, nullptr, "请选择提供商"},
      {{{"provider", "openai"}, {"key", " "}}, nullptr, "请输入 API Key"},
      {{{"provider", "custom"}, {"key", "k"}}, nullptr, "Base URL 必须是 http(s) 地址"},
      {{{"provider", "custom"}, {"baseUrl", "htt"}, {"key", "k"}, {"model", "m"}}, nullptr,
       "Base URL 必须是 http(s) 地址"},
      {{{"provider", "custom"}, {"baseUrl", "ftp://x"}, {"key", "k"}, {"model", "m"}}, nullptr,
       "Base URL 必须是 http(s) 地址"},
      {{{"provider", "custom"}, {"baseUrl", "https://x"}, {"key", "k"}}, nullptr, "请填写模型名"},
  };
  // Built on the same secret file and user as the service's, so that read_ai_config below can open
  // what the command stored.
  const auto protector = tarvo_profile::SecretProtector(c.base.path() / "secret.key", ::getuid());
  // The status the last accepted case left. A refused case must leave exactly this, so the cases
  // build on each other in table order.
  json last = builtin;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args.dump());
    auto answer = c.call("pendra_ai_set", k.args);
    if (k.status.is_null()) {
      // ASSERT and not EXPECT: error() may be read only when there is no value. A failure here
      // ends the whole test, not just this case.
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), k.error);
      EXPECT_EQ(c.ok("pendra_ai_status"), last);  // nothing changed
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    json expected = k.status;
    expected["mode"] = "custom";
    // The whole object is compared, so an extra field, such as the unmasked key, would fail here.
    EXPECT_EQ(*answer, expected);
    last = expected;
    // On disk, protected; the key itself only there.
    const auto stored = pendra_service::read_ai_config(c.data, protector);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(stored->base_url, k.status["base_url"]);
    EXPECT_EQ(stored->model, k.status["model"]);
    // Looks for the JSON field name in the raw file, not for the key: a one-letter key such as "k"
    // could turn up by chance in protected bytes.
    EXPECT_EQ(tarvo_profile_test::slurp(c.data / "ai_config.bin").find("\"key\""), std::string::npos);
    // The mask keeps the nine read, write and execute bits, which must come to 0600; set-id and
    // sticky bits are left out of the comparison.
    EXPECT_EQ(std::filesystem::status(c.data / "ai_config.bin").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // Clearing deletes the file as well, which also frees its name for the directory made next.
  EXPECT_EQ(c.ok("pendra_ai_clear"), builtin);
  EXPECT_FALSE(std::filesystem::exists(c.data / "ai_config.bin"));

  // A file that cannot be written refuses the change and keeps the old one.
  std::filesystem::create_directories(c.data / "ai_config.bin");
  const std::string error = c.error("pendra_ai_set", {{"provider", "deepseek"}, {"key", "k"}});
  // Only the prefix is fixed; the rest of the message is free to vary with the system.
  EXPECT_TRUE(error.starts_with("保存 AI 配置失败: ")) << error;
  // The settings were cleared just before, so "the old one" is the local status. It also shows
  // that a directory in the file's place does not break reading the status.
  EXPECT_EQ(c.ok("pendra_ai_status"), builtin);
}

TEST_F(AiCommands, QuestionsToTheUsersProvider) {
  KORU_REQUIRE_PEER(http, "python3 or the scripted HTTP server is missing");
  // Gives {"choices":[{"message":{"content":"…"}}]}; the extra pair of braces is what makes
  // "choices" an array of one object. dump() escapes the text, so a line break in it stays valid
  // JSON.
  const auto content = [](std::string_view text) {
    return json{{"choices", {{{"message", {{"content", text}}}}}}}.dump();
  };
  struct Case {
    std::string path;  // the base URL's path
    std::string outcome;  // the answer's text, or the failure
    bool answered = false;
  };
  // The first two rows are used again by index after the loop, so they must stay first: row 0 has
  // a base ending in /v1, row 1 has none. An error message is quoted only when it is a string:
  // with the number 7 the text falls back to the HTTP status, 502. A blank answer counts as a
  // failure even with status 200.
  const Case cases[] = {
      {answering(200, content("  你好  ")) + "/v1", "你好", true},
      {answering(200, content(" \n ")), "AI 服务返回异常（HTTP 200）"},
      {answering(401, R"({"error":{"message":"bad key"}})"), "API Key 无效或无权限，请检查设置 → AI 助手"},
      {answering(403, "{}"), "API Key 无效或无权限，请检查设置 → AI 助手"},
      {answering(429, R"({"error":{"message":"slow down"}})"), "你配置的 AI 模型限流中，请稍后再试"},
      {answering(500, R"({"error":{"message":"boom"}})"), "AI 服务返回错误：boom"},
      {answering(502, R"({"error":{"message":7}})"), "AI 服务返回异常（HTTP 502）"},
      {answering(200, "<html>"), "AI 服务响应异常"},
      // The provider quotes the key it refused: the page sees it masked.
      {answering(500, R"({"error":{"message":"bad key k-123456789 given"}})"), "AI 服务返回错误：bad key k-12…6789 given"},
      {answering(200, content("your key is k-123456789")), "your key is k-12…6789", true},
      {"/drop/ask/100", "无法连接 custom（不影响代理功能）"},
      // The time-out covers the whole request: no head in time, or a body that stops.
      {"/hold/3", "无法连接 custom（不影响代理功能）"},
      {"/stall", "AI 服务响应异常"},
  };
  // Everything the program says about it, at every level.
  koru_common::log::Capture capture;
  koru_common::log::set_level(koru_common::log::Level::Trace);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    // Replaces the settings of the case before: the same key and model, another address.
    use_provider(http->url(k.path));
    auto answer = c.call("pendra_ai_ask", {{"question", "  网速慢吗？ "}});
    if (k.answered) {
      ASSERT_TRUE(answer) << answer.error();
      // "remaining" is -1 with the user's own provider, which has no daily count; the built-in
      // endpoint gives 0 or more.
      EXPECT_EQ(*answer, (json{{"answer", k.outcome}, {"model", "m1"}, {"remaining", -1}}));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), k.outcome);
    }
  }
  koru_common::log::set_level(koru_common::log::Level::Info);
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Info, "AI_CFG: custom provider saved"));
  // Searches for the digits without the "k-", so a key logged without its start is found as well.
  // The masked form k-12…6789 lacks the full run and passes.
  for (const auto& record : capture.records()) EXPECT_EQ(record.line().find("123456789"), std::string::npos) << record.line();
  // What the provider was sent: the key as a bearer token, the prompt, the
  // state summary and the trimmed question, the model and the limits.
  const auto requests = http->requests();
  ASSERT_FALSE(requests.empty());
  const json& first = requests.front();
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["path"], cases[0].path + "/chat/completions");  // after a version segment
  // A base without a version segment gets /v1 put in. Index 1 is the second case only while the
  // first one sends a single request, so a retry would show here as a wrong path.
  EXPECT_EQ(requests[1]["path"], cases[1].path + "/v1/chat/completions");
  EXPECT_EQ(first["headers"]["authorization"], "Bearer k-123456789");
  EXPECT_EQ(first["headers"]["content-type"], "application/json");
  const json body = body_of(first);
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["max_tokens"], 2000);
  EXPECT_EQ(body["temperature"], 0.5);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with("你是 Pendra"));
  // Counts bytes of UTF-8, not characters. A change of the service's prompt has to be made in
  // kSystemPrompt and in this figure as well.
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().size(), 1276u);
  EXPECT_EQ(body["messages"][0]["content"], kSystemPrompt);
  EXPECT_EQ(body["messages"][1]["role"], "user");
  const std::string user = body["messages"][1]["content"];
  const std::string head = "【运行状态摘要】\n", tail = "\n\n【用户提问】\n网速慢吗？";
  // The message is head, summary, tail. Both ends are asserted first because the substr below cuts
  // by their lengths alone.
  ASSERT_TRUE(user.starts_with(head) && user.ends_with(tail)) << user;
  const std::string summary = user.substr(head.size(), user.size() - head.size() - tail.size());
  const json context = json::parse(summary);
  // A json object keeps its keys sorted and dump() adds no spaces, so the round trip gives the
  // same text only if the summary was compact and sorted to begin with.
  EXPECT_EQ(context.dump(), summary);  // compact, keys in order
  EXPECT_EQ(context["has_own_api_key"], true);
  EXPECT_EQ(context["engine_running"], false);
  // `context` is const, and reading a missing key of a const object is not allowed: the key has to
  // be there, holding null.
  EXPECT_EQ(context["connected_node"], nullptr);
  EXPECT_EQ(context["direct_hosts"], json::array());
  // The body's bytes: compact, keys in byte order.
  const std::string latin1 = first["text"];
  // Decoded once more instead of calling body_of, which parses the body and so loses the order of
  // its keys and its spacing.
  std::string sent;
  for (std::size_t i = 0; i < latin1.size();) {
    char32_t cp = 0;
    i += koru_common::unicode_text::decode_utf8(latin1, i, cp);
    sent.push_back(static_cast<char>(cp));
  }
  // Doubled braces are literal ones in a format string. The two {} take the prompt and the message
  // as quoted, escaped JSON strings.
  EXPECT_EQ(sent, fmt::format(R"({{"max_tokens":2000,"messages":[{{"content":{},"role":"system"}},{{"content":{},"role":"user"}}],"model":"m1","temperature":0.5}})",
                              json(kSystemPrompt).dump(), json(user).dump()));
}

TEST_F(AiCommands, TheStateSummaryKeepsSecretsAndVisitedHostsAtHome) {
  KORU_REQUIRE_PEER(http, "python3 or the scripted HTTP server is missing");
  // Puts six connections into the history the summary is drawn from. The rule's letter case varies
  // on purpose of the check: "Direct", "DIRECT" and "direct" must count as the same.
  const auto visited = [](pendra_service::PendraService& svc) {
    std::vector<pendra_service::LiveConnection> live;
    for (const auto& [host, rule] : {std::pair{"192.168.1.2", "DIRECT"}, {"news.example", "Direct"},
                                     {"cdn.example?token=s3cr3t", "DIRECT"}, {"video.example", "PROXY"},
                                     {"shop.example", "direct"}, {"blog.example", "DIRECT"}}) {
      pendra_service::LiveConnection conn;
      conn.host = host;
      conn.rule = rule;
      live.push_back(std::move(conn));
    }
    svc.rooms().connections.record_listing(live);
  };
  // Gets the summary out of either kind of request. The built-in endpoint receives it in
  // "context", a string that holds JSON and so needs a second parse; the user's provider receives
  // it inside the user message, between the two headings.
  const auto summary_sent = [&](std::size_t request) {
    json body = body_of(http->requests().at(request));
    if (body.contains("context")) return json::parse(body["context"].get<std::string>());
    std::string user = body["messages"][1]["content"];
    user = user.substr(std::string("【运行状态摘要】\n").size());
    // The summary ends where the question's heading begins. Were that heading missing, find would
    // give npos, the whole rest would be parsed, and any text after the JSON would throw.
    return json::parse(user.substr(0, user.find("\n\n【用户提问】")));
  };
  // To the user's own provider: the three first hosts that went out directly
  // (not the local one), the token's value hidden.
  visited(*c.svc);
  use_provider(http->url(answering(200, R"({"choices":[{"message":{"content":"ok"}}]})")));
  ASSERT_TRUE(c.call("pendra_ai_ask", {{"question", "q"}}));
  const json own = summary_sent(http->requests().size() - 1);
  EXPECT_EQ(own["direct_hosts"], (json{"news.example", "cdn.example?token=***", "shop.example"}));
  EXPECT_EQ(http->requests().back()["text"].get<std::string>().find("s3cr3t"), std::string::npos);
  std::vector<std::string> keys;
  for (const auto& [key, value] : own.items()) keys.push_back(key);
  // The list is exact, so a field added to the summary fails here until it is entered, in byte
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"connected_node", "custom_rules", "direct_hosts", "engine_running",
                                            "engine_status", "has_own_api_key", "health", "last_probe_ms", "mode",
                                            "traffic_download_bytes", "traffic_upload_bytes", "tun_state"}));
  EXPECT_EQ(own["health"]["sample_count"], 0);
  EXPECT_EQ(own["health"]["success_rate_pct"], nullptr);  // fewer than five samples
  EXPECT_EQ(own["last_probe_ms"], nullptr);
  EXPECT_EQ(own["mode"], "rule");

  // To the built-in endpoint: no visited hosts at all.
  Commands builtin;
  // A service of its own with no provider set, so the question goes to the built-in address.
  builtin.build([&](pendra_service::ServiceInputs& in) {
    in.ai_endpoints.builtin_base = http->url(answering(200, R"({"status":"ok","answer":"好"})"));
  });
  visited(*builtin.svc);
  ASSERT_TRUE(builtin.call("pendra_ai_ask", {{"question", "q"}}));
  const json maker = summary_sent(http->requests().size() - 1);
  // The field is absent, not an empty list. The search of the raw body below would also find a
  // host that came in under another name.
  EXPECT_FALSE(maker.contains("direct_hosts"));
  EXPECT_EQ(maker["has_own_api_key"], false);
  EXPECT_EQ(http->requests().back()["text"].get<std::string>().find("news.example"), std::string::npos);
}

TEST_F(AiCommands, QuestionsToTheBuiltInEndpoint) {
  KORU_REQUIRE_PEER(http, "python3 or the scripted HTTP server is missing");
  pendra_service::StatsState stats;
  stats.install_id = "0123456789abcdef";
  struct Case {
    std::string path;
    json answer;  // null: refused with `error`
    std::string error = {};
  };
  // Only "status":"ok" makes an answer. Otherwise "reason" picks the text: known reasons have
  // their own, another string is quoted, and a reason that is missing or not a string reads
  // "unknown". An array is valid JSON and ends there too, while "<html>" fails in parsing and gets
  // a different error. A negative "remaining" of -3 becomes 0.
  const Case cases[] = {
      {answering(200, R"({"status":"ok","answer":"好","model":"mx","remaining":7})"),
       {{"answer", "好"}, {"model", "mx"}, {"remaining", 7}}},
      // The HTTP status is not looked at; missing figures are empty and 0.
      {answering(500, R"({"status":"ok","answer":"a","remaining":-3})"), {{"answer", "a"}, {"model", ""}, {"remaining", 0}}},
      {answering(429, R"({"status":"fail","reason":"daily_limit"})"), nullptr,
       "今日内置 AI 次数已用完（每设备每日 50 次），可在设置 → AI 助手 改用自己的 Key 解除限制"},
      {answering(200, R"({"status":"fail","reason":"upstream_error"})"), nullptr, "AI 模型暂时繁忙，请稍后再试"},
      {answering(200, R"({"reason":"ai_not_configured"})"), nullptr, "AI 服务未配置"},
      {answering(200, R"({"status":"no","reason":"banned"})"), nullptr, "AI 请求被拒绝：banned"},
      {answering(200, R"({"status":"no","reason":5})"), nullptr, "AI 请求被拒绝：unknown"},
      {answering(200, "{}"), nullptr, "AI 请求被拒绝：unknown"},
      {answering(200, "[1]"), nullptr, "AI 请求被拒绝：unknown"},
      {answering(200, "<html>"), nullptr, "AI 服务响应异常"},
      {"/drop/builtin/100", nullptr, "AI 服务暂时不可达（不影响代理功能）"},
      {"/hold/3", nullptr, "AI 服务暂时不可达（不影响代理功能）"},
      {"/stall", nullptr, "AI 服务响应异常"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    // The address is an input of the build, so each case needs a new service.
    Commands builtin;
    builtin.build([&](pendra_service::ServiceInputs& in) {
      // The maker's endpoint as the environment names it, its trailing "/" dropped.
      const std::string base = http->url(k.path) + "/";
      // Captures `base` by copy: the function is kept in the inputs, while `base` ends with this
      // build step. Other names read as unset.
      in.stats_env = [base](const std::string& name) -> std::optional<std::string> {
        if (name == "TARVO_STATS_BASE") return base;
        return std::nullopt;
      };
      // The limit set in SetUp belongs to `c`, not to this service, and applies to the other kind
      // of provider.
      in.ai_endpoints.builtin_timeout = std::chrono::seconds(1);
      in.stats = stats;
    });
    auto answer = builtin.call("pendra_ai_ask", {{"question", " 为什么慢 "}});
    if (!k.answer.is_null()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, k.answer);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), k.error);
    }
  }
  const auto requests = http->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests.front()["path"].get<std::string>().ends_with("/v1/ai/ask")) << requests.front()["path"];
  // The base was given with a "/" at its end; had it been kept, the path would contain "//v1". The
  // encoded reply cannot cause a match, as it has no "/".
  EXPECT_EQ(requests.front()["path"].get<std::string>().find("//v1"), std::string::npos);
  json sent = body_of(requests.front());
  EXPECT_TRUE(json::parse(sent["context"].get<std::string>()).is_object()) << sent["context"];
  // The summary varies with the state, so it is checked for its form and taken out. What is left
  // must be exactly the install id and the trimmed question.
  sent.erase("context");
  EXPECT_EQ(sent, (json{{"install_id", "0123456789abcdef"}, {"question", "为什么慢"}}));
  // The text can be searched without body_of here, because ASCII looks the same in the Latin-1
  // log.
  EXPECT_EQ(requests.front()["text"].get<std::string>().find(R"({"context":")"), 0u);  // keys in byte order
}

TEST_F(AiCommands, QuestionLengthCountsCharacters) {
  KORU_REQUIRE_PEER(http, "python3 or the scripted HTTP server is missing");
  use_provider(http->url(answering(200, R"({"choices":[{"message":{"content":"ok"}}]})")));
  std::string longest;
  // Each "问" is three bytes, so a limit counted in bytes would already refuse this question.
  for (int i = 0; i < 2000; ++i) longest += "问";
  EXPECT_TRUE(c.call("pendra_ai_ask", {{"question", longest}}));  // 6000 bytes, 2000 characters
  // Taken after the accepted question, so that the comparison at the end shows the two refused
  // ones caused no request.
  const auto sent = http->requests().size();
  EXPECT_EQ(c.error("pendra_ai_ask", {{"question", longest + "问"}}), "问题太长了（限 2000 字）");
  EXPECT_EQ(c.error("pendra_ai_ask", {{"question", " \t "}}), "请输入问题");
  EXPECT_EQ(http->requests().size(), sent);  // neither was sent
}

TEST_F(AiCommands, AssistantMergesTheRuleBasedAnswerWithTheChat) {
  KORU_REQUIRE_PEER(http, "python3 or the scripted HTTP server is missing");
  // The chat unreachable: the rule-based answer with the chat's failure.
  use_provider(http->url("/drop/assistant/100"));
  json rule = c.ok("pendra_assistant", {{"question", "怎么样"}});
  EXPECT_EQ(rule["ai_error"], "无法连接 custom（不影响代理功能）");
  EXPECT_EQ(rule["source"], "rule");
  EXPECT_EQ(rule["confidence"], "insufficient_data");
  EXPECT_FALSE(rule.contains("insufficient_data"));  // a value of "confidence"
  EXPECT_EQ(rule["proposed"], nullptr);
  EXPECT_EQ(rule["evidence"], "暂无探活样本 · 数据不足时只讲现状，不做判断");
  // Just the start is compared. Without a probe the success rate reads 100.0%, while the delay
  // says there is no sample.
  EXPECT_TRUE(rule["answer"].get<std::string>().starts_with("当前 未选择节点，延迟 无样本，成功率 100.0%")) << rule["answer"];
  ASSERT_EQ(rule["metrics"].size(), 3u);
  EXPECT_EQ(rule["metrics"][0], (json{{"k", "当前延迟"}, {"v", "—"}, {"u", "ms"}, {"hot", false}}));

  // The chat answers: its text, the rule-based figures and proposal; the
  // question carried the proposal's label.
  Commands proposing;
  // Separate from `c`, whose stored provider still drops the connection.
  proposing.build();
  proposing.ok("pendra_ai_set", {{"provider", "custom"},
                                 {"baseUrl", http->url(answering(200, R"({"choices":[{"message":{"content":"好的"}}]})"))},
                                 {"key", "k"},
                                 {"model", "m1"}});
  const json merged = proposing.ok("pendra_assistant", {{"question", "全局模式"}});
  EXPECT_EQ(merged["answer"], "好的");
  // "model:" and the configured model's name, where a rule-based answer says "rule".
  EXPECT_EQ(merged["source"], "model:m1");
  EXPECT_EQ(merged["ai_error"], nullptr);
  EXPECT_EQ(merged["proposed"]["label"], "切换为全局代理");
  EXPECT_EQ(merged["proposed"], (json{{"action", "set_mode"}, {"arg", "global"}, {"label", "切换为全局代理"}}));
  EXPECT_EQ(merged["confidence"], "insufficient_data");
  // Present and null here, while the purely rule-based answer above has no such key. `merged` is
  // const, so the read itself needs the key to exist.
  EXPECT_EQ(merged["insufficient_data"], nullptr);
  EXPECT_EQ(merged["evidence"], "暂无探活样本 · 数据不足时只讲现状，不做判断");
  EXPECT_EQ(merged["metrics"].size(), 3u);
  EXPECT_FALSE(merged.contains("details"));
  const json sent = body_of(http->requests().back());
  // The label is added after the user's own words in square brackets, so the chat explains the
  // step the page offers and does not send the user elsewhere.
  EXPECT_TRUE(sent["messages"][1]["content"].get<std::string>().ends_with(
      "【用户提问】\n全局模式\n\n[系统已准备执行：切换为全局代理。请围绕这一步回答它会产生什么结果，不要让用户自己手动去别的页面操作。]"))
      << sent["messages"][1]["content"];

  // A blank chat answer leaves the rule-based answer as it is.
  Commands blank;
  blank.build([&](pendra_service::ServiceInputs& in) {
    in.ai_endpoints.builtin_base = http->url(answering(200, R"({"status":"ok","answer":"  ","model":"x"})"));
  });
  // Two spaces are nothing once trimmed. This is not reported as a failure: the source stays
  // "rule" and "ai_error" is absent.
  const json kept = blank.ok("pendra_assistant", {{"question", "怎么样"}});
  EXPECT_EQ(kept["source"], "rule");
  EXPECT_FALSE(kept.contains("ai_error"));
}

TEST_F(AiCommands, AnalysisOverTheHealthAndTheHistory) {
  const json empty = c.ok("pendra_intelligence");
  EXPECT_EQ(empty["total_hosts"], 0);
  EXPECT_EQ(empty["top_sites"], json::array());
  EXPECT_EQ(empty["direct_leaks"], json::array());
  EXPECT_EQ(empty["connected_node"], nullptr);
  // With no node and no history there is one piece of advice, to connect. ASSERT guards the index
  // below.
  ASSERT_EQ(empty["recommendations"].size(), 1u);
  EXPECT_EQ(empty["recommendations"][0]["action"], "connect");
  EXPECT_EQ(empty["note"], "基于真实连接历史；未观测到的指标为 null");

  Commands seen;
  seen.build();
  // Two failures in a row give the count of 2 below and bring up the "auto_switch" advice.
  seen.svc->rooms().selection.stability().record(tarvo_stability::StabilityEvent::failure());
  seen.svc->rooms().selection.stability().record(tarvo_stability::StabilityEvent::failure());
  std::vector<pendra_service::LiveConnection> live;
  for (const auto& [host, rule, down] : {std::tuple{"10.1.2.3", "DIRECT", 50}, {"printer.local", "DIRECT", 40},
                                         {"news.example", "Direct", 30}, {"video.example", "PROXY", 900},
                                         {"shop.example", "DIRECT", 20}}) {
    pendra_service::LiveConnection conn;
    conn.host = host;
    conn.rule = rule;
    // The tuple holds a plain int, hence the cast to the counter's unsigned type.
    conn.down_delta = static_cast<std::uint64_t>(down);
    live.push_back(std::move(conn));
  }
  seen.svc->rooms().connections.record_listing(live);
  const json a = seen.ok("pendra_intelligence");
  EXPECT_EQ(a["total_hosts"], 5);
  // 50 + 40 + 30 + 900 + 20: the totals take in local and proxied hosts, unlike the leaks below.
  EXPECT_EQ(a["total_down"], 1040);
  EXPECT_EQ(a["consecutive_failures"], 2);
  EXPECT_EQ(a["top_sites"][0]["host"], "video.example");
  EXPECT_EQ(a["direct_leaks"], (json{{{"host", "news.example"}, {"down", 30}}, {{"host", "shop.example"}, {"down", 20}}}));
  std::vector<std::string> actions;
  for (const auto& r : a["recommendations"]) actions.push_back(r["action"]);
  // The order is part of the check: switching the node comes before adding a rule.
  EXPECT_EQ(actions, (std::vector<std::string>{"auto_switch", "add_rule"}));
  // The assistant proposes the first of those leaks for a site that fails.
  const json site = seen.ok("pendra_assistant", {{"question", "有个网站打不开"}});
  EXPECT_EQ(site["proposed"], (json{{"action", "add_rule"}, {"arg", "news.example"}, {"label", "把 news.example 加入走代理规则"}}));
  // No provider is set for this service, so the text comes from the local rules word for word.
  EXPECT_EQ(site["answer"], "发现 news.example 走了直连，可以把它加回代理。");
}

}  // namespace
