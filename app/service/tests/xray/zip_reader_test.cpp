// The zip reader against archives that Python's zipfile writes: every
// compression method, and hostile names, links and stated sizes.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "koru_test/require_peer.hpp"
#include "pendra_service/zip_reader.hpp"
#include "support/temp_dir.hpp"
#include "xray/zip_maker.hpp"

namespace pendra_service {
namespace {

using nlohmann::json;
using pendra_service_test::make_zip;
using pendra_service_test::slurp;
using pendra_service_test::TempDir;
namespace stdfs = std::filesystem;

// Builds zips from JSON entry lists through make_zip, extracts them into temporary folders, and
// compares the files on disk or the start of the error text with what is expected. zstd_hex and
// sample prepare entry data: the first compresses a string into one zstd frame and spells it as
// hex, since arbitrary bytes are not valid UTF-8 for the JSON spec. Tests that need Python check
// for it before calling make_zip, while the damaged-archive test writes its bytes by hand.
std::string zstd_hex(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : out) hex += {kHex[c >> 4], kHex[c & 15]};
  return hex;
}

// Text that compresses, long enough to take several 8192-byte pieces.
std::string sample(std::size_t n) {
  std::string s;
  // The numbers run 0, 919, 838 and so on, and repeat only after 1000 lines because 7919 shares no
  // factor with 1000. The last line may overshoot `n`, so the resize below cuts it to the exact
  // length.
  for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 1000) + "\n";
  s.resize(n);
  return s;
}

TEST(ZipReader, EachMethodUnpacksToTheSameBytes) {
  KORU_REQUIRE_PEER(koru_test::have_python_modules("zipfile bz2 lzma"), "python3 with zipfile is missing");
  TempDir dir("methods");
  // 50,000 bytes are six full pieces of 8192 and a last one of 848, so both whole and partial
  // pieces are covered.
  const std::string body = sample(50'000);
  for (const std::string method : {"stored", "deflate", "bzip2", "lzma", "zstd"}) {
    SCOPED_TRACE(method);
    // No entry names "dir/" itself, so the file can only be read back if extraction creates the
    // parent folder.
    json entry = {{"name", "dir/file.txt"}, {"data", body}, {"method", method}};
    json empty = {{"name", "empty"}, {"data", ""}, {"method", method}};
    if (method == "zstd") {
      entry["zstd"] = zstd_hex(body);
      // Even empty data becomes a non-empty zstd frame, so the empty entry needs its own hex.
      empty["zstd"] = zstd_hex("");
    }
    const auto archive = dir / (method + ".zip");
    ASSERT_TRUE(make_zip(archive, json::array({entry, empty})));
    const auto out = dir / method;
    stdfs::create_directories(out);
    ASSERT_TRUE(zip::extract_zip(archive, out)) << zip::extract_zip(archive, out).error();
    EXPECT_EQ(slurp(out / "dir" / "file.txt"), body);
    // An entry without bytes must still leave a file behind.
    EXPECT_TRUE(stdfs::is_regular_file(out / "empty"));
    struct stat st {};
    ASSERT_EQ(::stat((out / "dir" / "file.txt").c_str(), &st), 0);
    // The mask drops the file type bits; the rest must be exactly read-write for the owner and
    // read for others, with no execute bit.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

// Names, links and sizes a hostile archive may carry. Each row is one
// archive holding the entry and a harmless "ok" after it.
TEST(ZipReader, HostileEntriesStayInsideTheFolderOrFail) {
  KORU_REQUIRE_PEER(koru_test::have_python_modules("zipfile"), "python3 with zipfile is missing");
  struct Row {
    const char* what;
    json entry;
    const char* written;  // where it lands below the folder ("" nowhere)
    // Compared as a prefix, so a row need not spell out the detail that follows, such as zstd's
    // own text.
    const char* error;    // the failure's start ("" none)
  };
  // The name rows expect "." and ".." parts and leading slashes to be dropped, not resolved:
  // "a/../../b/./x" becomes a/b/x. A name with nothing left, like "../..", is skipped without
  // failing the archive. Rows with "size" or "crc" state a value that disagrees with the data, and
  // these must fail.
  const std::vector<Row> rows = {
      {"climbs out", {{"name", "../../x"}, {"data", "X"}}, "x", ""},
      {"climbs out mid-path", {{"name", "a/../../b/./x"}, {"data", "X"}}, "a/b/x", ""},
      {"absolute", {{"name", "/tmp/abs"}, {"data", "X"}}, "tmp/abs", ""},
      {"nested xray", {{"name", "Xray/bin/xray"}, {"data", "X"}}, "Xray/bin/xray", ""},
      {"folder entry", {{"name", "docs/"}, {"data", ""}}, "docs", ""},
      {"only dots", {{"name", "../.."}, {"data", "X"}}, "", ""},
      {"symlink skipped", {{"name", "link"}, {"data", "/etc/passwd"}, {"symlink", true}}, "", ""},
      {"stated size too small", {{"name", "big"}, {"data", sample(20'000)}, {"method", "deflate"}, {"size", 100}},
       "", "解压失败: entry is larger than its stated size"},
      {"stated size too large", {{"name", "short"}, {"data", sample(100)}, {"method", "deflate"}, {"size", 5000}},
       "", "解压失败: entry is shorter than its stated size"},
      {"stored size lies", {{"name", "s"}, {"data", "abc"}, {"size", 1}}, "", "解压失败: entry is larger"},
      {"CRC-32 lies", {{"name", "c"}, {"data", "abc"}, {"method", "lzma"}, {"crc", 12345}}, "",
       "解压失败: CRC-32 mismatch"},
      {"corrupt zstd stream", {{"name", "m"}, {"data", "abc"}, {"method", "zstd"}, {"zstd", "00"}}, "",
       "解压失败: zstd: "},
      {"huge stated size", {{"name", "h"}, {"data", "abc"}, {"method", "bzip2"}, {"size", 0xffff0000u}}, "",
       "解压失败: entry is shorter"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir("hostile");
    const auto archive = dir / "a.zip";
    // "ok" comes after the row's entry, so finding it later proves that extraction went on past a
    // renamed or skipped entry.
    ASSERT_TRUE(make_zip(archive, json::array({row.entry, {{"name", "ok"}, {"data", "fine"}}})));
    // Two levels deep on purpose: an unfiltered "../../x" would land directly in the temporary
    // folder, where the scan below sees it.
    const auto out = dir / "deep" / "content";
    stdfs::create_directories(out);
    const auto result = zip::extract_zip(archive, out);
    if (*row.error) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(row.error)) << result.error();
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(slurp(out / "ok"), "fine");
    }
    // An empty string starts with its terminator, so this is false for rows that expect nothing on
    // disk.
    if (*row.written) {
      EXPECT_TRUE(stdfs::exists(out / row.written));
    }
    // Nothing beside or above the folder, and no link anywhere.
    std::vector<std::string> outside;
    for (const auto& e : stdfs::recursive_directory_iterator(dir.path())) {
      const auto rel = stdfs::relative(e.path(), dir.path()).string();
      if (e.is_symlink()) outside.push_back(rel + " (link)");
      // The "a.zip" prefix also admits a.zip.spec.json, which make_zip leaves beside the archive.
      if (!rel.starts_with("deep") && !rel.starts_with("a.zip")) outside.push_back(rel);
    }
    EXPECT_EQ(outside, std::vector<std::string>{});
  }
}

TEST(ZipReader, SafeNamesAndSaturatingSizes) {
  EXPECT_EQ(zip::safe_entry_path("../../x"), stdfs::path("x"));
  // The length of 12 carries the NUL into the view; a plain literal would end there by itself. The
  // name must be cut at the NUL, or "c" would survive as a third part.
  EXPECT_EQ(zip::safe_entry_path(std::string_view("a/b\0/../../c", 12)), stdfs::path("a/b"));
  EXPECT_EQ(zip::safe_entry_path("//./"), stdfs::path());
  EXPECT_EQ(zip::safe_entry_path("C:\\x\\..\\y"), stdfs::path("C:\\x\\..\\y"));  // one plain name here

  KORU_REQUIRE_PEER(koru_test::have_python_modules("zipfile"), "python3 with zipfile is missing");
  TempDir dir("sizes");
  const auto archive = dir / "a.zip";
  // Both sizes stay below 0xffffffff, which the zip format reserves as the zip64 marker.
  ASSERT_TRUE(make_zip(archive, json::array({{{"name", "a"}, {"data", "1"}, {"size", 0xffffffffu - 1}},
                                             {{"name", "b"}, {"data", "1"}, {"size", 0xfffffff0u}}})));
  auto parsed = zip::Archive::parse(slurp(archive));
  ASSERT_TRUE(parsed) << parsed.error();
  // The exact sum is 8,589,934,574, which 32-bit arithmetic would wrap.
  EXPECT_EQ(parsed->total_size(), 0xfffffffeull + 0xfffffff0ull);
}

TEST(ZipReader, DamagedArchivesAreRefused) {
  TempDir dir("damaged");
  const auto missing = zip::extract_zip(dir / "none.zip", dir.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("打开 zip 失败: ")) << missing.error();
  // Nothing at all, a 22-byte end record with a stray byte after its empty comment, and text long
  // enough to hold an end record but without the signature.
  for (const std::string& bytes : {std::string(), std::string("PK\x05\x06", 4) + std::string(18, '\0') + "x",
                                  std::string("not a zip at all, not even close")}) {
    EXPECT_FALSE(zip::Archive::parse(bytes));
  }
  // A directory that points past the end.
  using namespace std::string_literals;
  // A 22-byte end record announcing one entry and a 46-byte directory at offset 0, more than the
  // whole input holds. The s suffix keeps the zero bytes inside the literals.
  const std::string end = "PK\x05\x06"s + std::string(6, '\0') + "\x01\x00"s + "\x2e\x00\x00\x00"s +
                          std::string(4, '\0') + std::string(2, '\0');
  const auto parsed = zip::Archive::parse(end);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "truncated central directory");
}

}  // namespace
}  // namespace pendra_service
