// The restls plugin's option reader and connect's own checks of hint and
// script.

#include <gtest/gtest.h>

#include "koru_transport/restls.hpp"
#include "support/scripted_stream.hpp"
#include "support/tcp_stream.hpp"

namespace {

using namespace koru_transport;

TEST(RestlsOptions, ReadsRequiredAndOptionalKeys) {
  auto ok = restls_plugin::options(
      "host=cover.example;password=pw;version-hint=TLS13;restls-script=;skip-cert-verify=true;other=1");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->host, "cover.example");
  EXPECT_EQ(ok->version_hint, "tls13");
  EXPECT_FALSE(ok->script) << "an empty script counts as absent";
  EXPECT_TRUE(ok->skip_cert_verify);
  auto forced = restls_plugin::options("host=a;password=pw;version-hint=tls13;force-tls12=true");
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->version_hint, "tls12");

  struct Case {
    const char* opts;
    const char* text;
  } cases[] = {
      {"password=pw;version-hint=tls12", "invalid config: restls: missing required 'host' opt"},
      {"host=a;password=;version-hint=tls12", "invalid config: restls: missing required 'password' opt"},
      {"host=a;password=pw", "invalid config: restls: missing required 'version-hint' opt"},
      {"host=a;password=pw;version-hint=tls14",
       "invalid config: restls: 'version-hint' must be tls12 or tls13, got 'tls14'"},
      {"host=a;password=pw;version-hint=tls12;restls-script=100x",
       "invalid config: restls: invalid script \"100x\": unexpected content"},
  };
  for (const Case& c : cases) {
    auto r = restls_plugin::options(c.opts);
    ASSERT_FALSE(r) << c.opts;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(RestlsConnect, TheScriptIsCheckedBeforeTheHint) {
  struct Case {
    const char* hint;
    std::optional<std::string> script;
    const char* text;
  } cases[] = {
      {"tls14", std::string("1x"), "invalid config: restls: invalid script \"1x\": unexpected content"},
      {"TLS14", std::nullopt,
       "invalid config: restls: invalid version hint 'tls14' — expected tls12 or tls13"},
      {"", std::string(""), "invalid config: restls: invalid version hint '' — expected tls12 or tls13"},
  };
  for (const Case& c : cases) {
    restls::Settings s;
    s.host = "a";
    s.password = {'p'};
    s.version_hint = c.hint;
    s.script = c.script;
    std::string text;
    koru_transport::testing::run_bounded([&]() -> asio::awaitable<void> {
      auto r = co_await restls::connect(std::make_unique<koru_transport::testing::ScriptedStream>(), s);
      if (!r) text = r.error().message();
    });
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace
