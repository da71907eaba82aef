// The Xray core update against nginx with TLS from a test CA on 127.0.0.1:
// the release query, Python-made archives carrying the stand-in Xray
// program, digest files good and bad, refused tags and redirect hops, and a
// SIGKILL at any point of the install leaving a usable version active.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <koru_common/log.hpp>
#include <tarvo_runtime/paths.hpp>
#include <tarvo_subscription/update.hpp>

#include "koru_test/peer_process.hpp"
#include "koru_test/require_peer.hpp"
#include "pendra_service/integrity.hpp"
#include "pendra_service/xray_update.hpp"
#include "support/http_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/xray_release.hpp"

namespace pendra_service {
namespace {

using nlohmann::json;
using pendra_service_test::make_zip;
using pendra_service_test::publish;
using pendra_service_test::release_entries;
using pendra_service_test::stand_in;
using Server = pendra_service_test::XrayReleaseServer;
using pendra_service_test::kDownloads;
using pendra_service_test::slurp;
using pendra_service_test::spill;
namespace log = koru_common::log;
namespace stdfs = std::filesystem;

// A data folder with Xray 1.8.4 installed and active, found through the
// real locator.
struct DataFolder {
  pendra_service_test::TempDir base{"xray-data"};
  stdfs::path dir = base / "Pendra";  // the data folder under APPDATA
  stdfs::path kernels = dir / "kernels" / "xray";

  DataFolder() {
    stdfs::create_directories(kernels / "1.8.4");
    spill(kernels / "1.8.4" / "xray", stand_in("1.8.4"));
    ::chmod((kernels / "1.8.4" / "xray").c_str(), 0755);
    spill(kernels / "current.txt", "1.8.4");
    ::setenv("APPDATA", base.path().c_str(), 1);
    ::unsetenv("XRAY_BIN_DIR");
  }
  ~DataFolder() { ::unsetenv("APPDATA"); }

  // `locate` is left empty, so the installed version is found through the environment set by the
  // constructor. Both base addresses and the allowed asset host point at the local server, whose
  // certificate verifies only through the extra CA file.
  XrayUpdateContext context(const Server& server, std::string channel = "stable") const {
    return {.channel = std::move(channel),
            .kernel_dir = kernels,
            .stats_path = dir / "stats.json",
            .endpoints = {.api_base = server.base(),
                          .download_base = server.base(),
                          .asset_host = "127.0.0.1",
                          .extra_ca_file = server.certs->ca_pem.string()},
            .locate = {}};
  }

  // The walk starts at `base` but names are relative to `dir`, so the data folder itself shows as
  // "." and anything written beside it would show as "../name". Directory iteration has no fixed
  // order, hence the sort.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(base.path()))
      out.push_back(stdfs::relative(e.path(), dir).string());
    std::ranges::sort(out);
    return out;
  }
};

// Each call gets its own `io_context`, so nothing pending carries over to the next operation.
// After 90 seconds the test is marked failed and a default-constructed `T` is returned just to let
// the caller go on; `T` must therefore be default-constructible.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto out = tarvo_test::run_on(io, std::move(op), std::chrono::seconds(90));
  EXPECT_TRUE(out.has_value()) << "the operation did not end";
  return out ? std::move(*out) : T{};
}

// Python is looked for before the server is started. The macro expands to two statements, so it
// cannot be the unbraced body of an `if`.
#define REQUIRE_SERVER(server)                                                                    \
  KORU_REQUIRE_PEER(koru_test::have_python_modules("zipfile"), "python3 with zipfile is missing"); \
  KORU_REQUIRE_PEER((server).start(), "nginx or openssl is missing")

TEST(XrayUpdate, CheckComparesInstalledWithTheChannelsNewest) {
  Server server;
  REQUIRE_SERVER(server);
  DataFolder data;
  server.release("v1.8.24");
  // The pre-release stands first in the list, so a channel that reads the list gets 25.1.1-pre,
  // while one that asks for the latest release gets 1.8.24.
  spill(server.www / "list.json", R"([{"tag_name":"v25.1.1-pre"},{"tag_name":"v1.8.24"}])");
  struct Row {
    const char* channel;
    const char* latest;
    bool available;
  };
  // Channel names are case-sensitive: "beta" and "preview" read the list, but "Beta" is not
  // recognised and falls back to the stable query.
  for (const Row& row : {Row{"stable", "1.8.24", true}, Row{"beta", "25.1.1-pre", true},
                         Row{"preview", "25.1.1-pre", true}, Row{"Beta", "1.8.24", true}}) {
    SCOPED_TRACE(row.channel);
    auto check = run(xray_update_check(data.context(server, row.channel)));
    ASSERT_TRUE(check) << check.error();
    // The text is compared whole, so the order of the keys counts as well as their values. The "v"
    // of the tag is gone from `latest_version`.
    EXPECT_EQ(check->to_json().dump(), fmt::format(R"({{"local_version":"1.8.4","latest_version":"{}","available":{}}})",
                                                   row.latest, row.available));
  }
  // The server's log shows which of the two queries was sent, the page size of 20 and the user
  // agent, none of which the result reveals.
  const std::string agents = slurp(server.dir.path() / "access.log");
  EXPECT_NE(agents.find("/repos/XTLS/Xray-core/releases?per_page=20 pendra/0.1"), std::string::npos) << agents;
  EXPECT_NE(agents.find("/repos/XTLS/Xray-core/releases/latest pendra/0.1"), std::string::npos) << agents;

  // Replies without a usable tag.
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"name":"x"})", "tag_name 字段缺失"},
           {R"({"tag_name":7})", "tag_name 字段缺失"},
           {"not json", "GitHub 响应 JSON 解析失败: "}}) {
    spill(server.www / "latest.json", body);
    auto check = run(xray_update_check(data.context(server)));
    ASSERT_FALSE(check);
    EXPECT_TRUE(check.error().starts_with(error)) << check.error();
  }
  // A list with no releases gives the same error as a release without a tag; the first element
  // must not be read blindly.
  spill(server.www / "list.json", "[]");
  auto empty = run(xray_update_check(data.context(server, "beta")));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "tag_name 字段缺失");
  // With the file gone the server answers 404, which has to be reported as an HTTP error and not
  // as a JSON parse failure.
  stdfs::remove(server.www / "latest.json");
  auto missing = run(xray_update_check(data.context(server)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "GitHub HTTP 错误: 404");
}

TEST(XrayUpdate, ApplyInstallsTheNestedExecutableAndSwitchesThePointer) {
  Server server;
  REQUIRE_SERVER(server);
  DataFolder data;
  const std::string sha = publish(server, "1.8.24");
  // Only the SHA2-256 line may decide. The values on the other lines are not the archive's
  // digests, so checking any of them, or taking the first line, would refuse a good archive.
  spill(server.asset_dir("1.8.24") / std::string(kXrayAssetDigest),
        "MD5= 0123456789abcdef0123456789abcdef\nSHA1= 0123456789abcdef0123456789abcdef01234567\nSHA2-256= " + sha +
            "\nSHA2-512= 00\n");
  log::Capture capture;
  auto applied = run(xray_update_apply(data.context(server)));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, "1.8.24");

  EXPECT_EQ(slurp(data.kernels / "current.txt"), "1.8.24");
  struct stat st {};
  ASSERT_EQ(::stat((data.kernels / "1.8.24" / "xray").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Only the executable was taken; the link, climbing and absolute names
  // went with the temporary folder and nothing lies outside the kernels.
  EXPECT_EQ(data.listing(), (std::vector<std::string>{".", "integrity.json", "kernels", "kernels/xray",
                                                      "kernels/xray/1.8.24", "kernels/xray/1.8.24/xray",
                                                      "kernels/xray/1.8.4", "kernels/xray/1.8.4/xray",
                                                      "kernels/xray/current.txt"}));
  // The locator has to follow the rewritten "current.txt" to the new folder, and detection then
  // runs the executable there, so this covers the pointer, the file and its mode together.
  const auto located = tarvo_runtime::paths::locate_kernel_dir(tarvo_runtime::paths::KernelKind::Xray);
  ASSERT_TRUE(located);
  EXPECT_EQ(run(detect_xray_version(*located)), std::optional<std::string>("1.8.24"));
  // The update must also renew the integrity baseline. With the old hash, or with the archive's
  // hash in place of the executable's, the next integrity check would answer "modified".
  EXPECT_EQ(json::parse(slurp(data.dir / "integrity.json"))["sha256"],
            tarvo_subscription::sha256_hex(std::string_view(slurp(*located / "xray"))));
  EXPECT_TRUE(capture.contains(log::Level::Info, "XRAY UPDATE: sha256 verified"));
  EXPECT_TRUE(capture.contains(log::Level::Info, "XRAY UPDATE: completed"));

  // Installed and newest are now equal, so a second apply is refused with an error instead of
  // downloading the same version again.
  auto again = run(xray_update_apply(data.context(server)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "已是最新 (local=1.8.24)");
  auto check = run(xray_update_check(data.context(server)));
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->available);
}

TEST(XrayUpdate, DigestFilesDecideWhetherItInstalls) {
  Server server;
  REQUIRE_SERVER(server);
  const std::string sha = publish(server, "1.8.24");
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    const char* what;
    std::optional<std::string> dgst;  // none: not served
    std::string error;                // empty: installs
    // Whether the work folder survives depends on where the attempt stops: a hash mismatch removes
    // it, while an empty or unavailable digest file leaves it behind.
    bool temp_left;
  };
  // A digest may be bare hex followed by a file name, or a labelled line, with CRLF endings
  // accepted. Hex is compared as text, so the upper-case form of the correct hash is refused. The
  // "another archive's" row gives only the start of the message, since the actual hash follows.
  const std::vector<Row> rows = {
      {"hex, blanks and the name", sha + "  Xray-linux-64.zip\n", "", false},
      {"labelled lines", "SHA1= 00\r\nSHA2-256= " + sha + "\r\n", "", false},
      {"upper case", upper + "\n", "sha256 校验失败: expected=" + upper + ", actual=" + sha, false},
      {"another archive's", std::string(64, '0'), "sha256 校验失败: expected=" + std::string(64, '0'), false},
      {"white space only", " \n\t \n", "dgst 文件为空", true},
      {"not published", std::nullopt, "HTTP 404", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DataFolder data;
    // A work folder left by an earlier attempt goes first.
    stdfs::create_directories(data.kernels / ".tmp-1.8.24" / "stale");
    const auto dgst = server.asset_dir("1.8.24") / std::string(kXrayAssetDigest);
    // The server is shared by all rows, so the digest left by the row before has to be removed for
    // the request to give 404.
    if (row.dgst) spill(dgst, *row.dgst); else stdfs::remove(dgst);
    auto applied = run(xray_update_apply(data.context(server)));
    EXPECT_FALSE(stdfs::exists(data.kernels / ".tmp-1.8.24" / "stale"));
    // The version folder is created before the digest is checked, so it exists after a failure
    // too, but empty. Since "current.txt" still names 1.8.4, the empty folder is not the active
    // one.
    EXPECT_TRUE(stdfs::is_directory(data.kernels / "1.8.24"));
    if (row.error.empty()) {
      ASSERT_TRUE(applied) << applied.error();
      EXPECT_EQ(slurp(data.kernels / "current.txt"), "1.8.24");
      continue;
    }
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().starts_with(row.error)) << applied.error();
    EXPECT_EQ(slurp(data.kernels / "current.txt"), "1.8.4");
    EXPECT_TRUE(stdfs::is_empty(data.kernels / "1.8.24"));
    EXPECT_EQ(stdfs::exists(data.kernels / ".tmp-1.8.24"), row.temp_left);
  }
}

TEST(XrayUpdate, UnsafeTagsNameNoFolderUrlOrPointer) {
  Server server;
  REQUIRE_SERVER(server);
  DataFolder data;
  const auto before = data.listing();
  // One leading "v" is taken off before the check, so "v" alone leaves nothing to name a folder
  // with. The last tag leaves 65 characters, one more than the 64 accepted further down.
  for (const std::string& tag : std::vector<std::string>{"v../../evil", "..", "v...", "v1.0/../../x", "v1.0\\..\\..\\x", "v", "",
                                "v1.0 beta", "v1.0%2f..", "v" + std::string(65, '1')}) {
    SCOPED_TRACE(tag);
    server.release(tag);
    auto applied = run(xray_update_apply(data.context(server)));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "tag_name 不合法");
    // Not even a work folder may appear, so the tag has to be refused before anything is created
    // from it.
    EXPECT_EQ(data.listing(), before);
  }
  // The log covers all the tags tried above. No line may hold the download path, which shows that
  // a refused tag never became part of a download request.
  std::ifstream access(server.dir.path() / "access.log");
  for (std::string line; std::getline(access, line);) EXPECT_EQ(line.find(kDownloads), std::string::npos) << line;

  for (const auto& [tag, safe] : std::vector<std::pair<std::string, bool>>{
           {"1.8.24", true}, {"25.1.1-pre", true}, {"a_b.C-9", true}, {std::string(64, '1'), true},
           {"..", false}, {"1/2", false}, {"é", false}}) {
    // Dots are allowed between other characters, as in "1.8.24", but ".." is not. Letters, digits,
    // "_" and "-" pass, while a slash or a non-ASCII letter fails.
    EXPECT_EQ(xray_tag_is_safe(tag), safe) << tag;
  }
}

TEST(XrayUpdate, DownloadsStayOnHttpsAndTheAllowedHosts) {
  Server server;
  REQUIRE_SERVER(server);
  koru_test::TempDir out;
  stdfs::create_directories(server.www / "assets");
  spill(server.www / "assets" / "blob", "payload");
  const XrayEndpoints endpoints{.api_base = server.base(), .download_base = server.base(),
                                .asset_host = "127.0.0.1", .extra_ca_file = server.certs->ca_pem.string()};
  struct Row {
    std::string url;
    std::string error;  // empty: downloaded
  };
  const std::string base = server.base();
  const std::vector<Row> rows = {
      {base + "/assets/blob", ""},
      {base + "/hop/ok", ""},
      {base + "/hop/name", "下载失败: error following redirect"},
      {base + "/hop/plain", "下载失败: error following redirect"},
      {base + "/hop/loop", "下载失败: error following redirect"},
      {base + "/assets/none", "HTTP 404"},
      {"https://evil.test/?next=127.0.0.1", "URL host 不在白名单: https://evil.test/?next=127.0.0.1"},
      {"https://evil.test/127.0.0.1/x", "URL host 不在白名单: https://evil.test/127.0.0.1/x"},
      {fmt::format("http://127.0.0.1:{}/assets/blob", server.port), "URL host 不在白名单: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    const auto dest = out.path() / "file";
    // The old content is put back before each row, so a failure that truncated the file or wrote
    // an error page into it would show up below.
    spill(dest, "old");
    auto got = run(download_xray_asset(endpoints, row.url, dest));
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(slurp(dest), "payload");
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with(row.error)) << got.error();
      EXPECT_EQ(slurp(dest), "old");
    }
  }
}

TEST(XrayUpdate, VersionsCompareByNumbers) {
  struct Row {
    const char* a;
    const char* b;
    std::strong_ordering order;
  };
  // Parts compare as numbers, so 24 beats 4 although "1.8.24" sorts before "1.8.4" as text.
  // Missing parts count as zero, which makes 1.8 equal to 1.8.0 and an empty version less than
  // 0.0.1. A part that is not a number is dropped: "1-pre" goes, leaving 25.1, and so does the
  // empty part in "1..2". A leading plus sign is accepted. 18446744073709551615 is the largest
  // 64-bit value and still counts.
  for (const Row& row : {Row{"1.8.24", "1.8.4", std::strong_ordering::greater},
                         Row{"1.8", "1.8.0", std::strong_ordering::equal},
                         Row{"25.1.1-pre", "25.1", std::strong_ordering::equal},
                         Row{"", "0.0.1", std::strong_ordering::less},
                         Row{"", "", std::strong_ordering::equal},
                         Row{"+2", "1.99", std::strong_ordering::greater},
                         // A part past 64 bits is dropped, so the next one moves up.
                         Row{"18446744073709551616.1", "0.1", std::strong_ordering::greater},
                         Row{"18446744073709551615", "18446744073709551614.9", std::strong_ordering::greater},
                         Row{"1..2", "1.2", std::strong_ordering::equal}}) {
    EXPECT_EQ(compare_versions(row.a, row.b), row.order) << row.a << " vs " << row.b;
  }
}

TEST(XrayUpdate, DetectReadsTheVersionTheExecutablePrints) {
  pendra_service_test::TempDir dir("detect");
  EXPECT_EQ(run(detect_xray_version(dir.path())), std::nullopt);
  // This script runs without error but prints no version, which must give the same empty result as
  // a missing executable.
  spill(dir / "xray", "#!/bin/sh\necho 'no version here'\n");
  ::chmod((dir / "xray").c_str(), 0755);
  EXPECT_EQ(run(detect_xray_version(dir.path())), std::nullopt);
  // No second `chmod` follows, so the file has to keep its mode when it is rewritten.
  spill(dir / "xray", stand_in("1.8.4"));
  EXPECT_EQ(run(detect_xray_version(dir.path())), std::optional<std::string>("1.8.4"));
  // A locator that finds nothing stands in for a machine without Xray. The version text then falls
  // back to a fixed phrase, while the update check returns an error.
  XrayUpdateContext none;
  none.locate = [] { return std::optional<stdfs::path>(); };
  EXPECT_EQ(run(xray_version_text(none)), "未检测到");
  auto check = run(xray_update_check(none));
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), "xray 路径未知，无法检查更新");
}

// The install step killed at spread-out moments: "current.txt" always names
// a complete executable that runs, the old one or the new; a later attempt
// then completes.
TEST(XrayUpdate, SigkillDuringInstallLeavesAUsableVersion) {
  // No server is needed here: the install step works on files already on disk, so only Python is
  // required, to build the archive.
  KORU_REQUIRE_PEER(koru_test::have_python_modules("zipfile"), "python3 with zipfile is missing");
  DataFolder data;
  koru_test::TempDir source;
  spill(source.path() / "xray.bin", stand_in("1.8.24"));
  const auto archive = source.path() / "release.zip";
  ASSERT_TRUE(make_zip(archive, release_entries(source.path() / "xray.bin")));
  spill(source.path() / "release.dgst", tarvo_subscription::sha256_hex(std::string_view(slurp(archive))));

  const XrayInstall install{.digest = data.kernels / ".tmp-1.8.24" / std::string(kXrayAssetDigest),
                            .archive = data.kernels / ".tmp-1.8.24" / std::string(kXrayAsset),
                            .temp_dir = data.kernels / ".tmp-1.8.24",
                            .version_dir = data.kernels / "1.8.24",
                            .kernel_dir = data.kernels,
                            .version = "1.8.24"};
  // Restores the state just before the install step: both downloads in the work folder, an empty
  // version folder and the pointer on 1.8.4. The pointer may name the deleted folder until the
  // last line, so nothing may look up the active version during a reset.
  auto reset = [&] {
    stdfs::remove_all(install.temp_dir);
    stdfs::remove_all(install.version_dir);
    stdfs::create_directories(install.temp_dir);
    stdfs::create_directories(install.version_dir);
    stdfs::copy_file(archive, install.archive);
    stdfs::copy_file(source.path() / "release.dgst", install.digest);
    spill(data.kernels / "current.txt", "1.8.4");
  };
  reset();
  // One uninterrupted install is timed so that the kill moments scale with the speed of the
  // machine.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(install_xray_release(install));
  const auto whole = std::chrono::steady_clock::now() - t0;

  int old_seen = 0, new_seen = 0;
  // The delays run from zero to 24/20 of the measured time. If a full install took 200 ms, the
  // kills would come 10 ms apart, from 0 to 240 ms, so the last few usually find the install
  // finished.
  for (int i = 0; i <= 24; ++i) {
    reset();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // `_exit` ends the child without running the exit handlers and static destructors it
    // inherited, and without flushing stdio buffers copied from the parent.
    if (child == 0) _exit(install_xray_release(install) ? 0 : 1);
    std::this_thread::sleep_for(whole * i / 20);
    ::kill(child, SIGKILL);
    // A child that finished early stays a zombie until this wait, so the signal cannot have
    // reached an unrelated process. Waiting also ensures that nothing is still writing when the
    // folder is examined.
    int status = 0;
    ::waitpid(child, &status, 0);

    const auto located = tarvo_runtime::paths::locate_kernel_dir(tarvo_runtime::paths::KernelKind::Xray);
    ASSERT_TRUE(located) << "iteration " << i;
    const auto version = run(detect_xray_version(*located));
    ASSERT_TRUE(version) << "iteration " << i;
    // The version printed by the running program must be the one the pointer names. A pointer
    // switched before its executable was complete would fail here or at the detection above.
    EXPECT_EQ(*version, slurp(data.kernels / "current.txt")) << "iteration " << i;
    (*version == "1.8.4" ? old_seen : new_seen)++;
  }
  // Only the old version is required to turn up, since the earliest kills should land before the
  // switch. Seeing the new one depends on timing, so it is not demanded.
  EXPECT_GT(old_seen, 0);
  reset();
  ASSERT_TRUE(install_xray_release(install));
  EXPECT_EQ(slurp(data.kernels / "current.txt"), "1.8.24");
  EXPECT_FALSE(stdfs::exists(install.temp_dir));
}

}  // namespace
}  // namespace pendra_service
