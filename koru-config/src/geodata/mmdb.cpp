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

// A file descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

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
  Fd mem(::memfd_create("koru-country-db", MFD_CLOEXEC));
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
