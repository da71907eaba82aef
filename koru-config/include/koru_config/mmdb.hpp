#pragma once
// A country database in MaxMind DB format, held in memory: the metadata is
// checked when it is opened, lookups answer the ISO country code of an
// address. Immutable after open; read from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>

namespace koru_config::mmdb {

class Database {
 public:
  // Errors: "no MaxMind DB metadata marker", "invalid metadata: <what>".
  static koru_common::Result<std::shared_ptr<const Database>, std::string> open(std::string bytes);

  // "country" -> "iso_code" of the record for the address, or none.
  std::optional<std::string> country_code(const asio::ip::address& ip) const;
  // The whole data record for the address (null when there is none).
  nlohmann::json lookup(const asio::ip::address& ip) const;

  std::uint32_t node_count() const noexcept { return node_count_; }
  std::uint16_t record_size() const noexcept { return record_size_; }
  std::uint16_t ip_version() const noexcept { return ip_version_; }
  const std::string& database_type() const noexcept { return database_type_; }

 private:
  Database() = default;
  std::uint32_t read_record(std::uint32_t node, int bit) const;

  std::string bytes_;
  std::uint32_t node_count_ = 0;
  std::uint16_t record_size_ = 0;
  std::uint16_t ip_version_ = 0;
  std::string database_type_;
  std::size_t tree_size_ = 0;
  std::size_t data_end_ = 0;
};

}  // namespace koru_config::mmdb
