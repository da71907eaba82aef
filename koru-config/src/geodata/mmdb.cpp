#include "geodata/mmdb.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <maxminddb.h>

#include <fmt/format.h>

#include <koru_common/unique_fd.hpp>
#include <koru_common/fs.hpp>

namespace koru_config::mmdb {
namespace {

using koru_common::fail;
using Opened = koru_common::Result<std::shared_ptr<const Database>, std::string>;

constexpr std::string_view kMetadataMarker = "\xAB\xCD\xEFMaxMind.com";

std::string errno_text(int err) { return std::strerror(err); }

// The library's text for a failed open. A metadata key that is missing or of
// the wrong type comes back as a lookup-path mismatch, which says nothing to
// whoever holds the file: it is reported as the invalid metadata it is.
std::string open_error(int status, int err) {
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) status = MMDB_INVALID_METADATA_ERROR;
  if ((status == MMDB_IO_ERROR || status == MMDB_FILE_OPEN_ERROR) && err != 0)
    return fmt::format("{}: {}", MMDB_strerror(status), errno_text(err));
  return MMDB_strerror(status);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void Database::Close::operator()(MMDB_s* db) const noexcept {
  MMDB_close(db);
  delete db;
}

Database::~Database() = default;

Opened Database::open_file(const std::filesystem::path& path) {
  auto bytes = koru_common::fs::read_regular_file(path);
  if (!bytes) return fail(std::move(bytes.error()));
  return open(*bytes);
}

Opened Database::open(std::string_view bytes) {
  if (bytes.empty()) return fail(std::string("empty file"));
  // The library maps a file by name. An anonymous in-memory file holds the
  // copy: nothing else can reach it, so the mapping never changes under a
  // lookup, and it is freed when the database closes.
  koru_common::UniqueFd mem(::memfd_create("koru-country-db", MFD_CLOEXEC));
  if (mem.get() < 0) return fail(fmt::format("cannot hold the database in memory: {}", errno_text(errno)));
  if (!write_all(mem.get(), bytes))
    return fail(fmt::format("cannot hold the database in memory: {}", errno_text(errno)));

  auto handle = std::make_unique<MMDB_s>();
  const std::string name = fmt::format("/proc/self/fd/{}", mem.get());
  errno = 0;
  const int status = MMDB_open(name.c_str(), MMDB_MODE_MMAP, handle.get());
  if (status != MMDB_SUCCESS) return fail(open_error(status, errno));
  std::unique_ptr<MMDB_s, Close> db(handle.release());

  const MMDB_metadata_s& meta = db->metadata;
  if (meta.record_size != 24 && meta.record_size != 28 && meta.record_size != 32)
    return fail(std::string("invalid metadata: record_size must be 24, 28 or 32"));
  // The library only bounds the search tree by the file's size; a tree that
  // runs into the metadata would answer lookups from metadata bytes.
  const std::uint64_t tree_end = std::uint64_t{meta.node_count} * meta.record_size / 4 + 16;
  if (tree_end > bytes.rfind(kMetadataMarker))
    return fail(std::string("invalid metadata: search tree exceeds the file"));

  std::shared_ptr<Database> out(new Database());
  out->node_count_ = meta.node_count;
  out->record_size_ = meta.record_size;
  out->ip_version_ = meta.ip_version;
  if (meta.database_type) out->database_type_ = meta.database_type;
  out->db_ = std::move(db);
  return std::shared_ptr<const Database>(std::move(out));
}

std::optional<std::string> Database::country_code(const asio::ip::address& ip) const {
  sockaddr_storage storage{};
  if (ip.is_v4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    const auto b = ip.to_v4().to_bytes();
    std::memcpy(&sa->sin_addr, b.data(), b.size());
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    const auto b = ip.to_v6().to_bytes();
    std::memcpy(&sa->sin6_addr, b.data(), b.size());
  }
  int error = MMDB_SUCCESS;
  MMDB_lookup_result_s result =
      MMDB_lookup_sockaddr(db_.get(), reinterpret_cast<const sockaddr*>(&storage), &error);
  if (error != MMDB_SUCCESS || !result.found_entry) return std::nullopt;
  MMDB_entry_data_s data{};
  const int status =
      MMDB_get_value(&result.entry, &data, "country", "iso_code", static_cast<const char*>(nullptr));
  if (status != MMDB_SUCCESS || !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING)
    return std::nullopt;
  return std::string(data.utf8_string, data.data_size);
}

}  // namespace koru_config::mmdb

namespace koru_config::mmdb {
namespace {

constexpr std::size_t kMarkerSize = 14;  // "\xAB\xCD\xEF" "MaxMind.com"

// The record of a search node on one side, read into the walk's terms.
struct Side {
  std::uint8_t type;
  std::uint64_t record;
  std::uint32_t offset;
};

}  // namespace

Mapped::~Mapped() = default;

koru_common::Result<std::unique_ptr<Mapped>, std::string> Mapped::open(const std::filesystem::path& path) {
  std::error_code size_ec;
  if (std::filesystem::file_size(path, size_ec) == 0 && !size_ec) return fail(std::string("empty file"));
  auto handle = std::make_unique<MMDB_s>();
  errno = 0;
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, handle.get());
  if (status != MMDB_SUCCESS) return fail(open_error(status, errno));
  std::unique_ptr<MMDB_s, Database::Close> db(handle.release());
  const MMDB_metadata_s& meta = db->metadata;
  if (meta.record_size != 24 && meta.record_size != 28 && meta.record_size != 32)
    return fail(std::string("invalid metadata: record_size must be 24, 28 or 32"));
  const std::uint64_t tree_end = std::uint64_t{meta.node_count} * meta.record_size / 4 + 16;
  const auto metadata_at = static_cast<std::uint64_t>(db->metadata_section - db->file_content);
  if (metadata_at < kMarkerSize || tree_end > metadata_at - kMarkerSize)
    return fail(std::string("invalid metadata: search tree exceeds the file"));
  std::unique_ptr<Mapped> out(new Mapped());
  out->db_ = std::move(db);
  return out;
}

std::uint16_t Mapped::ip_version() const noexcept { return db_->metadata.ip_version; }
std::uint32_t Mapped::node_count() const noexcept { return db_->metadata.node_count; }

koru_common::Result<void, std::string> Mapped::walk(void (*fn)(void*, const Network&), void* ctx) const {
  using u128 = unsigned __int128;
  const bool v6 = db_->metadata.ip_version == 6;
  const unsigned bits = v6 ? 128 : 32;
  const std::uint32_t nodes = db_->metadata.node_count;
  MMDB_search_node_s node{};
  if (nodes == 0) return fail(std::string("the search tree is empty"));
  if (const int status = MMDB_read_node(db_.get(), 0, &node); status != MMDB_SUCCESS)
    return fail(std::string(MMDB_strerror(status)));

  const u128 mapped_alias = u128{0xFFFF} << 32;  // ::ffff:0:0/96
  const u128 six_to_four = u128{0x2002} << 112;  // 2002::/16
  const auto emit = [&](u128 address, unsigned depth, std::uint32_t offset) {
    Network n;
    n.data_offset = offset;
    if (!v6) {
      n.v4 = true;
      n.address = address >> 96;
      n.prefix = depth;
      fn(ctx, n);
      return;
    }
    if (depth >= 96 && (address >> 32) == 0) {
      n.v4 = true;
      n.address = address & 0xFFFFFFFFu;
      n.prefix = depth - 96;
      fn(ctx, n);
      return;
    }
    n.address = address;
    n.prefix = depth;
    fn(ctx, n);
    // A network starting at :: that holds the whole IPv4 subtree answers for
    // IPv4 addresses too.
    if (address == 0) {
      Network all;
      all.v4 = true;
      all.data_offset = offset;
      fn(ctx, all);
    }
  };

  // A search node still to read, or a data record to report (in address
  // order: right pushed before left).
  struct Frame {
    bool data;
    std::uint32_t value;  // node number, or the record's data offset
    u128 address;         // the path so far, in the top bits of a 128-bit value
    unsigned depth;
  };
  std::vector<Frame> stack{{false, 0, 0, 0}};
  // A well-formed tree reaches each node once (its aliases are skipped);
  // more visits mean shared or cyclic nodes, which the walk stops at.
  std::uint64_t budget = std::uint64_t{nodes} + 1;
  std::optional<std::uint32_t> ipv4_root;
  while (!stack.empty()) {
    const Frame frame = stack.back();
    stack.pop_back();
    if (frame.data) {
      emit(frame.address, frame.depth, frame.value);
      continue;
    }
    if (budget == 0) break;
    --budget;
    if (MMDB_read_node(db_.get(), frame.value, &node) != MMDB_SUCCESS) continue;
    const Side sides[2] = {{node.left_record_type, node.left_record, node.left_record_entry.offset},
                           {node.right_record_type, node.right_record, node.right_record_entry.offset}};
    const unsigned depth = frame.depth + 1;
    for (int side = 1; side >= 0; --side) {
      const u128 address = frame.address | (side ? (u128{1} << (128 - depth)) : u128{0});
      const Side& s = sides[side];
      if (s.type == MMDB_RECORD_TYPE_DATA) {
        stack.push_back({true, s.offset, address, depth});
      } else if (s.type == MMDB_RECORD_TYPE_SEARCH_NODE) {
        if (depth >= bits) continue;
        const auto child = static_cast<std::uint32_t>(s.record);
        if (v6) {
          if ((depth == 96 && address == mapped_alias) || (depth == 16 && address == six_to_four)) continue;
          // The IPv4 subtree is reached first, at ::/96; any other pointer to
          // it (the writer's Teredo alias too) is an alias.
          if (depth == 96 && address == 0)
            ipv4_root = child;
          else if (ipv4_root && child == *ipv4_root)
            continue;
        }
        stack.push_back({false, child, address, depth});
      }
    }
  }
  return {};
}

std::optional<std::string> Mapped::country_code_at(std::uint32_t data_offset) const {
  MMDB_entry_s entry{db_.get(), data_offset};
  MMDB_entry_data_s data{};
  const int status = MMDB_get_value(&entry, &data, "country", "iso_code", static_cast<const char*>(nullptr));
  if (status != MMDB_SUCCESS || !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING)
    return std::nullopt;
  return std::string(data.utf8_string, data.data_size);
}

std::optional<std::uint32_t> Mapped::asn_at(std::uint32_t data_offset) const {
  MMDB_entry_s entry{db_.get(), data_offset};
  MMDB_entry_data_s data{};
  const int status =
      MMDB_get_value(&entry, &data, "autonomous_system_number", static_cast<const char*>(nullptr));
  if (status != MMDB_SUCCESS || !data.has_data) return std::nullopt;
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT32:
      return data.uint32;
    case MMDB_DATA_TYPE_UINT16:
      return data.uint16;
    default:
      return std::nullopt;
  }
}

}  // namespace koru_config::mmdb
