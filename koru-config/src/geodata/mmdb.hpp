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
#include <type_traits>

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
  friend class Mapped;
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

// A database file memory-mapped by the reader, for listing its networks once
// while an index is built. The file must stay in place while it is open.
class Mapped {
 public:
  // One network that has a record. An IPv4 network (also one of the IPv4
  // subtree ::/96 of an IPv6 database) has its address in the low 32 bits.
  struct Network {
    bool v4 = false;
    unsigned __int128 address = 0;  // host bits clear
    unsigned prefix = 0;
    std::uint32_t data_offset = 0;  // the record's offset in the data section
  };

  // Errors: the reader's text (with the system's reason for a file that cannot
  // be opened), or one of the metadata checks of Database::open.
  static koru_common::Result<std::unique_ptr<Mapped>, std::string> open(const std::filesystem::path& path);
  ~Mapped();
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;

  // Walks the search tree in address order and hands each network with a
  // record to `visit`. In an IPv6 database the IPv4 subtree is reported as
  // IPv4 networks and its aliases (::ffff:0:0/96, 2002::/16) are skipped.
  // Records that are invalid, and nodes that cannot be read, are skipped; a
  // tree whose walk visits more nodes than it holds (a cycle) is cut there.
  // Error: the reader's text when the first node cannot be read.
  template <class Visit>
  koru_common::Result<void, std::string> for_each_network(Visit&& visit) const {
    return walk([](void* ctx, const Network& n) { (*static_cast<std::remove_reference_t<Visit>*>(ctx))(n); },
                &visit);
  }

  // "country" -> "iso_code" of a record as text; none when absent, of another
  // type or not decodable.
  std::optional<std::string> country_code_at(std::uint32_t data_offset) const;
  // "autonomous_system_number" of a record; none when absent, of another type
  // or not decodable.
  std::optional<std::uint32_t> asn_at(std::uint32_t data_offset) const;

  std::uint16_t ip_version() const noexcept;
  std::uint32_t node_count() const noexcept;

 private:
  Mapped() = default;
  koru_common::Result<void, std::string> walk(void (*fn)(void*, const Network&), void* ctx) const;
  std::unique_ptr<MMDB_s, Database::Close> db_;
  friend class Database;
};

}  // namespace koru_config::mmdb
