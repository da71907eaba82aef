// The diagnostics: the log tail at its size boundaries, the local view, the
// report lines' masking as a table, and the upload against the scripted
// python3 server on 127.0.0.1 (the decoded bundle, the endpoint's answers).

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include <koru_common/time/clock.hpp>
#include <koru_common/base64.hpp>
#include <pendra_service/diagnostics.hpp>
#include <pendra_service/http_status.hpp>

#include "koru_test/peer_process.hpp"
#include "koru_test/refusing_port.hpp"
#include "koru_test/require_peer.hpp"
#include "support/http_fixture.hpp"

namespace {

using namespace pendra_service;
namespace stdfs = std::filesystem;

// `count` lines "L000000...", each `width` bytes with its line feed.
std::string numbered_lines(std::size_t count, std::size_t width) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = fmt::format("L{:06}", i);
    line.resize(width - 1, '.');
    out += line + "\n";
  }
  return out;
}

tarvo_stability::StabilityAssessment assessment(tarvo_stability::HealthLevel level, std::uint8_t score,
                                                std::uint32_t failures) {
  tarvo_stability::StabilityAssessment a;
  a.level = level;
  a.score = score;
  a.failure_count = failures;
  return a;
}

tarvo_runtime::http::EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DiagnosticsLogTail, SizesLineEndsAndErrors) {
  koru_test::TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::string first;                   // the oldest line answered ("" when none)
    std::size_t lines;                   // lines answered
    std::string error;                   // the recent lines' error, when any
  };
  const Case cases[] = {
      // 300,000 bytes: the read starts at 37,856, inside line 378.
      {"cut", numbered_lines(3000, 100), std::string("L000379") + std::string(92, '.'), 2621, ""},
      {"exact", numbered_lines(4096, 64), std::string("L000000") + std::string(56, '.'), 4096, ""},
      {"no-line-feed", std::string(300'000, 'a'), "", 0, ""},
      {"empty", std::string(), "", 0, ""},
      {"crlf", std::string("one\r\ntwo\r\nthree"), "one", 3, ""},
      {"missing", std::nullopt, "", 0, "log not found: No such file or directory (os error 2)"},
      {"not-utf8", std::string("ok\n\xff\xfe\n"), "", 0, "log read failed: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path path = dir.path() / (c.name + ".log");
    if (c.content) dir.write(c.name + ".log", *c.content);
    auto lines = recent_log_lines(path, 100'000);
    const auto view = diagnostics_view(path, std::nullopt, {});
    if (!c.error.empty()) {
      ASSERT_FALSE(lines);
      EXPECT_EQ(lines.error(), c.error);
      EXPECT_EQ(view["log_tail"], kLogTailUnavailable);
      continue;
    }
    ASSERT_TRUE(lines) << lines.error();
    ASSERT_EQ(lines->size(), c.lines);
    if (c.lines == 0) {
      EXPECT_EQ(view["log_tail"], "");
      continue;
    }
    EXPECT_EQ(lines->front(), c.first);
    for (const std::string& line : *lines) EXPECT_EQ(line.find('\r'), std::string::npos);
    // The view: the newest 80, newest first.
    const std::string tail = view["log_tail"].get<std::string>();
    const auto shown = split_log_lines(tail);
    ASSERT_EQ(shown.size(), std::min<std::size_t>(80, c.lines));
    EXPECT_EQ(shown.front(), lines->back());
    EXPECT_EQ(shown.back(), (*lines)[lines->size() - shown.size()]);
  }
}

TEST(DiagnosticsLogTail, CountOfRecentLines) {
  koru_test::TempDir dir;
  const auto path = dir.write("tarvo-runtime.log", "a\nb\nc\n");
  const std::pair<std::size_t, std::vector<std::string>> cases[] = {
      {0, {}}, {2, {"b", "c"}}, {3, {"a", "b", "c"}}, {50, {"a", "b", "c"}}};
  for (const auto& [n, expected] : cases) {
    auto lines = recent_log_lines(path, n);
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, expected) << n;
  }
}

TEST(DiagnosticsView, MembersFromTheServiceState) {
  koru_test::TempDir dir;
  const auto path = dir.write("tarvo-runtime.log", "first\nsecond\n");
  const auto view = diagnostics_view(path, std::string("node-7"),
                                     assessment(tarvo_stability::HealthLevel::Warning, 64, 3));
  EXPECT_EQ(view, (nlohmann::json{{"connected_node", "node-7"},
                                  {"health", "warning"},
                                  {"log_path", path.string()},
                                  {"log_tail", "second\nfirst"},
                                  {"stability_score", 64}}));
  EXPECT_TRUE(diagnostics_view(path, std::nullopt, {})["connected_node"].is_null());
}

TEST(DiagnosticsRedaction, ReportLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"connected to node", "connected to node"},
      {"id 0A1B2C3D-4e5f-6a7b-8c9d-0e1f2a3b4c5d ok", "id [UUID_REDACTED] ok"},
      {"run ffff0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5dffff", "run ffff[UUID_REDACTED]ffff"},
      {"authorization: bearer abc.DEF-123 next", "authorization: Bearer [REDACTED] next"},
      {"header BEARER\ttok", "header Bearer [REDACTED]"},
      {"password=hunter2 user=bob", "password=*** user=bob"},
      {R"({"secret": "s3cr3t", "n": 1})", R"({"secret": "***", "n": 1})"},
      {"import vless://0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d@1.2.3.4:443?security=tls#hk done",
       "import [LINK_REDACTED] done"},
      {"link ss://YWVzLTI1Ni1nY206cGFzcw@h.example:8388#n", "link [LINK_REDACTED]"},
      {"Trojan://pw@h:443 and hy2://pw@h:443", "[LINK_REDACTED] and [LINK_REDACTED]"},
      {"fetch https://user:pw@sub.example.com/api/sub?token=abc&flag=1#frag status=200",
       "fetch https://[REDACTED]@sub.example.com/api/sub?[REDACTED]#frag status=200"},
      {R"(url="http://a.example/x?k=v")", R"(url="http://a.example/x?[REDACTED]")"},
      {"proxy http://bob@127.0.0.1:8080 up", "proxy http://[REDACTED]@127.0.0.1:8080 up"},
      {"GET /v1/sub?key=abc HTTP/1.1", "GET /v1/sub?[REDACTED] HTTP/1.1"},
      {"plain https://example.com/path ok? yes", "plain https://example.com/path ok? yes"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(redact_report_line(line), expected) << line;
}

TEST(DiagnosticsEndpoint, BaseUrlAndLevels) {
  const std::pair<std::optional<std::string>, std::string> bases[] = {
      {std::nullopt, "https://builtin.test"},
      {"   ", "https://builtin.test"},
      {"", "https://builtin.test"},
      {"http://127.0.0.1:9///", "http://127.0.0.1:9"},
      {" http://x ", " http://x "},
      {"///", ""},
  };
  for (const auto& [value, expected] : bases) {
    DiagnosticsEndpoint endpoint;
    endpoint.builtin_base = "https://builtin.test/";
    endpoint.env = value ? env_of({{"TARVO_DIAGNOSTICS_BASE", *value}}) : env_of({});
    EXPECT_EQ(diagnostics_base_url(endpoint), expected) << value.value_or("(unset)");
  }
  const std::pair<std::optional<std::string>, ReportLevel> levels[] = {
      {"full", ReportLevel::Full}, {"enhanced", ReportLevel::Full}, {"FULL", ReportLevel::Safe},
      {"safe", ReportLevel::Safe}, {std::nullopt, ReportLevel::Safe}, {" full", ReportLevel::Safe}};
  for (const auto& [level, expected] : levels) EXPECT_EQ(report_level(level), expected) << level.value_or("-");
  EXPECT_EQ(status_with_phrase(503), "503 Service Unavailable");
  EXPECT_EQ(status_with_phrase(599), "599 <unknown status code>");
}

TEST(DiagnosticsIds, DistinctAcrossThreads) {
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& out : made)
    threads.emplace_back([&out] {
      for (int i = 0; i < 500; ++i) out.push_back(new_unique_id());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : made)
    for (const std::string& id : out) {
      EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{16}")) << id;
      all.insert(id);
    }
  EXPECT_EQ(all.size(), 2000u);
}

class DiagnosticsUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(koru_test::have_python_modules(), "/usr/bin/python3 is not available");
    auto started = tarvo_test::start_http_fixture(dir);
    ASSERT_TRUE(started);
    server = std::move(*started);
  }

  DiagnosticsEndpoint endpoint(const std::string& base) const {
    DiagnosticsEndpoint e;
    e.builtin_base = "https://unused.invalid";
    e.env = env_of({{"TARVO_DIAGNOSTICS_BASE", base}});
    // 2025-01-31T06:05:09.12Z
    e.clock = std::make_shared<koru_common::time::ManualTimeSource>(
        std::chrono::sys_seconds{std::chrono::seconds{1738303509}} + std::chrono::milliseconds{120});
    return e;
  }

  koru_common::Result<nlohmann::json, std::string> upload(DiagnosticsReport report, DiagnosticsEndpoint e) {
    asio::io_context io;
    auto done = tarvo_test::run_on(io, upload_diagnostics(std::move(report), std::move(e)));
    if (!done) return koru_common::fail(std::string("upload did not end"));
    return std::move(*done);
  }

  koru_test::TempDir dir;
  tarvo_test::HttpFixture server;
};

TEST_F(DiagnosticsUpload, FullReportCarriesOnlyMaskedLines) {
  std::string log;
  for (int i = 0; i < 120; ++i)
    log += fmt::format(
        "line {} password=hunter{} vless://0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d@1.2.3.4:443?sni=x#n "
        "https://u:pw@sub.example/s?token=t{} Bearer tok{}\r\n",
        i, i, i, i);
  // The tail read stops at 256 KiB; the report takes the whole file.
  log += std::string(300'000, '#') + "\n" + "last line\n";
  const auto path = dir.write("tarvo-runtime.log", log);
  std::vector<ConnStat> history(3);
  history[0].rule = "DIRECT";
  history[1].rule = "direct";
  history[2].rule = "Proxy";
  DiagnosticsReport report{"enhanced", path, assessment(tarvo_stability::HealthLevel::Critical, 10, 7),
                           count_history(history)};

  auto sent = upload(report, endpoint(server.url("/echo///")));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["ok"], true);
  EXPECT_TRUE(RE2::FullMatch((*sent)["report_id"].get<std::string>(), "PENDRA-2025-[0-9a-f]{16}"));
  const auto& echo = (*sent)["server"];
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["path"], "/echo/v1/diagnostics");
  EXPECT_EQ(echo["headers"]["content-type"], "application/json");
  EXPECT_FALSE(echo["headers"].contains("user-agent"));

  const auto body = nlohmann::json::parse(echo["body"].get<std::string>());
  EXPECT_EQ(body["schema_version"], 1);
  EXPECT_EQ(body["metadata"], (nlohmann::json{{"app_version", "0.2.0"},
                                              {"arch", "x86_64"},
                                              {"collected_at", "2025-01-31T06:05:09.120+00:00"},
                                              {"platform", "windows"}}));
  auto decoded = koru_common::base64::decode_standard(body["bundle"].get<std::string>());
  ASSERT_TRUE(decoded);
  const std::string bundle_text(decoded->begin(), decoded->end());
  const auto bundle = nlohmann::json::parse(bundle_text);
  EXPECT_EQ(bundle.dump(), bundle_text);  // compact, keys in ascending order

  EXPECT_EQ(bundle["subscription"],
            (nlohmann::json{{"accepted_nodes", 1}, {"node_count", 3}, {"unsupported_nodes", 0}}));
  EXPECT_EQ(bundle["routing"], (nlohmann::json{{"rule_count", 3}}));
  EXPECT_EQ(bundle["network"], (nlohmann::json{{"attempts", 7}, {"stage", "failed"}}));
  EXPECT_EQ(bundle["runtime"], (nlohmann::json{{"mode", "system_proxy"}}));
  const auto& tail = bundle["log_tail"];
  ASSERT_EQ(tail.size(), 80u);
  EXPECT_EQ(tail[0], "last line");
  EXPECT_EQ(tail[2], "line 119 password=*** [LINK_REDACTED] https://[REDACTED]@sub.example/s?[REDACTED] "
                     "Bearer [REDACTED]");
  for (const auto& line : tail) {
    const std::string text = line.get<std::string>();
    for (std::string_view leak : {"hunter", "vless://", "pw@", "token=", "tok1", "0a1b2c3d"})
      EXPECT_EQ(text.find(leak), std::string::npos) << text;
  }
}

TEST_F(DiagnosticsUpload, LevelsAndUnreadableLog) {
  const auto path = dir.write("tarvo-runtime.log", "one line\n");
  struct Case {
    std::optional<std::string> level;
    stdfs::path log;
    bool has_tail;
  };
  const Case cases[] = {{"full", path, true},
                        {"FULL", path, false},
                        {std::nullopt, path, false},
                        {"full", dir.path() / "absent.log", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level.value_or("(none)") + " " + c.log.filename().string());
    auto sent = upload({c.level, c.log, assessment(tarvo_stability::HealthLevel::Healthy, 100, 0), {}},
                       endpoint(server.url("/echo")));
    ASSERT_TRUE(sent) << sent.error();
    const auto body = nlohmann::json::parse((*sent)["server"]["body"].get<std::string>());
    auto decoded = koru_common::base64::decode_standard(body["bundle"].get<std::string>());
    ASSERT_TRUE(decoded);
    const auto bundle = nlohmann::json::parse(std::string(decoded->begin(), decoded->end()));
    EXPECT_EQ(bundle.contains("log_tail"), c.has_tail);
    EXPECT_EQ(bundle["network"]["stage"], "connected");
  }
}

TEST_F(DiagnosticsUpload, EndpointAnswers) {
  const koru_test::RefusingPort refusing;
  const std::uint16_t closed = refusing.port();
  struct Case {
    std::string base;
    std::string error;  // empty: success with "server" {}
  };
  const Case cases[] = {
      {server.url("/text/links"), ""},
      {server.url("/reject/503/maintenance"), "服务端拒绝：503 Service Unavailable maintenance"},
      {server.url("/status/404"), "服务端拒绝：404 Not Found unknown"},
      {fmt::format("http://127.0.0.1:{}", closed), "上传失败: error sending request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto sent = upload({std::nullopt, dir.path() / "none.log", {}, {}}, endpoint(c.base));
    if (c.error.empty()) {
      ASSERT_TRUE(sent) << sent.error();
      EXPECT_EQ((*sent)["server"], nlohmann::json::object());
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), c.error);
    }
  }
}

}  // namespace
