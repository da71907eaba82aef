// Linux side of the owning-process lookup: the socket tables of procfs
// (/proc/net/{tcp,tcp6,udp,udp6}) name each socket's inode; the process that
// holds the inode is found by scanning the descriptors under /proc/<pid>/fd.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "process_lookup_platform.hpp"

namespace koru_common::process_lookup::platform {

namespace {

bool parse_hex(std::string_view s, std::uint64_t& out) noexcept {
  if (s.empty() || s.size() > 16) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else
      return false;
    v = (v << 4) | d;
  }
  out = v;
  return true;
}

bool parse_dec(std::string_view s, std::uint64_t& out) noexcept {
  if (s.empty() || s.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  return true;
}

// The kernel prints an address as 32-bit words in host byte order, each %08X.
bool parse_address(std::string_view hex, bool ipv6, IpAddr& out) noexcept {
  const std::size_t words = ipv6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t v;
    if (!parse_hex(hex.substr(i * 8, 8), v)) return false;
    const auto word = static_cast<std::uint32_t>(v);
    std::memcpy(bytes.data() + i * 4, &word, 4);
  }
  if (ipv6) {
    out = asio::ip::address_v6(bytes);
  } else {
    asio::ip::address_v4::bytes_type b4;
    std::memcpy(b4.data(), bytes.data(), 4);
    out = asio::ip::address_v4(b4);
  }
  return true;
}

// "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode ..."
bool parse_row(std::string_view line, bool ipv6, SocketRow& row) {
  std::string_view fields[10];
  std::size_t n = 0, pos = 0;
  while (n < 10) {
    pos = line.find_first_not_of(' ', pos);
    if (pos == std::string_view::npos) break;
    std::size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    fields[n++] = line.substr(pos, end - pos);
    pos = end;
  }
  if (n < 10) return false;
  const std::string_view local = fields[1];
  const std::size_t colon = local.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t port, inode, uid;
  if (!parse_address(local.substr(0, colon), ipv6, row.local)) return false;
  if (!parse_hex(local.substr(colon + 1), port) || port > 0xFFFF) return false;
  if (!parse_dec(fields[9], inode)) return false;
  row.port = static_cast<std::uint16_t>(port);
  row.owner = inode;
  // The kernel prints the socket's owning user as a decimal number.
  if (parse_dec(fields[7], uid) && uid <= 0xFFFFFFFFu) row.uid = static_cast<std::uint32_t>(uid);
  return true;
}

bool all_digits(const char* s) noexcept {
  if (*s == '\0') return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The first process holding a descriptor for the socket inode.
std::optional<std::string> pid_holding(std::uint64_t inode) {
  char wanted[48];
  const int wanted_len =
      std::snprintf(wanted, sizeof wanted, "socket:[%llu]", static_cast<unsigned long long>(inode));
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (!found) {
    const dirent* p = ::readdir(proc);
    if (p == nullptr) break;
    if (!all_digits(p->d_name)) continue;
    const std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // exited, or not ours to read
    while (const dirent* f = ::readdir(fds)) {
      if (!all_digits(f->d_name)) continue;
      char link[64];
      const std::string fd_path = fd_dir + "/" + f->d_name;
      const ssize_t len = ::readlink(fd_path.c_str(), link, sizeof link);
      if (len == wanted_len && std::memcmp(link, wanted, static_cast<std::size_t>(len)) == 0) {
        found = p->d_name;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::optional<std::vector<SocketRow>> read_table(NetworkType network, bool ipv6) {
  const char* path = network == NetworkType::Tcp ? (ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp")
                                                 : (ipv6 ? "/proc/net/udp6" : "/proc/net/udp");
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::vector<SocketRow> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    SocketRow row;
    // Inode 0 (a connection in TIME_WAIT) names no socket that a process holds.
    if (parse_row(line, ipv6, row) && row.owner != 0) rows.push_back(row);
  }
  if (in.bad()) return std::nullopt;
  return rows;
}

std::optional<OwnerProcess> owner_process(std::uint64_t inode) {
  const auto pid = pid_holding(inode);
  if (!pid) return std::nullopt;
  const std::string exe = "/proc/" + *pid + "/exe";
  std::string buf(4096, '\0');
  const ssize_t len = ::readlink(exe.c_str(), buf.data(), buf.size());
  if (len <= 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(len));
  std::uint64_t pid_number = 0;
  parse_dec(*pid, pid_number);
  return OwnerProcess{pid_number, std::move(buf)};
}

}  // namespace koru_common::process_lookup::platform
