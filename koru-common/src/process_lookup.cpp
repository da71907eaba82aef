#include "koru_common/process_lookup.hpp"

#include <exception>
#include <string>

#include "koru_common/log.hpp"
#include "koru_common/result.hpp"
#include "koru_common/runtime.hpp"
#include "process_lookup_platform.hpp"
#include "koru_common/unicode_text.hpp"

namespace koru_common::process_lookup {

namespace {

constexpr std::string_view kTarget = "koru_common::process_lookup";
constexpr std::string_view kPlatformTarget = "koru_common::process_lookup::platform";

// The first row of one table that serves (wanted, port).
std::optional<platform::SocketRow> find_row(NetworkType network, bool ipv6, const IpAddr& wanted,
                                            std::uint16_t port, bool& readable) {
  auto rows = platform::read_table(network, ipv6);
  readable = rows.has_value();
  if (!rows) return std::nullopt;
  for (const auto& row : *rows)
    if (row.port == port && local_address_matches(row.local, wanted)) return row;
  return std::nullopt;
}

}  // namespace

// The address casts below throw only for the other family, which is checked first.
// NOLINTNEXTLINE(bugprone-exception-escape)
bool local_address_matches(const IpAddr& row, const IpAddr& wanted) noexcept {
  if (row == wanted) return true;
  if (row.is_unspecified()) return true;
  if (row.is_v6() && wanted.is_v4()) {
    const auto v6 = row.to_v6();
    return v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6) == wanted.to_v4();
  }
  return false;
}

std::string_view file_name_of(std::string_view path) noexcept {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<ProcessInfo> lookup_blocking(NetworkType network, const SocketAddr& source) {
  IpAddr wanted = source.ip;
  const bool mapped = wanted.is_v6() && wanted.to_v6().is_v4_mapped();
  if (mapped) wanted = asio::ip::make_address_v4(asio::ip::v4_mapped, wanted.to_v6());

  std::optional<platform::SocketRow> row;
  bool readable = false;
  if (wanted.is_v4()) row = find_row(network, false, wanted, source.port, readable);
  if (!row) row = find_row(network, true, wanted, source.port, readable);
  if (!row) return std::nullopt;

  auto process = platform::owner_process(row->owner);
  if (!process) {
    // Another user's program cannot be read, but its socket still names the user.
    if (!row->uid) return std::nullopt;
    KORU_LOG(Trace, kPlatformTarget, "process_lookup: matched the socket's user only", {{"uid", *row->uid}});
    return ProcessInfo{CompactText(), CompactText(), row->uid};
  }
  const std::string path = unicode_text::utf8_lossy(
      std::span(reinterpret_cast<const std::uint8_t*>(process->path.data()), process->path.size()));
  ProcessInfo info{CompactText(file_name_of(path)), CompactText(path), row->uid};
  KORU_LOG(Trace, kPlatformTarget, "process_lookup: matched via procfs",
           {{"pid", process->pid}, {"name", info.name.view()}, {"path", path}});
  return info;
}

bool socket_bound(NetworkType network, const SocketAddr& local) {
  bool readable = false;
  if (local.ip.is_v4() && find_row(network, false, local.ip, local.port, readable)) return true;
  return find_row(network, true, local.ip, local.port, readable).has_value();
}

asio::awaitable<std::optional<ProcessInfo>> find_owner(NetworkType network, SocketAddr source) {
  using Outcome = Result<std::optional<ProcessInfo>, std::string>;
  auto task = runtime::run_blocking([network, source]() noexcept -> Outcome {
    try {
      return lookup_blocking(network, source);
    } catch (const std::exception& e) {
      return fail(std::string(e.what()));
    } catch (...) {
      return fail(std::string("unknown error"));
    }
  });
  Outcome outcome = co_await std::move(task);
  if (!outcome) {
    log::warn(kTarget, "process lookup task failed: " + outcome.error());
    co_return std::nullopt;
  }
  co_return std::move(*outcome);
}

}  // namespace koru_common::process_lookup
