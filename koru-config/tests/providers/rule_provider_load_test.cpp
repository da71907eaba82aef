// Rule providers: payload form detection (MRS by magic whatever the format
// says, YAML, text), the download board (at most four downloads at once
// against slow loopback URLs; a worker that ends early fills every slot), and
// the records built from prefetched, cached and failed payloads.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_common/user_agent.hpp>
#include "../../koru-rules/tests/support/mrs_encoder.hpp"
#include "document/raw_config.hpp"
#include "providers/rule_provider_load.hpp"
#include "support/scripted_http_server.hpp"
#include "koru_test/peer_process.hpp"

namespace koru_config {
namespace {

namespace fs = std::filesystem;
using koru_common::log::Capture;
using koru_common::log::Level;
using koru_rules::RuleSetBehavior;
using koru_rules::RuleSetFormat;
using providers::PayloadOutcome;

using koru_test::TempDir;

// The text passed in must hold entries indented by two spaces, because it is glued under a
// top-level key. A parse failure is recorded without stopping the caller. The streamed error() is
// evaluated only when the expectation fails, so it is not called on a successful result.
RawRuleProviders entries_of(const std::string& yaml) {
  auto parsed = yaml_tree::read_document("rule-providers:\n" + yaml);
  EXPECT_TRUE(parsed) << parsed.error().to_string();
  // A document that parses but carries no providers gives an empty map, the same as a failed
  // parse. The map is returned by value, so a caller must keep it in a local for as long as
  // FetchAllInputs::entries points at it.
  return parsed && parsed->rule_providers ? *parsed->rule_providers : RawRuleProviders{};
}

// The iterator pair copies the full byte range, so zero bytes inside the binary form do not cut
// the text short.
std::string text_of(const mrs_test::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(RulePayload, FormDetection) {
  // Two entries go into the binary fixture, which is where the count in "mrs:2" comes from.
  const std::string mrs =
      text_of(mrs_test::native_file(0, mrs_test::string_entries({"a.example", "b.example"})));
  struct Case {
    const char* name;
    std::string bytes;
    RuleSetBehavior behavior;
    std::optional<RuleSetFormat> format;
    bool strict;
    // Error texts are matched as prefixes. The damaged MRS case relies on this: it fixes "mrs
    // parse error: " and leaves the parser's detail open.
    std::string outcome;  // "<format>:<entries>" or the error text
  };
  // Blank YAML items are dropped from the count, so three items give "yaml:2". They still take up
  // an index: in the strict case 'a.example' is item 0, the blank is item 1 and the number 3 is
  // item 2, which the error names. The CR LF text has five lines, of which the empty one and the
  // comment are skipped and "  b.example  " is trimmed. The damaged payload starts with the magic,
  // so it must be reported as broken MRS and not be retried as YAML or text.
  const Case cases[] = {
      {"MRS under a yaml format", mrs, RuleSetBehavior::Domain, RuleSetFormat::Yaml, false, "mrs:2"},
      {"MRS without a format", mrs, RuleSetBehavior::Domain, std::nullopt, false, "mrs:2"},
      {"yaml by default", "payload: ['a.example', '  ', 'b.example']", RuleSetBehavior::Domain, std::nullopt,
       false, "yaml:2"},
      {"yaml item not a text, strict", "payload: ['a.example', ' ', 3]", RuleSetBehavior::Domain,
       std::nullopt, true, "rule-set 'payload' item 2 is not a string"},
      {"yaml bare sequence", "['a.example']", RuleSetBehavior::Domain, std::nullopt, false,
       "rule-set yaml missing 'payload' key"},
      {"text with CR LF, blanks and comments", "a.example\r\n\r\n# note\r\n  b.example  \r\n",
       RuleSetBehavior::Domain, RuleSetFormat::Text, false, "text:2"},
      {"text of addresses", "10.0.0.0/8\n192.168.0.0/16\n", RuleSetBehavior::IpCidr, RuleSetFormat::Text,
       false, "text:2"},
      {"neither MRS nor UTF-8", std::string("\xff\xfe\x01\x02", 4), RuleSetBehavior::Domain, std::nullopt,
       false, "payload is not valid UTF-8"},
      {"damaged MRS", "MRS!\x01", RuleSetBehavior::Domain, std::nullopt, false, "mrs parse error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = rule_provider::payload_to_rule_set(c.bytes, c.behavior, c.format, {}, c.strict, true);
    std::string got;
    if (built) {
      const char* form = built->format == RuleSetFormat::Mrs    ? "mrs"
                         : built->format == RuleSetFormat::Text ? "text"
                                                                : "yaml";
      got = fmt::format("{}:{}", form, built->set->size());
      // A case that expects an error but builds a set still fails here, because a value such as
      // "yaml:1" is compared with the error text. The reverse also fails, since no error starts
      // with "mrs:2".
      EXPECT_EQ(got, c.outcome);
    } else {
      EXPECT_TRUE(built.error().starts_with(c.outcome)) << built.error();
    }
  }
}

// Six slow downloads: the server never sees more than four at once, and
// every provider ends with its payload.
TEST(RuleProviderBoard, AtMostFourDownloadsAtOnce) {
  ::test_support::ScriptedServer server;
  // The port goes into every URL below, so the test stops here if the server did not start.
  ASSERT_NE(server.port(), 0);
  internal_http::Limits limits;
  limits.dial_timeout = std::chrono::milliseconds(10000);
  limits.response_timeout = std::chrono::milliseconds(10000);
  // These limits outlive the call and apply to later downloads too, which is why the test puts the
  // defaults back as its last step.
  rule_provider::set_download_limits(limits);
  std::string yaml;
  for (int i = 0; i < 6; ++i) {
    // Doubled braces come out as single ones, so the first line reads "  r0: {type: http, ...}"
    // with a URL ending in /slow/r0. A separate path for each provider lets the body check below
    // tell the downloads apart.
    yaml += fmt::format("  r{}: {{type: http, behavior: domain, format: text, url: '{}'}}\n", i,
                        server.url(fmt::format("/slow/r{}", i)));
  }
  const auto entries = entries_of(yaml);
  auto payloads = rule_provider::load_all(entries, std::nullopt, nullptr, {}, std::string("koru-test"));
  ASSERT_EQ(payloads.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    // at() throws if a provider is absent, which gtest reports as a failure. The body must name
    // its own provider, so payloads stored under the wrong name would be noticed even though all
    // six arrived.
    const auto& got = payloads.at(fmt::format("r{}", i));
    EXPECT_EQ(got.kind, PayloadOutcome::Kind::Downloaded) << got.failure;
    EXPECT_EQ(got.bytes, fmt::format("r{}.example\n", i));
  }
  asio::io_context io;
  std::string most;
  // The server is asked for the highest number of downloads it saw at one time. The request comes
  // after load_all has returned, when all six are finished. A failed fetch leaves `most` empty.
  asio::co_spawn(io, internal_http::fetch_body(server.url("/slow-max"), {}, nullptr, limits),
                 [&](std::exception_ptr, internal_http::FetchResult<std::vector<std::uint8_t>> body) {
                   if (body) most.assign(body->begin(), body->end());
                 });
  // run_for returns as soon as the fetch is done; twenty seconds is only the upper bound.
  io.run_for(std::chrono::seconds(20));
  // This must stop the test before std::stoi, which throws on an empty string.
  ASSERT_FALSE(most.empty());
  EXPECT_LE(std::stoi(most), 4);
  // The lower bound shows that downloads overlap: a loader that ran them one by one would report 1
  // and still meet the cap. Exactly four is not demanded, because the overlap depends on timing.
  EXPECT_GE(std::stoi(most), 2);
  rule_provider::set_download_limits({});
}

// A worker that ends before its downloads do leaves no slot pending; the
// first outcome posted to a slot wins.
TEST(RuleProviderBoard, AnEarlyExitFillsEverySlot) {
  // The thread's lambda copies the shared pointer, so the board is owned by both threads and lives
  // until the later of them is done with it.
  auto board = std::make_shared<rule_provider::DownloadBoard>(3);
  std::thread worker([board]() {
    // The guard is declared before the posts, so its destructor runs after them at the end of the
    // lambda. By then slot 1 holds its outcome and only slots 0 and 2 are left for the guard to
    // fill.
    rule_provider::WorkerExitGuard guard(board);
    board->post(1, {std::string("bytes"), ""});
    board->post(1, {std::nullopt, "second outcome"});
  });
  // The outcomes are taken before the join, so the worker may not even have started. take_all
  // therefore has to wait until all three slots are filled, and an unfilled slot would hang the
  // test here.
  auto outcomes = board->take_all();
  worker.join();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].failure, "the download worker exited");
  EXPECT_EQ(outcomes[1].bytes, "bytes");
  EXPECT_EQ(outcomes[2].failure, "the download worker exited");
}

// Null stands for both an absent name and a provider of another dynamic type, so callers assert on
// the result before using it. The returned pointer shares ownership with the map.
std::shared_ptr<rule_provider::RuleProviderRecord> record_of(const providers::RuleProviderMap& map,
                                                             const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : std::dynamic_pointer_cast<rule_provider::RuleProviderRecord>(it->second);
}

// The records of an "http" provider from each kind of prefetched payload.
TEST(RuleProviderRecords, FromPrefetchedPayloads) {
  TempDir dir;
  // The interval of 3600 seconds decides which cached payloads count as stale in the cases below.
  const auto entries = entries_of(
      "  r: {type: http, behavior: domain, format: text, url: 'http://127.0.0.1:1/r', interval: 3600}\n");
  // The cache file is named after the provider and ends in .yaml even though the format here is
  // text.
  const fs::path cache = dir.path() / "rule-providers" / "r.yaml";
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  struct Case {
    const char* name;
    PayloadOutcome payload;
    std::size_t entries;
    std::optional<rule_provider::FetchStatus> status;
    std::string last_error;
    bool cache_written;
  };
  // The constructor takes only the bytes, so the other fields are set afterwards to describe each
  // kind of payload.
  auto outcome = [](PayloadOutcome::Kind kind, std::optional<std::string> bytes,
                    std::optional<std::int64_t> at, std::string failure) {
    PayloadOutcome o(std::move(bytes));
    o.kind = kind;
    o.modified = at;
    o.failure = std::move(failure);
    return o;
  };
  // An age of 10 seconds is below the interval of 3600 and leaves no status, while 7200 is above
  // it and makes a refresh due. A cached payload with no time is treated as due as well. A failed
  // or unparsable download still gives a record, with zero entries, a Failed status and the reason
  // kept in last_error. Only a download that parses is written to the cache.
  const Case cases[] = {
      {"downloaded", outcome(PayloadOutcome::Kind::Downloaded, "a.example\nb.example\n", {}, ""), 2,
       std::nullopt, "", true},
      {"fresh cache", outcome(PayloadOutcome::Kind::Cached, "a.example\n", now - 10, ""), 1, std::nullopt, "",
       false},
      {"stale cache", outcome(PayloadOutcome::Kind::Cached, "a.example\n", now - 7200, ""), 1,
       rule_provider::FetchStatus::RefreshDue, "", false},
      {"cache without a time", outcome(PayloadOutcome::Kind::Cached, "a.example\n", std::nullopt, ""), 1,
       rule_provider::FetchStatus::RefreshDue, "", false},
      {"failed download", outcome(PayloadOutcome::Kind::Failed, std::nullopt, {}, "HTTP 503"), 0,
       rule_provider::FetchStatus::Failed, "HTTP 503", false},
      {"download that does not parse", outcome(PayloadOutcome::Kind::Downloaded, "\xff\xfe", {}, ""), 0,
       rule_provider::FetchStatus::Failed,
       "ignoring the payload, which does not parse: payload is not valid UTF-8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a cache file, so a file found later was written by that case.
    fs::remove(cache);
    auto payloads = std::make_shared<providers::RulePayloadSet>();
    // The payload set is made once for each case and shared by both passes of the inner loop. That
    // sharing is what allows the second pass to know that the download has already been written.
    payloads->emplace("r", c.payload);
    rule_provider::FetchAllInputs in;
    in.entries = &entries;
    in.provider_dir = dir.path();
    in.payloads = payloads;
    // Lenient runs first and strict second, and the cache expectation depends on this order: the
    // first pass writes the file and the second must not.
    for (bool strict : {false, true}) {
      in.strict = strict;
      auto built = rule_provider::fetch_all(in);
      // Strict mode does not turn a failed download into a failed pass: the "HTTP 503" case has to
      // succeed here in both modes.
      ASSERT_TRUE(built) << built.error().message;
      auto r = record_of(*built, "r");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->current()->size(), c.entries);
      EXPECT_EQ(r->status(), c.status);
      EXPECT_EQ(r->last_error().value_or(""), c.last_error);
      // The same prefetched download is written once, however often it is used.
      EXPECT_EQ(fs::exists(cache), c.cache_written && !strict);
      // Removing the file between the passes makes a second write visible; otherwise the file from
      // the lenient pass would still be there.
      fs::remove(cache);
    }
  }
}

// File and inline providers: their failures leave them out (lenient, with a
// warning) or fail the pass (strict).
TEST(RuleProviderRecords, FileAndInlineFailures) {
  TempDir dir;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a provider reads it.
  std::ofstream(dir.path() / "bad.yaml") << "payload: oops\n";
  std::ofstream(dir.path() / "good.txt") << "a.example\n";
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;  // the strict error; the lenient warning carries the same reason
    std::size_t built;  // providers built in lenient mode
  };
  // An interval is accepted on a file provider but refused on an inline one. Behaviour names are
  // matched without regard to case, so "IP-CIDR" loads. The unknown proxy fails with its own
  // wording, "download-proxy resolution failed", instead of "failed to load".
  const Case cases[] = {
      {"file loads", "  f: {type: file, behavior: domain, format: text, path: good.txt, interval: 86400}\n",
       "", 1},
      {"file does not parse", "  f: {type: file, behavior: domain, path: bad.yaml}\n",
       "rule-provider 'f' failed to load (strict mode): rule-set 'payload' is not a sequence", 0},
      {"inline with an interval",
       "  f: {type: inline, behavior: domain, interval: 60, payload: [a.example]}\n",
       "rule-provider 'f' failed to load (strict mode): rule-provider 'f': inline providers cannot refresh; "
       "remove the `interval:` field",
       0},
      {"unknown type", "  f: {type: ftp, behavior: domain}\n",
       "rule-provider 'f' failed to load (strict mode): unknown rule-provider type: ftp", 0},
      {"behaviour in capitals", "  f: {type: inline, behavior: IP-CIDR, payload: ['10.0.0.0/8']}\n", "", 1},
      {"unknown download proxy",
       "  f: {type: http, behavior: domain, url: 'http://127.0.0.1:1/', proxy: nowhere}\n",
       "rule-provider 'f': download-proxy resolution failed (strict mode): download proxy 'nowhere' is not a "
       "known "
       "proxy or group",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = entries_of(c.yaml);
    std::vector<std::pair<std::string, std::string>> warnings;
    rule_provider::FetchAllInputs in;
    in.entries = &entries;
    in.provider_dir = dir.path();
    in.warnings = &warnings;
    auto lenient = rule_provider::fetch_all(in);
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->size(), c.built);
    // Each case has a single provider, so leaving it out gives exactly one warning and building it
    // gives none. The check comes before the strict pass, which uses the same vector.
    EXPECT_EQ(warnings.size(), c.built == 1 ? 0u : 1u);
    in.strict = true;
    auto strict = rule_provider::fetch_all(in);
    // Success is mapped to an empty string, so cases with an empty `error` also assert that strict
    // mode succeeds.
    EXPECT_EQ(strict ? std::string() : strict.error().message, c.error);
  }
}

// The record of one "http" domain provider "r" at `url` (more keys in
// `more`), built on the cached payload `cached`: its refresh is due.
koru_common::Result<providers::RuleProviderMap, ConfigError> built_on_its_cache(const std::string& url,
                                                                               const std::string& more,
                                                                               const std::string& cached,
                                                                               const fs::path& dir) {
  // `more` is placed straight after the URL and before the closing brace, so it must be empty or
  // begin with a comma. The entries die when this function returns, while callers refresh the map
  // afterwards, so the records must not depend on them.
  const auto entries =
      entries_of(fmt::format("  r: {{type: http, behavior: domain, format: text, url: '{}'{}}}\n", url, more));
  auto payloads = std::make_shared<providers::RulePayloadSet>();
  PayloadOutcome payload(cached);
  // No modification time is set here, and a cached payload without one counts as due for a
  // refresh.
  payload.kind = PayloadOutcome::Kind::Cached;
  payloads->emplace("r", payload);
  rule_provider::FetchAllInputs in;
  in.entries = &entries;
  in.provider_dir = dir;
  in.payloads = payloads;
  return rule_provider::fetch_all(in);
}

// A provider whose cache is due for a refresh downloads again in the
// background (in the running core) and installs the new set on success.
TEST(RuleProviderRecords, RefreshDueInstallsTheNewSet) {
  ::test_support::ScriptedServer server;
  ASSERT_NE(server.port(), 0);
  TempDir dir;
  auto built = built_on_its_cache(server.url("/slow/fresh"), "", "a.example\nb.example\n", dir.path());
  ASSERT_TRUE(built) << built.error().message;
  auto r = record_of(*built, "r");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status(), rule_provider::FetchStatus::RefreshDue);
  EXPECT_EQ(r->current()->size(), 2u);
  // The matcher is taken before the refresh on purpose, to show that a holder sees the new set
  // without asking for another matcher.
  auto matcher = r->matcher();
  rule_provider::refresh_due(*built);
  // The refresh runs in the background, so the checks below would race with it without this wait.
  rule_provider::wait_refreshes();
  EXPECT_EQ(r->current()->size(), 1u);
  // The matcher handed out before answers from the new set.
  EXPECT_TRUE(matcher->contains_domain("fresh.example"));
  EXPECT_FALSE(matcher->contains_domain("a.example"));
  std::ifstream written(dir.path() / "rule-providers" / "r.yaml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "fresh.example\n");
}

// The refresh download says who asks: the core's User-Agent as it stands when
// the refresh runs (the document's "global-ua", else the built-in one), or
// the provider's own header, never both. The echoed request lands in the
// provider's cache.
TEST(RuleProviderRecords, RefreshesCarryTheUserAgent) {
  ::test_support::ScriptedServer server;
  ASSERT_NE(server.port(), 0);
  struct Case {
    const char* name;
    std::optional<std::string> global_ua;
    std::string header;  // the entry's "header" block, or ""
    std::string sent;
  };
  // The provider's header is sent with the lower-case spelling used in the document. In that case
  // the global agent is set too, so the test also shows which of the two wins.
  const Case cases[] = {
      {"the built-in agent", std::nullopt, "", "User-Agent: koru/0.30.0\r\n"},
      {"global-ua", "pendra/2.0", "", "User-Agent: pendra/2.0\r\n"},
      {"the provider's own", "pendra/2.0", ", header: {user-agent: [own/1]}", "user-agent: own/1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The override is shared by the process, so it is set for every case; nullopt clears what an
    // earlier case left behind.
    koru_common::user_agent::set_user_agent_override(c.global_ua);
    TempDir dir;
    auto built = built_on_its_cache(server.url("/echo"), c.header, "a.example\n", dir.path());
    ASSERT_TRUE(built) << built.error().message;
    rule_provider::refresh_due(*built);
    rule_provider::wait_refreshes();
    // Binary mode keeps the CR LF pairs, which the expected header lines include.
    std::ifstream written(dir.path() / "rule-providers" / "r.yaml", std::ios::binary);
    const std::string request(std::istreambuf_iterator<char>(written), {});
    EXPECT_NE(request.find(c.sent), std::string::npos) << request;
    std::size_t agents = 0;
    // Leaving out the first letter lets one search match both "User-" and "user-"; the two loops
    // cover the two spellings of "Agent". A request carrying both the global agent and the
    // provider's own would count 2. Advancing `at` by one keeps the loop from finding the same
    // match again.
    for (std::size_t at = 0; (at = request.find("ser-Agent: ", at)) != std::string::npos; ++at) ++agents;
    for (std::size_t at = 0; (at = request.find("ser-agent: ", at)) != std::string::npos; ++at) ++agents;
    EXPECT_EQ(agents, 1u) << request;
  }
  // Later tests in this process must see the built-in agent again.
  koru_common::user_agent::set_user_agent_override(std::nullopt);
}

}  // namespace
}  // namespace koru_config
