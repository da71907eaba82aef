#pragma once
// A country database in MaxMind DB format, read through libmaxminddb: the
// metadata is checked when it is opened, lookups answer the ISO country code
// of an address. The database works on its own in-memory copy of the file, so
// a file replaced or rewritten later does not change (or break) an opened
// database. Immutable after open; read from any thread. It answers the DNS
// fallback filter's country questions.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

#include <koru_common/result.hpp>
#include <koru_dns/country_lookup.hpp>

struct MMDB_s;

namespace koru_config::mmdb {

class Database final : public koru_dns::CountryLookup {
 public:
  // Reads the whole file and opens that copy. Errors: the reason the file could
  // not be read (the system's text, e.g. "No such file or directory"), or one of
  // the errors of `open`.
  static koru_common::Result<std::shared_ptr<const Database>, std::string> open_file(
      const std::filesystem::path& path);
  // Opens a database held in `bytes` (copied). Errors: the library's text for a
  // file that is not a valid MaxMind DB database (e.g. "The MaxMind DB file
  // contains invalid metadata"), or "invalid metadata: record_size must be 24,
  // 28 or 32".
  static koru_common::Result<std::shared_ptr<const Database>, std::string> open(std::string_view bytes);

  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // "country" -> "iso_code" of the record for the address, or none (also when
  // the record has no such text or the lookup meets damaged data).
  std::optional<std::string> country_code(const asio::ip::address& ip) const override;

  std::uint32_t node_count() const noexcept { return node_count_; }
  std::uint16_t record_size() const noexcept { return record_size_; }
  std::uint16_t ip_version() const noexcept { return ip_version_; }
  const std::string& database_type() const noexcept { return database_type_; }

 private:
  struct Close {
    void operator()(MMDB_s* db) const noexcept;
  };

  Database() = default;

  // Never written after open: the library only reads it on lookups.
  std::unique_ptr<MMDB_s, Close> db_;
  std::uint32_t node_count_ = 0;
  std::uint16_t record_size_ = 0;
  std::uint16_t ip_version_ = 0;
  std::string database_type_;
};

}  // namespace koru_config::mmdb
