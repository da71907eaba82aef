#pragma once
// The DNS of a running core as the load built it: the listen address of the
// DNS server, the main resolver and the one that resolves proxy servers.

#include <memory>
#include <optional>
#include <utility>

#include <koru_common/metadata.hpp>

namespace koru_dns::resolver {
class Resolver;
}

namespace koru_config {

struct DnsSection {
  std::optional<koru_common::SocketAddr> listen;
  std::shared_ptr<koru_dns::resolver::Resolver> resolver;
  // The main resolver with the enabled flag.
  std::shared_ptr<const std::pair<std::shared_ptr<koru_dns::resolver::Resolver>, bool>> handle;
  std::shared_ptr<koru_dns::resolver::Resolver> proxy_server_resolver;
  bool enabled = false;
};

}  // namespace koru_config
