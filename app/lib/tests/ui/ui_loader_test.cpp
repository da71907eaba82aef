// The UI package folder on disk: version order, the check of a version
// folder against its manifest, the start choice with its rollback, installs
// from an archive, and the asset protocol's answers.

#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_test/peer_process.hpp>

#include "support/ui_package.hpp"
#include "ui/ui_loader.hpp"
#include "xray/zip_maker.hpp"

// Cases are written with designated or positional initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
namespace ul = pendra_app::ui_loader;
using koru_common::log::Level;
using nlohmann::json;
using pendra_app_test::put_ui_package;
using pendra_app_test::ui_manifest;
using tarvo_profile_test::slurp;
using tarvo_profile_test::spill;

// Works on its own copy, so the caller's digest stays lower case. The cast to unsigned char is
// needed because std::toupper is undefined for negative values, which a plain char can hold.
std::string fmt_upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(UiVersions, CompareByTheirNumbers) {
  // Runs of digits become the numbers; letters, dots and dashes merely separate them, so
  // "v2.0-rc3" gives 2, 0, 3. A run too large for 64 bits is dropped, not clamped, which is why
  // the second text yields 1, 4 with no middle number.
  EXPECT_EQ(ul::parse_version("v2.0-rc3"), (std::vector<std::uint64_t>{2, 0, 3}));
  EXPECT_EQ(ul::parse_version("1.99999999999999999999999.4"), (std::vector<std::uint64_t>{1, 4}));
  EXPECT_TRUE(ul::parse_version("beta").empty());
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.9", true}, {"2", "1.99", true},   {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false},
      {"1.4.2", "1.4.2", false}, {"1.4", "1.4.2", false}, {"beta", "", true},     {"1.0", "2.0", false},
  };
  // The first differing number decides, so "2" beats "1.99", and 10 beats 9 as a number where text
  // order would say otherwise. Absent trailing numbers count as zero: "1.2" and "1.2.0" are not
  // newer in either direction. "beta" has no numbers, yet still counts as newer than an empty
  // current version, so a first install with such a name goes ahead.
  for (const auto& c : cases) EXPECT_EQ(ul::is_newer(c.candidate, c.current), c.newer) << c.candidate << " " << c.current;
  // The same zero padding applies to a minimum version: 0.2.0 satisfies "0.2". An empty minimum
  // asks for nothing and is met.
  EXPECT_TRUE(ul::version_at_least("0.2.0", "0.2"));
  EXPECT_TRUE(ul::version_at_least("0.2.0", ""));
  EXPECT_FALSE(ul::version_at_least("0.2.0", "0.2.1"));
  EXPECT_FALSE(ul::version_at_least("0.2.0", "0.3"));
}

TEST(UiVersions, OnlyPlainNamesAndRelativePathsPass) {
  for (const char* v : {"1.4.2", "v2_0-rc3", "a"}) EXPECT_TRUE(ul::is_safe_version(v)) << v;
  // A version becomes a folder name under "ui", so separators, the two dot names and the empty
  // text are refused. A leading space is refused as well, not trimmed here.
  for (const char* v : {"", ".", "..", "1.4/..", " 1.4", "1.4\\x"}) EXPECT_FALSE(ul::is_safe_version(v)) << v;
  for (const char* p : {"index.html", "assets/app.js", "a.b/c"}) EXPECT_TRUE(ul::is_safe_relative_path(p)) << p;
  // Two dots in a row are refused wherever they stand, so the harmless-looking "a..b.js" fails
  // along with real climbs. The drive forms matter on Windows, where "C:x" does not stay below the
  // folder it is joined to.
  for (const char* p : {"", "../x", "a/../../x", "a..b.js", "a\\b", "/etc/passwd", "C:x", "c:/x"})
    EXPECT_FALSE(ul::is_safe_relative_path(p)) << p;
}

TEST(UiVersionDir, ChecksEveryListedFile) {
  koru_test::TempDir dir;
  const std::map<std::string, std::string> files{{"index.html", "<p>hi</p>"}, {"assets/app.js", "let a;"}};
  // The manifest lists the files in the map's sorted order, so files[0] is assets/app.js and
  // files[1] is index.html. The cases below rely on that when they edit an entry by its index.
  const std::string index_sha = tarvo_subscription::sha256_hex(std::string_view("<p>hi</p>"));
  // Each case makes one edit to a manifest that otherwise matches the folder. The page is 9 bytes
  // long, so a listed size of 3 is a mismatch, while 0 turns the size comparison off and leaves
  // the digest to decide. Digests compare without regard to case but are not trimmed. Dropping
  // index.html from the list is refused even though the remaining entry is intact.
  struct Case {
    const char* what;
    std::function<void(json&)> change;  // the manifest
    std::string error;                  // empty: accepted
  } cases[] = {
      {"as listed", [](json&) {}, ""},
      {"upper-case digest", [&](json& m) { m["files"][1]["sha256"] = fmt_upper(index_sha); }, ""},
      {"digest with spaces", [&](json& m) { m["files"][1]["sha256"] = " " + index_sha + " "; },
       "index.html 校验和不匹配"},
      {"another digest", [](json& m) { m["files"][0]["sha256"] = std::string(64, '0'); }, "assets/app.js 校验和不匹配"},
      {"another size", [](json& m) { m["files"][1]["size"] = 3; }, "index.html 大小不匹配"},
      {"size not checked", [](json& m) { m["files"][1]["size"] = 0; }, ""},
      {"climbing path", [](json& m) { m["files"][0]["path"] = "../index.html"; }, "非法文件路径: ../index.html"},
      {"backslash", [](json& m) { m["files"][0]["path"] = "assets\\app.js"; }, "非法文件路径: assets\\app.js"},
      {"drive", [](json& m) { m["files"][0]["path"] = "C:app.js"; }, "非法文件路径: C:app.js"},
      {"missing file", [](json& m) { m["files"][0]["path"] = "gone.js"; }, "gone.js 读取失败: "},
      {"no index.html", [](json& m) { m["files"].erase(1); }, "manifest 未包含 index.html"},
      {"no files", [](json& m) { m["files"] = json::array(); }, "manifest 未包含 index.html"},
      {"other version", [](json& m) { m["version"] = "1.4.3"; }, "版本不匹配: manifest=1.4.3 目录=1.4.2"},
      {"files not a list", [](json& m) { m["files"] = 5; }, "manifest.json 格式错误: invalid type: integer `5`"},
      {"an entry not an object", [](json& m) { m["files"][0] = 5; }, "expected a UI file entry"},
      {"not an object", [](json& m) { m = 5; }, "expected the UI manifest"},
  };
  for (const auto& c : cases) {
    // The folder is rebuilt for each case, so an edit made by one case cannot decide the result of
    // the next.
    fs::remove_all(dir.path() / "1.4.2");
    const auto folder = put_ui_package(dir.path(), "1.4.2", files);
    json manifest = json::parse(slurp(folder / "manifest.json"));
    c.change(manifest);
    // Replaces the manifest the helper wrote; the files beside it stay as they were, so a refusal
    // comes from the manifest's edit.
    spill(folder / "manifest.json", manifest.dump());
    auto checked = ul::verify_version_dir(folder, "1.4.2");
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.what << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.what;
      // Searched as a part of the message, because some errors wrap the expected words in text
      // from the JSON parser or the system, such as the reason a file could not be read.
      EXPECT_NE(checked.error().find(c.error), std::string::npos) << c.what << ": " << checked.error();
    }
  }
  // The last case left its folder in place, so the page files are still there and the missing
  // manifest alone causes this error.
  fs::remove(dir.path() / "1.4.2" / "manifest.json");
  auto missing = ul::verify_version_dir(dir.path() / "1.4.2", "1.4.2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("读取 manifest.json 失败: ")) << missing.error();
}

// What a start chooses, from the files a previous run left.
TEST(UiStartChoice, SettlesAPendingSwitchThenVerifiesTheCurrentPackage) {
  // The table fills these fields by position, so their order matters, and a new field belongs at
  // the end unless the rows change with it. Rows that stop early take the defaults.
  struct Case {
    const char* what;
    std::optional<std::string> current, pending;
    bool v2_confirmed = false;
    bool v2_damaged = false;
    bool v1_present = true;
    // Empty means no disk package is chosen and the built-in page is used.
    std::optional<std::string> chosen;        // the version used
    // Empty means current.json must be gone, which is the result when an unconfirmed package has
    // no usable previous version. Falling back because of a bad or damaged package instead leaves
    // the file as it was, marked "-".
    std::optional<std::string> current_after;  // current.json's "version" ("-": unchanged text)
    std::optional<std::string> previous_after;
    const char* warning = nullptr;
  } cases[] = {
      {"nothing installed", std::nullopt, std::nullopt, false, false, true, std::nullopt, std::nullopt},
      {"a confirmed package", R"({"version":"2.0","previous":"1.0"})", std::nullopt, true, false, true, "2.0", "-"},
      {"pending but confirmed meanwhile", R"({"version":"2.0","previous":"1.0"})", R"({"version":"2.0","previous":"1.0"})",
       true, false, true, "2.0", "-"},
      {"pending not JSON", R"({"version":"2.0","previous":"1.0"})", "{", false, false, true, "2.0", "-"},
      {"unconfirmed: back to the previous", R"({"version":"2.0","previous":"1.0"})",
       R"({"version":"2.0","previous":"1.0"})", false, false, true, "1.0", "1.0", std::nullopt,
       "UI: 已回滚到上一版"},
      {"unconfirmed without a previous", R"({"version":"2.0"})", R"({"version":"2.0"})", false, false, true,
       std::nullopt, std::nullopt, std::nullopt, "UI: 没有可用的上一版，回退内置界面"},
      {"unconfirmed, previous gone", R"({"version":"2.0","previous":"1.0"})", R"({"version":"2.0","previous":"1.0"})",
       false, false, false, std::nullopt, std::nullopt, std::nullopt, "UI: 没有可用的上一版，回退内置界面"},
      {"an empty version", R"({"version":""})", std::nullopt, false, false, true, std::nullopt, "-"},
      {"current not a record", R"([])", std::nullopt, false, false, true, std::nullopt, "-", std::nullopt,
       "UI: current.json 解析失败，回退内置界面"},
      {"no index.html", R"({"version":"3.0"})", std::nullopt, false, false, true, std::nullopt, "-", std::nullopt,
       "UI: 版本目录缺少 index.html，回退内置界面"},
      {"a climbing version", R"({"version":"../ui/2.0"})", std::nullopt, false, false, true, std::nullopt, "-",
       std::nullopt, "UI: 版本目录缺少 index.html，回退内置界面"},
      {"a damaged file", R"({"version":"2.0"})", std::nullopt, true, true, true, std::nullopt, "-", std::nullopt,
       "UI: 校验失败，回退内置界面"},
  };
  for (const auto& c : cases) {
    koru_test::TempDir data;
    const fs::path ui = data.path() / "ui";
    // Version 2.0 is on disk in every case. That gives the climbing version "../ui/2.0" a real
    // folder with an index.html to land on, so its refusal comes from the name and not from a
    // missing file.
    const auto v2 = put_ui_package(ui, "2.0", {{"index.html", "two"}});
    // 1.0 gets no .boot_ok here, yet the rollback case still chooses it: going back does not
    // require the older package to have been confirmed.
    if (c.v1_present) put_ui_package(ui, "1.0", {{"index.html", "one"}});
    // The marker file in the version folder records the confirmation. With it present, a
    // pending.json left behind no longer causes a rollback.
    if (c.v2_confirmed) spill(v2 / ".boot_ok", "1");
    // The manifest still describes "two", 3 bytes, while the file now holds 8. The package is
    // confirmed in this case, which shows that verification also runs for packages that started
    // well before.
    if (c.v2_damaged) spill(v2 / "index.html", "tampered");
    if (c.current) spill(ui / "current.json", *c.current);
    if (c.pending) spill(ui / "pending.json", *c.pending);
    // Opened just before the call, so the counts below cover this one start.
    koru_common::log::Capture logs;
    const auto chosen = ul::resolve_active_ui(data.path());
    EXPECT_EQ(chosen, c.chosen ? std::optional(ui / *c.chosen) : std::nullopt) << c.what;
    // The pending record is used up by one start whatever it held, broken JSON included. If it
    // stayed, the next start would settle the same switch again.
    EXPECT_FALSE(fs::exists(ui / "pending.json")) << c.what;
    // An empty optional does not equal "-", so the three outcomes stay apart: unchanged text, no
    // file, or a rewritten pointer.
    if (c.current_after == "-") {
      EXPECT_EQ(slurp(ui / "current.json"), *c.current) << c.what;
    } else if (!c.current_after) {
      EXPECT_FALSE(fs::exists(ui / "current.json")) << c.what;
    } else {
      // Reached by the rollback case: the pointer now names 1.0 and has no previous, so a further
      // rollback cannot return to the failed 2.0.
      const auto pointer = ul::read_current_pointer(data.path());
      ASSERT_TRUE(pointer) << c.what;
      EXPECT_EQ(pointer->version, *c.current_after) << c.what;
      EXPECT_EQ(pointer->previous, c.previous_after) << c.what;
      ASSERT_TRUE(pointer->installed_at) << c.what;
      // The time is written in UTC with a numeric offset, not with a "Z".
      EXPECT_TRUE(pointer->installed_at->ends_with("+00:00")) << *pointer->installed_at;
      EXPECT_TRUE(slurp(ui / "current.json").starts_with("{\n  \"version\": ")) << slurp(ui / "current.json");
    }
    if (c.warning) {
      // Exactly one warning, so a fallback that logs its reason twice also fails.
      EXPECT_EQ(logs.count(Level::Warn, c.warning), 1u) << c.what;
    }
    if (c.chosen) {
      EXPECT_EQ(logs.count(Level::Info, "UI: 使用磁盘热更新界面"), 1u) << c.what;
    }
  }
}

TEST(UiStartChoice, PendingWithoutPreviousReadsBackAsNull) {
  koru_test::TempDir data;
  ul::write_pending(data.path(), "2.0", std::nullopt);
  // Unlike current.json, this record is written on one line. The missing previous version appears
  // as an explicit null, and the parser must turn that null back into an empty optional instead of
  // refusing the record.
  EXPECT_EQ(slurp(data.path() / "ui" / "pending.json"), R"({"version":"2.0","previous":null})");
  auto back = ul::parse_pending(slurp(data.path() / "ui" / "pending.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->previous, std::nullopt);
}

// Archives made by python's zipfile, installed into a data folder.
class UiInstall : public ::testing::Test {
 protected:
  // Archive and manifest come from separate arguments, so a case can make them disagree. The
  // manifest goes in twice, parsed and as its text. The checks here use EXPECT because gtest's
  // ASSERT macros need a function returning void.
  ul::Outcome install(const std::string& version, const nlohmann::json& entries,
                      const std::map<std::string, std::string>& listed,
                      const std::optional<std::string>& previous = std::nullopt, ul::Limits limits = {}) {
    const auto zip = dir.path() / "pkg.zip";
    EXPECT_TRUE(pendra_service_test::make_zip(zip, entries));
    const std::string text = ui_manifest(version, listed).dump();
    auto manifest = ul::parse_manifest(text);
    EXPECT_TRUE(manifest);
    return ul::install_package(data.path(), *manifest, text, slurp(zip), previous, limits);
  }
  // One deflated entry per file, in sorted name order. Tests append to the result when they need a
  // folder, a link or a false size.
  static nlohmann::json entries(const std::map<std::string, std::string>& files) {
    json out = json::array();
    for (const auto& [name, content] : files) out.push_back({{"name", name}, {"data", content}, {"method", "deflate"}});
    return out;
  }
  // The names in "ui", sorted.
  std::vector<std::string> ui_names() const {
    // The directory iterator throws if "ui" does not exist, so calling this also requires that the
    // folder has been created. Sorting is needed because directory order is unspecified.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data.path() / "ui")) names.push_back(e.path().filename());
    std::ranges::sort(names);
    return names;
  }
  // The archive is built in one folder and installed into the other, so pkg.zip cannot turn up
  // among the installed files.
  koru_test::TempDir dir, data;
};

TEST_F(UiInstall, UnpacksChecksMovesAndPointsAtTheNewVersion) {
  const fs::path ui = data.path() / "ui";
  // 1.4.2 is passed as the previous version and must survive for a rollback. 1.3.0 is neither new
  // nor previous and must be cleaned up, while the dot-named folder must be left alone.
  put_ui_package(ui, "1.4.2", {{"index.html", "old"}});
  put_ui_package(ui, "1.3.0", {{"index.html", "older"}});
  fs::create_directories(ui / ".keep-me");
  const std::map<std::string, std::string> files{{"index.html", "<p>new</p>"}, {"assets/app.js", "let a;"}};
  json zip = entries(files);
  zip.push_back({{"name", "assets/"}, {"data", ""}});
  // The link entry must be skipped without failing the install. The later fs::exists check follows
  // links, so a link to this existing target would be seen.
  zip.push_back({{"name", "link"}, {"data", "/etc/passwd"}, {"symlink", true}});
  koru_common::log::Capture logs;
  auto outcome = install("1.5.0", zip, files, "1.4.2");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, "1.5.0");
  EXPECT_EQ(slurp(ui / "1.5.0" / "assets" / "app.js"), "let a;");
  EXPECT_FALSE(fs::exists(ui / "1.5.0" / "link"));
  EXPECT_EQ(json::parse(slurp(ui / "1.5.0" / "manifest.json")), ui_manifest("1.5.0", files));
  // The whole list is compared, so besides the removed 1.3.0 it would also show a work folder left
  // behind.
  EXPECT_EQ(ui_names(), (std::vector<std::string>{".keep-me", "1.4.2", "1.5.0", "current.json"}));
  EXPECT_EQ(logs.count(Level::Info, "UI: 清理旧版本目录"), 1u);
  const auto pointer = ul::read_current_pointer(data.path());
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->version, "1.5.0");
  EXPECT_EQ(pointer->previous, "1.4.2");

  // Installed and confirmed: nothing to do, nothing touched.
  spill(ui / "1.5.0" / ".boot_ok", "1");
  // Compared as raw text, so a rewrite that changed nothing but the install time would also show.
  const std::string before = slurp(ui / "current.json");
  auto again = install("1.5.0", zip, files, "1.4.2");
  ASSERT_TRUE(again) << again.error();
  // Success with an empty value means there was nothing to install, as distinct from an error.
  EXPECT_EQ(*again, std::nullopt);
  EXPECT_EQ(slurp(ui / "current.json"), before);
}

TEST_F(UiInstall, RefusesWhatCouldEscapeOrDoesNotMatchAndLeavesNoStaging) {
  const std::map<std::string, std::string> files{{"index.html", "<p>"}};
  // The climbing entries stand both before and after good ones in the archives. "<p>" is 3 bytes
  // and "<p>changed" is 10, so the size is reported before the digest. " 2.0 " is trimmed for the
  // folder name but not in the manifest, so the two no longer match.
  struct Case {
    const char* what;
    std::string version;
    json zip;
    std::map<std::string, std::string> listed;
    std::string error;
  } cases[] = {
      {"a climbing entry", "2.0", entries({{"index.html", "<p>"}, {"../x", "out"}}), files, "安装包含非法路径"},
      {"an absolute entry", "2.0", entries({{"/abs/x", "out"}, {"index.html", "<p>"}}), files, "安装包含非法路径"},
      {"a deeper climb", "2.0", entries({{"a/../../x", "out"}, {"index.html", "<p>"}}), files, "安装包含非法路径"},
      {"a file not as listed", "2.0", entries({{"index.html", "<p>changed"}}), files, "index.html 大小不匹配"},
      {"index.html missing", "2.0", entries({{"other.html", "<p>"}}), files, "index.html 读取失败: "},
      {"not a zip", "2.0", json::array(), files, "安装包不是有效 zip: "},
      {"a climbing version", "..", entries(files), files, "版本号含非法字符: .."},
      {"a version with a slash", "1/2", entries(files), files, "版本号含非法字符: 1/2"},
      {"a version with spaces", " 2.0 ", entries(files), files, "版本不匹配: manifest= 2.0  目录=2.0"},
  };
  for (const auto& c : cases) {
    // An empty entry list marks the case whose bytes are no archive; it bypasses the zip maker and
    // hands over plain text.
    auto outcome = c.zip.empty() ? [&] {
      const std::string text = ui_manifest(c.version, c.listed).dump();
      return ul::install_package(data.path(), *ul::parse_manifest(text), text, "not a zip", std::nullopt);
    }()
                                 : install(c.version, c.zip, c.listed);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_TRUE(outcome.error().starts_with(c.error)) << c.what << ": " << outcome.error();
    EXPECT_FALSE(fs::exists(data.path() / "x")) << c.what;
    EXPECT_FALSE(fs::exists(data.path() / "ui" / "current.json")) << c.what;
    // A refused install must clean up after itself: no dot-named entry may remain in "ui".
    for (const auto& name : ui_names()) EXPECT_FALSE(name.starts_with(".")) << c.what << ": " << name;
  }
}

TEST_F(UiInstall, DeclaredSizesOverTheLimitStopTheUnpacking) {
  const std::map<std::string, std::string> files{{"index.html", "<p>"}};
  json zip = entries(files);
  // The entry holds one byte but declares 101, over the limit of 100. The refusal therefore rests
  // on the declared size, before the real amount of data could matter.
  zip.push_back({{"name", "big.bin"}, {"data", "x"}, {"size", 101}});
  auto outcome = install("2.0", zip, files, std::nullopt, {.archive = 1000, .unpacked = 100});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "安装包解压后超过大小上限");
  // An empty list, not a missing folder: "ui" was created, but nothing stayed in it.
  EXPECT_EQ(ui_names(), std::vector<std::string>{});
}

TEST(UiAssets, DiskFilesThenTheBuiltInPageThen404) {
  koru_test::TempDir dir;
  const fs::path root = dir.path() / "2.0";
  // No manifest.json is written here, so serving goes by what lies on disk and not by a list of
  // files.
  for (const auto& [path, text] : std::map<std::string, std::string>{{"index.html", "disk index"},
                                                                    {"assets/app.js", "js"},
                                                                    {"unlisted.css", "css"},
                                                                    {"css", "bare css"},
                                                                    {"LICENSE", "license"},
                                                                    {"font.woff2", "w"},
                                                                    {"img.jpeg", "j"},
                                                                    {"dot.", "d"},
                                                                    {"page.htm", "h"},
                                                                    {"a..b.js", "climb"}}) {
    fs::create_directories((root / path).parent_path());
    spill(root / path, text);
  }
  // A folder whose name looks like a script must answer 404, not be opened as a file.
  fs::create_directories(root / "folder.js");
  // Lies next to the package folder, exactly where "/../secret.txt" would lead if the path were
  // not refused.
  spill(dir.path() / "secret.txt", "secret");
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* body;  // null: not compared
  } cases[] = {
      {"", 200, "text/html; charset=utf-8", "disk index"},
      {"/", 200, "text/html; charset=utf-8", "disk index"},
      {"//", 200, "text/html; charset=utf-8", "disk index"},
      {"/index.html?v=2.0", 200, "text/html; charset=utf-8", "disk index"},
      {"/assets/app.js", 200, "text/javascript; charset=utf-8", "js"},
      {"/unlisted.css", 200, "text/css; charset=utf-8", "css"},
      {"/css", 200, "text/css; charset=utf-8", "bare css"},
      {"/LICENSE", 200, "application/octet-stream", "license"},
      {"/font.woff2", 200, "font/woff2", "w"},
      {"/img.jpeg", 200, "image/jpeg", "j"},
      {"/dot.", 200, "application/octet-stream", "d"},
      {"/page.htm", 200, "application/octet-stream", "h"},
      {"/../secret.txt", 404, "", ""},
      {"/assets/..%2f..%2fsecret.txt", 404, "", ""},
      {"/a..b.js", 404, "", ""},
      {"/assets\\app.js", 404, "", ""},
      {"/C:/secret.txt", 404, "", ""},
      {"/folder.js", 404, "", ""},
      {"/missing.png", 404, "", ""},
  };
  for (const auto& c : cases) {
    // Leading slashes and the query are dropped, and an empty path means index.html. The type
    // comes from the text after the last dot, or from the whole name when there is no dot, so
    // "/css" is served as a style sheet and "/LICENSE" as plain bytes.
    const auto r = ul::serve_ui_asset(root, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
  // Without a disk package, and for files the disk package lacks, the
  // built-in page answers.
  const auto builtin = ul::serve_ui_asset(std::nullopt, "/");
  EXPECT_EQ(builtin.status, 200);
  EXPECT_EQ(builtin.content_type, "text/html; charset=utf-8");
  EXPECT_NE(builtin.body, "disk index");
  // The disk package loses its page but keeps its folder, so the built-in page has to step in for
  // a single missing file.
  fs::remove(root / "index.html");
  EXPECT_EQ(ul::serve_ui_asset(root, "/index.html").body, builtin.body);
  // The path check comes before the built-in fallback, so a climbing path is not answered with the
  // page even though it ends in index.html.
  EXPECT_EQ(ul::serve_ui_asset(std::nullopt, "/../index.html").status, 404);
}

}  // namespace
