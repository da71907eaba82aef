#pragma once
// The process-wide host-resolver hook: while the engine runs a configuration
// with DNS enabled, outbound names are resolved through the core's own DNS
// instead of the platform resolver. The DNS subsystem implements this
// interface; socket_protect::install_host_resolver installs it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "koru_common/io_error.hpp"

namespace koru_common {

class HostResolver {
 public:
  virtual ~HostResolver() = default;

  // The first address of a full lookup.
  virtual asio::awaitable<IoResult<asio::ip::address>> lookup_first(std::string host) = 0;
  // A full lookup (hosts, cache, policy, upstreams); addresses in the
  // resolver's order. The caller keeps the resolver alive until it finishes.
  virtual asio::awaitable<IoResult<std::vector<asio::ip::address>>> lookup(std::string host) = 0;
  // The hosts table alone, answered at once without any network traffic;
  // none when the name is not there.
  virtual std::optional<std::vector<asio::ip::address>> lookup_hosts(std::string_view host) = 0;
};

}  // namespace koru_common
