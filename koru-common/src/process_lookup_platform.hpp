#pragma once
// The operating-system side of the owning-process lookup: reading one socket
// table and naming the process behind a row. process_lookup.cpp holds the
// matching rules; each platform provides these two calls.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "koru_common/enums.hpp"
#include "koru_common/metadata.hpp"

namespace koru_common::process_lookup::platform {

// One socket of a table: its local endpoint, the handle of its owner (the
// socket inode here; a process id where the table carries one) and the user
// id the socket belongs to, where the table carries one.
struct SocketRow {
  IpAddr local;
  std::uint16_t port = 0;
  std::uint64_t owner = 0;
  std::optional<std::uint32_t> uid;
};

// The rows of the IPv4 or IPv6 table of a transport in table order; none when
// the table cannot be read.
std::optional<std::vector<SocketRow>> read_table(NetworkType network, bool ipv6);

struct OwnerProcess {
  std::uint64_t pid = 0;
  std::string path;  // the executable, as the system spells it
};

// The process that holds `owner` and its executable path; none when no
// process holds it any more or its executable cannot be read.
std::optional<OwnerProcess> owner_process(std::uint64_t owner);

}  // namespace koru_common::process_lookup::platform
