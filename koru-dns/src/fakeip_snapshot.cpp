#include "fakeip_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <koru_common/fs.hpp>
#include <koru_common/log.hpp>

#include "fakeip_address.hpp"

namespace koru_dns::fakeip {

namespace stdfs = std::filesystem;
namespace am = address_math;
using koru_common::fail;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = "koru_dns::fakeip";
constexpr auto kStaleTempAge = std::chrono::seconds(3600);
constexpr std::string_view kRecord = "the persisted snapshot";

std::atomic<std::uint64_t> g_temp_counter{0};

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::optional<asio::ip::address> parse_address(const std::string& text) {
  std::error_code ec;
  asio::ip::address ip = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return ip;
}

stdfs::path temp_path_for(const stdfs::path& target) {
  const std::uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  stdfs::path out = target;
  out += fmt::format(".{}.{}.tmp", static_cast<long long>(::getpid()), n);
  return out;
}

koru_common::Result<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("write: {}", os_text(errno)));
    }
    if (n == 0) return fail(std::string("write: wrote zero bytes"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string snapshot_file_name(bool v6) { return fmt::format("fakeip-{}.json", v6 ? "v6" : "v4"); }

std::string PersistedSnapshot::to_json() const {
  std::string out;
  out.reserve(128);
  Json entries_json = Json::object();
  for (const auto& [host, ip] : entries) entries_json[host] = ip.to_string();
  Json doc = Json::object();
  doc["entries"] = std::move(entries_json);
  doc["offset"] = offset ? Json(offset->to_string()) : Json(nullptr);
  doc["cycle"] = cycle;
  out += doc.dump(-1, ' ', false, Json::error_handler_t::replace);
  return out;
}

koru_common::Result<PersistedSnapshot, std::string> PersistedSnapshot::from_json(std::string_view text) {
  // The reader keeps the last of repeated keys; a repeat is an error here.
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> repeated;
  const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !repeated)
          repeated = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::exception& e) {
    return fail(std::string(e.what()));
  }
  if (repeated) return fail(fmt::format("duplicate field `{}` in {}", *repeated, kRecord));
  if (!doc.is_object()) return fail(fmt::format("invalid type: expected an object for {}", kRecord));

  PersistedSnapshot out;
  const auto entries = doc.find("entries");
  if (entries == doc.end()) return fail(fmt::format("missing field `entries` in {}", kRecord));
  if (!entries->is_object())
    return fail(fmt::format("invalid type: `entries` of {} must be an object", kRecord));
  for (const auto& [host, value] : entries->items()) {
    if (!value.is_string())
      return fail(fmt::format("invalid type: the address of `{}` in {} must be a string", host, kRecord));
    std::optional<asio::ip::address> ip = parse_address(value.get<std::string>());
    if (!ip)
      return fail(
          fmt::format("invalid address '{}' for `{}` in {}", value.get<std::string>(), host, kRecord));
    out.entries.emplace_back(host, *ip);
  }
  if (const auto offset = doc.find("offset"); offset != doc.end() && !offset->is_null()) {
    if (!offset->is_string())
      return fail(fmt::format("invalid type: `offset` of {} must be a string or null", kRecord));
    out.offset = parse_address(offset->get<std::string>());
    if (!out.offset)
      return fail(
          fmt::format("invalid address '{}' for `offset` in {}", offset->get<std::string>(), kRecord));
  }
  const auto cycle = doc.find("cycle");
  if (cycle == doc.end()) return fail(fmt::format("missing field `cycle` in {}", kRecord));
  if (!cycle->is_boolean())
    return fail(fmt::format("invalid type: `cycle` of {} must be true or false", kRecord));
  out.cycle = cycle->get<bool>();
  return out;
}

PersistedSnapshot PersistedSnapshot::load(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  auto text = koru_common::fs::read_file(path);
  if (!text) {
    koru_common::log::warn(
        kTarget, fmt::format("fakeip: cannot read {} ({}); starting fresh", path.string(), text.error()));
    return {};
  }
  auto parsed = from_json(*text);
  if (!parsed) {
    koru_common::log::warn(kTarget, fmt::format("fakeip: corrupt snapshot {} ({}); starting fresh",
                                                path.string(), parsed.error()));
    return {};
  }
  return std::move(*parsed);
}

koru_common::Result<void, std::string> PersistedSnapshot::try_write(const stdfs::path& path,
                                                                    const PersistedSnapshot& snapshot) {
  (void)koru_common::fs::sweep_stale_temp_files(path, kStaleTempAge);
  const stdfs::path temp = temp_path_for(path);
  const std::string bytes = snapshot.to_json();
  std::error_code ec;
  if (path.has_parent_path()) {
    stdfs::create_directories(path.parent_path(), ec);
    if (ec) return fail(fmt::format("create_dir_all {}: {}", path.parent_path().string(), ec.message()));
  }
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("create {}: {}", temp.string(), os_text(errno)));
  const auto abandon = [&](std::string why) {
    ::close(fd);
    std::error_code rm;
    stdfs::remove(temp, rm);
    return koru_common::Result<void, std::string>(fail(std::move(why)));
  };
  // A leftover file of the same name keeps its old mode through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) return abandon(fmt::format("chmod {}: {}", temp.string(), os_text(errno)));
  if (auto written = write_all(fd, bytes); !written) return abandon(written.error());
  if (::fsync(fd) != 0) return abandon(fmt::format("fsync {}: {}", temp.string(), os_text(errno)));
  if (::close(fd) != 0) {
    const int err = errno;
    stdfs::remove(temp, ec);
    return fail(fmt::format("close {}: {}", temp.string(), os_text(err)));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    stdfs::remove(temp, ec);
    return fail(fmt::format("rename {} -> {}: {}", temp.string(), path.string(), os_text(err)));
  }
  // The rename is durable once the folder is synced; best effort.
  const stdfs::path folder = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

void PersistedSnapshot::write_atomically(const stdfs::path& path, const PersistedSnapshot& snapshot) {
  if (auto written = try_write(path, snapshot); !written)
    koru_common::log::warn(kTarget,
                           fmt::format("fakeip: persist {} failed: {}", path.string(), written.error()));
}

std::size_t drop_foreign_entries(PersistedSnapshot& snapshot,
                                 const koru_common::inbound_access::IpNet& prefix) {
  const bool v4 = prefix.network.is_v4();
  const am::U128 mask = am::host_mask(am::width(prefix.network), prefix.prefix);
  const am::U128 net = am::to_number(prefix.network) & ~mask;
  const am::U128 broadcast = net | mask;
  const auto foreign = [&](const std::pair<std::string, asio::ip::address>& e) {
    if (e.second.is_v4() != v4) return true;
    const am::U128 n = am::to_number(e.second);
    return n < net + 4 || n >= broadcast;
  };
  const std::size_t before = snapshot.entries.size();
  std::erase_if(snapshot.entries, foreign);
  const std::size_t dropped = before - snapshot.entries.size();
  if (dropped > 0)
    koru_common::log::warn(kTarget,
                           fmt::format("fakeip: dropped {} snapshot entries outside {}/{}", dropped,
                                       prefix.network.to_string(), prefix.prefix),
                           {{"count", dropped}});
  return dropped;
}

}  // namespace koru_dns::fakeip
