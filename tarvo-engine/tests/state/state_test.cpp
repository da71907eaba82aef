/*
 * Checks the engine's lifecycle states and the texts around them. The first test compares every
 * pair of statuses with a table of allowed moves, and the two EngineState tests rely on that table
 * to steer a state object into a failure or an end. They then read back the status, the last
 * reason and the last error, and count what the watches were told. The remaining tests feed fixed
 * inputs to the masking, error and back-end functions and compare the results with literal texts
 * and codes.
 */
#include "tarvo_engine/state.hpp"

#include <gtest/gtest.h>

#include <koru_common/log.hpp>

#include "tarvo_engine/adapter.hpp"
#include "tarvo_engine/error.hpp"

namespace tarvo_engine {
namespace {

using S = EngineStatus;

TEST(EngineStatus, TransitionTable) {
  // The position in this list is both the row and the column in the table below. The loops run to
  // `all.size()` while the table is fixed at five by five, so a new status needs an entry here, a
  // new row and a new column together.
  const std::vector<S> all = {S::stopped(), S::starting(), S::running("127.0.0.1:1"), S::stopping(),
                              S::failed("x")};
  // Rows: from; columns: to, in the order of `all`.
  const bool allowed[5][5] = {
      {true, true, false, false, false},  // Stopped
      {false, true, true, false, true},   // Starting
      {false, false, true, true, true},   // Running
      {true, false, false, true, true},   // Stopping
      {false, true, false, false, true},  // Failed
  };
  // For example, i = 1 and j = 3 is Starting to Stopping, which is false: a start has to reach
  // Running or Failed first. The diagonal is true throughout, because there a status is compared
  // with an equal one.
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = 0; j < all.size(); ++j)
      EXPECT_EQ(all[i].can_transition_to(all[j]), allowed[i][j])
          << all[i].display() << " -> " << all[j].display();
  // The diagonal holds only when the payload is equal too. A Failed status cannot swap its text
  // for another, nor a Running one its address, without passing through a different status.
  EXPECT_FALSE(S::failed("a").can_transition_to(S::failed("b")));
  EXPECT_FALSE(S::running("127.0.0.1:1").can_transition_to(S::running("127.0.0.1:2")));
  EXPECT_EQ(S::running("127.0.0.1:7").display(), "Running (SOCKS5 127.0.0.1:7)");
  EXPECT_EQ(S::failed("boom").display(), "Failed: boom");
}

TEST(EngineState, SetFailedIsGuardedAndRecordsTheReason) {
  // The capture is in place before the first call, so that the record of the early refusal is
  // among those checked.
  koru_common::log::Capture capture;
  EngineState state;
  // Stopped to Failed is not in the table, so the call returns false and the status stays Stopped.
  EXPECT_FALSE(state.set_failed(StartReason::InitialStart, "early"));
  EXPECT_EQ(state.status(), S::stopped());
  EXPECT_EQ(state.last_reason(), StartReason::InitialStart);
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Error,
                               "illegal engine state transition rejected (would bypass lifecycle)"));
  // Starting is entered first because a state that is still Stopped cannot fail.
  EXPECT_TRUE(state.transition(S::starting(), StartReason::ManualRestart));
  EXPECT_TRUE(state.set_failed(StartReason::UnexpectedExit, "first"));
  EXPECT_EQ(state.status().display(), "Failed: first");
  EXPECT_TRUE(state.set_failed(StartReason::UnexpectedExit, "first"));  // to itself
  // Failed with another text counts as a different status, so this is refused and the first text
  // survives.
  EXPECT_FALSE(state.set_failed(StartReason::Shutdown, "second"));
  EXPECT_EQ(state.status().display(), "Failed: first");
  // The reason is recorded even though the move was refused: it was UnexpectedExit before the
  // rejected call and is Shutdown after it.
  EXPECT_EQ(state.last_reason(), StartReason::Shutdown);
  const auto records = capture.records();
  const auto info = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "engine status transition" && r.level == koru_common::log::Level::Info;
  });
  // This has to be an ASSERT, since the next line dereferences the iterator and must not run on
  // the end of the list.
  ASSERT_NE(info, records.end());
  EXPECT_EQ(info->target, kStateTarget);
}

// Only a Running state ends by itself; each end reaches every watch that
// still has its handle, once, after the status and the error are in place.
TEST(EngineState, EndByItselfTellsTheWatchesWhileTheirHandlesLive) {
  auto state = std::make_shared<EngineState>();
  std::vector<std::string> first, second;
  auto a = EngineState::watch_ends(state, [&](std::string_view why) {
    // Reading the error inside the callback is what proves the order: it would still be unset if
    // the watches were told before the error was stored.
    EXPECT_EQ(state->last_error(), "the error");
    first.emplace_back(why);
  });
  // Held in an optional so that this one handle can be dropped halfway through the test while the
  // other lives on.
  std::optional<EngineState::EndWatchHandle> b =
      EngineState::watch_ends(state, [&](std::string_view why) { second.emplace_back(why); });

  // Each state as the lifecycle reaches it from Stopped; only Running ends.
  const S up = S::running("127.0.0.1:1");
  const std::vector<std::vector<S>> ways = {
      {}, {S::starting()}, {S::starting(), up, S::stopping()}, {S::starting(), up}};
  for (const auto& way : ways) {
    // The empty way must be ruled out first, because `back()` on an empty vector is undefined.
    const bool ends = !way.empty() && way.back() == up;
    auto fresh = std::make_shared<EngineState>();
    std::size_t told = 0;
    // The handle needs a name that lasts for the whole round. A discarded one would end the watch
    // at once and `told` would stay 0.
    auto h = EngineState::watch_ends(fresh, [&](std::string_view) { ++told; });
    // A refused step stops the test, as the checks below would otherwise judge a state the way
    // never reached.
    for (const S& step : way) ASSERT_TRUE(fresh->transition(step, StartReason::InitialStart));
    const S before = fresh->status();
    // The first argument becomes the Failed text and the second the last error, so ("gone", "why")
    // gives "Failed: gone" with the error "why". When the end is refused, the status equals the
    // copy taken above and no error is set.
    EXPECT_EQ(fresh->end_by_itself("gone", "why"), ends) << before.display();
    EXPECT_EQ(told, ends ? 1u : 0u) << before.display();
    EXPECT_EQ(fresh->status(), ends ? S::failed("gone") : before);
    EXPECT_EQ(fresh->last_error(), ends ? std::optional<std::string>("why") : std::nullopt);
    if (ends) {
      EXPECT_EQ(fresh->last_reason(), StartReason::UnexpectedExit);
      EXPECT_FALSE(fresh->end_by_itself("gone", "why"));  // a Failed one does not end again
      EXPECT_EQ(told, 1u);
    }
  }

  ASSERT_TRUE(state->transition(S::starting(), StartReason::InitialStart));
  ASSERT_TRUE(state->transition(S::running("127.0.0.1:2"), StartReason::InitialStart));
  ASSERT_TRUE(state->end_by_itself("first end", "the error"));
  // The watches receive the status text, not the error text.
  EXPECT_EQ(first, std::vector<std::string>{"first end"});
  EXPECT_EQ(second, std::vector<std::string>{"first end"});
  // A dropped handle is told nothing more; a moved one goes on.
  b.reset();
  EngineState::EndWatchHandle moved = std::move(a);
  // Failed may go back to Starting, so the same state, with its watches still registered, can run
  // and end a second time.
  ASSERT_TRUE(state->transition(S::starting(), StartReason::ManualRestart));
  ASSERT_TRUE(state->transition(S::running("127.0.0.1:3"), StartReason::ManualRestart));
  ASSERT_TRUE(state->end_by_itself("second end", "the error"));
  EXPECT_EQ(first, (std::vector<std::string>{"first end", "second end"}));
  EXPECT_EQ(second, std::vector<std::string>{"first end"});
  // A handle may outlive its state.
  auto outliving = EngineState::watch_ends(state, [](std::string_view) {});
  // The test gives up its own pointer while both handles are still in scope. They are destroyed
  // afterwards, so letting go of a handle must not depend on this pointer.
  state.reset();
}

TEST(Redactor, MasksSecretValuesOnly) {
  // An unquoted value ends at a blank or comma, so only "abc" of "abc def" is masked, while a
  // quoted one is masked whole and keeps its quotes. A key without a value stays as it is, and
  // "bypass" must not match through the "pass" inside it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"password: hunter2", "password: ***"},
      {"proxy 'a': password=hunter2, port=1", "proxy 'a': password=***, port=1"},
      {R"({"api_key":"sk-123","name":"x"})", R"({"api_key":"***","name":"x"})"},
      {"Token = abc def", "Token = *** def"},
      {"obfs-password: 'q w'", "obfs-password: '***'"},
      {"uuid: 1234-5678 secret:s3", "uuid: *** secret:***"},
      {"no secrets here: port=1", "no secrets here: port=1"},
      {"password:", "password:"},
      {"bypass: yes", "bypass: yes"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(adapter::redact_secrets(in), out) << in;
}

TEST(EngineErrors, TextsHintsAndFailureCodes) {
  // The detail is itself a full status text, which is why "Running" follows "running on".
  // StartupTimedOut drops its detail, and Other is nothing but its detail.
  EXPECT_EQ((EngineError{EngineError::Kind::AlreadyRunning, "Running (SOCKS5 127.0.0.1:1)"}).message(),
            "engine is already running on Running (SOCKS5 127.0.0.1:1)");
  EXPECT_EQ((EngineError{EngineError::Kind::StartupTimedOut, "ignored"}).message(),
            "engine startup timed out");
  EXPECT_EQ((EngineError{EngineError::Kind::Other, "plain"}).message(), "plain");
  EXPECT_EQ(engine_error_hint({EngineError::Kind::InvalidConfig, ""}),
            "节点配置无效，请检查节点信息后重试。");
  EXPECT_EQ(engine_error_hint({EngineError::Kind::SystemProxyEnableFailed, ""}),
            "系统代理设置失败，请检查网络设置后重试。");
  // Several texts hold words that could suit more than one code. The Xray one mentions "config"
  // yet must give XrayFailed, and "connection_failed" is not enough for ConnectionRefused.
  const std::vector<std::pair<std::string, FailureCode>> cases = {
      {"VLESS_AUTH_FAILED", FailureCode::VlessAuthFailed},
      {"Config parse failed: line 1: bad", FailureCode::ConfigInvalid},
      {"listener exited unexpectedly", FailureCode::ListenerExited},
      {"dial 1.2.3.4:443: connection refused", FailureCode::ConnectionRefused},
      {"tls handshake timeout", FailureCode::HandshakeTimeout},
      {"Xray 启动失败: xray not ready (check config/log)", FailureCode::XrayFailed},
      {"Bind error: Address already in use", FailureCode::PortInUse},
      {"connection_failed", FailureCode::Unknown},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(classify_failure(text), code) << text;
  EXPECT_EQ(failure_code_text(FailureCode::HandshakeTimeout), "HANDSHAKE_TIMEOUT");
  EXPECT_EQ(failure_stage(FailureCode::Unknown), "unknown");
  EXPECT_EQ(failure_kind(FailureCode::Unknown), "unknown");
  EXPECT_FALSE(failure_hint(FailureCode::ConnectionRefused).empty());
}

TEST(Backends, ProtocolsServed) {
  // The two back ends differ in both directions: wireguard is served by Xray alone and socks5 by
  // Embedded alone. The upper-case name is refused, so callers cannot count on case folding.
  EXPECT_TRUE(backend_supports_protocol(BackendKind::Xray, "wireguard"));
  EXPECT_FALSE(backend_supports_protocol(BackendKind::Embedded, "wireguard"));
  EXPECT_TRUE(backend_supports_protocol(BackendKind::Embedded, "socks5"));
  EXPECT_FALSE(backend_supports_protocol(BackendKind::Xray, "socks5"));
  EXPECT_FALSE(backend_supports_protocol(BackendKind::Embedded, "HTTP"));
}

}  // namespace
}  // namespace tarvo_engine
