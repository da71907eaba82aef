// The country database reader against small MaxMind DB files written here,
// and the fallback filter that opens one.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include "dns/dns_parser.hpp"
#include "geodata/mmdb.hpp"

namespace {

using koru_config::mmdb::Database;
using Bytes = std::string;

// Types above 7 take the extended form: type 0 in the control byte, then the
// type less 7.
void put_ctrl(Bytes& out, unsigned type, std::size_t size) {
  if (type > 7) {
    out.push_back(static_cast<char>(size));
    out.push_back(static_cast<char>(type - 7));
    return;
  }
  out.push_back(static_cast<char>((type << 5) | size));
}
void put_str(Bytes& out, std::string_view s) {
  put_ctrl(out, 2, s.size());
  out += s;
}
void put_uint(Bytes& out, unsigned type, std::uint64_t v) {
  Bytes digits;
  while (v) {
    digits.insert(digits.begin(), static_cast<char>(v & 0xFF));
    v >>= 8;
  }
  put_ctrl(out, type, digits.size());
  out += digits;
}

// An IPv4 database with one network per country code; 24-bit records.
Bytes ipv4_db(const std::vector<std::pair<std::uint32_t, std::string>>& slash8s, unsigned record_size = 24) {
  // Data section: one record per country, {"country": {"iso_code": code}}.
  Bytes data;
  std::vector<std::uint32_t> offsets;
  for (const auto& [first, code] : slash8s) {
    offsets.push_back(static_cast<std::uint32_t>(data.size()));
    put_ctrl(data, 7, 1);
    put_str(data, "country");
    put_ctrl(data, 7, 1);
    put_str(data, "iso_code");
    put_str(data, code);
  }
  // Tree: node 0 .. 7 walk the first octet; each /8 gets its own path.
  std::vector<std::array<std::uint32_t, 2>> nodes;
  const std::uint32_t kEmpty = 0xFFFFFFFF;
  nodes.push_back({kEmpty, kEmpty});
  for (std::size_t n = 0; n < slash8s.size(); ++n) {
    std::uint32_t node = 0;
    for (int bit = 7; bit >= 0; --bit) {
      const int b = (slash8s[n].first >> bit) & 1;
      if (bit == 0) {
        nodes[node][b] = 0x80000000u | offsets[n];
        break;
      }
      if (nodes[node][b] == kEmpty) {
        nodes[node][b] = static_cast<std::uint32_t>(nodes.size());
        nodes.push_back({kEmpty, kEmpty});
      }
      node = nodes[node][b];
    }
  }
  const auto count = static_cast<std::uint32_t>(nodes.size());
  Bytes file;
  for (const auto& node : nodes) {
    std::uint32_t rec[2];
    for (int i = 0; i < 2; ++i) {
      if (node[i] == kEmpty)
        rec[i] = count;
      else if (node[i] & 0x80000000u)
        rec[i] = count + 16 + (node[i] & 0x7FFFFFFF);
      else
        rec[i] = node[i];
    }
    for (int i = 0; i < 2; ++i)
      for (int k = 2; k >= 0; --k) file.push_back(static_cast<char>((rec[i] >> (8 * k)) & 0xFF));
  }
  file += Bytes(16, '\0');
  file += data;
  file += "\xAB\xCD\xEFMaxMind.com";
  put_ctrl(file, 7, 9);
  put_str(file, "languages");
  put_ctrl(file, 11, 1);
  put_str(file, "en");
  put_str(file, "description");
  put_ctrl(file, 7, 1);
  put_str(file, "en");
  put_str(file, "Test country database");
  put_str(file, "binary_format_major_version");
  put_uint(file, 5, 2);
  put_str(file, "binary_format_minor_version");
  put_uint(file, 5, 0);
  put_str(file, "build_epoch");
  put_uint(file, 9, 1767139200);
  put_str(file, "node_count");
  put_uint(file, 6, count);
  put_str(file, "record_size");
  put_uint(file, 5, record_size);
  put_str(file, "ip_version");
  put_uint(file, 5, 4);
  put_str(file, "database_type");
  put_str(file, "Test-Country");
  return file;
}

// A database file under a unique temporary name, removed at scope exit.
class TempFile {
 public:
  explicit TempFile(const Bytes& bytes) {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            fmt::format("koru-mmdb-{}-{}.mmdb", ::getpid(), counter.fetch_add(1));
    write(bytes);
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  void write(const Bytes& bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(CountryDatabase, LooksUpCountriesOfAddresses) {
  TempFile file(ipv4_db({{10, "CN"}, {203, "AU"}}));
  auto db = Database::open_file(file.path());
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ((*db)->record_size(), 24);
  EXPECT_EQ((*db)->ip_version(), 4);
  EXPECT_EQ((*db)->database_type(), "Test-Country");
  EXPECT_EQ((*db)->country_code(asio::ip::make_address("10.1.2.3")), "CN");
  EXPECT_EQ((*db)->country_code(asio::ip::make_address("203.0.113.9")), "AU");
  EXPECT_EQ((*db)->country_code(asio::ip::make_address("11.0.0.1")), std::nullopt);
  EXPECT_EQ((*db)->country_code(asio::ip::make_address("::1")), std::nullopt);

  // The opened database keeps its own copy: rewriting the file in place
  // (shorter, then garbage) changes nothing for it.
  file.write("");
  file.write("short");
  EXPECT_EQ((*db)->country_code(asio::ip::make_address("10.1.2.3")), "CN");
  EXPECT_EQ((*db)->country_code(asio::ip::make_address("203.0.113.9")), "AU");
}

TEST(CountryDatabase, RefusesFilesThatCannotBeRead) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("koru-mmdb-dir-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::pair<std::filesystem::path, const char*> cases[] = {
      {dir / "absent.mmdb", "No such file or directory"},
      {dir, "not a regular file"},
  };
  for (const auto& [path, error] : cases) {
    auto db = Database::open_file(path);
    ASSERT_FALSE(db) << error;
    EXPECT_EQ(db.error(), error);
  }
  // A pipe is refused at once rather than waited on for a writer.
  const auto pipe = dir / "pipe.mmdb";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto opening = std::async(std::launch::async, [&pipe] { return Database::open_file(pipe); });
  if (opening.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked open go on
    ADD_FAILURE() << "open_file waited on a pipe";
    opening.wait();
    if (writer >= 0) ::close(writer);
  } else {
    auto db = opening.get();
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), "not a regular file");
  }
  std::filesystem::remove_all(dir);
}

TEST(CountryDatabase, RefusesFilesWithoutValidMetadata) {
  const std::pair<Bytes, const char*> cases[] = {
      {"", "empty file"},
      {"plain text", "The MaxMind DB file contains invalid metadata"},
      {ipv4_db({{10, "CN"}}, 25),
       "The MaxMind DB file is in a format this library can't handle (unknown record size or binary format "
       "version)"},
      {ipv4_db({{10, "CN"}}).substr(0, 10) + "\xAB\xCD\xEFMaxMind.com\xE1",
       "The MaxMind DB file's data section contains bad data (unknown data type or corrupt data)"},
      // Valid map, no keys: every required key is missing.
      {ipv4_db({{10, "CN"}}).substr(0, 10) + "\xAB\xCD\xEFMaxMind.com\xE0",
       "The MaxMind DB file contains invalid metadata"},
  };
  for (const auto& [bytes, error] : cases) {
    auto db = Database::open(bytes);
    ASSERT_FALSE(db) << error;
    EXPECT_EQ(db.error(), error);
  }
  // Metadata whose pointers expand exponentially (12 levels of arrays of 8
  // pointers to the next level: 8^12 values) is refused, not decoded.
  Bytes bomb = "\xAB\xCD\xEFMaxMind.com";
  for (int level = 0; level < 12; ++level) {
    const std::size_t next = static_cast<std::size_t>(level + 1) * 18;
    bomb.push_back(static_cast<char>(8));       // extended type, 8 elements
    bomb.push_back(static_cast<char>(11 - 7));  // array
    for (int k = 0; k < 8; ++k) {
      bomb.push_back(static_cast<char>((1 << 5) | ((next >> 8) & 7)));
      bomb.push_back(static_cast<char>(next & 0xFF));
    }
  }
  put_str(bomb, "x");
  auto exploded = Database::open(bomb);
  ASSERT_FALSE(exploded);
  EXPECT_EQ(exploded.error(), "The MaxMind DB file contains invalid metadata");

  // A tree that claims more nodes than the file holds.
  Bytes big = ipv4_db({{10, "CN"}});
  auto truncated = Database::open(big.substr(0, 6) + big.substr(big.find("\xAB\xCD\xEF")));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error(), "invalid metadata: search tree exceeds the file");
}

TEST(CountryDatabase, FallbackFilterOpensTheGivenFile) {
  TempFile file(ipv4_db({{10, "CN"}}));
  koru_common::log::Capture cap;
  auto filter = koru_config::dns_parser::build_fallback_filter(nullptr, file.path(), false);
  ASSERT_TRUE(filter) << filter.error();
  EXPECT_TRUE(filter->geoip);
  ASSERT_TRUE(filter->country_db);
  EXPECT_EQ(filter->country_db->country_code(asio::ip::make_address("10.9.9.9")), "CN");
  EXPECT_EQ(cap.records().size(), 0u);
}

}  // namespace
