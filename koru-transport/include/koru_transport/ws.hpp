#pragma once
// The WebSocket transport: a client WebSocket connection (RFC 6455) over the
// stream below, the proxy protocol's bytes carried in binary messages. With
// early data the upgrade waits for the first bytes written (up to 2048),
// which travel base64url-encoded in one header of the upgrade request.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <koru_common/result.hpp>

#include "koru_transport/stream_layer.hpp"

namespace koru_common::time {
class TimeSource;
}

namespace koru_transport {

struct WsConfig {
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::optional<std::string> host_header;
  // Absent: "Sec-WebSocket-Protocol".
  std::optional<std::string> early_data_header_name;
  // 0 disables early data; above 2048 acts as 2048.
  std::size_t max_early_data = 0;
};

namespace ws {

inline constexpr std::string_view kTarget = "koru_transport::ws";
inline constexpr std::size_t kEarlyDataCeiling = 2048;
inline constexpr std::chrono::seconds kUpgradeDeadline{10};

// The upgrade request, ready to be written.
struct UpgradeRequest {
  std::string text;  // request line, headers, blank line
  std::string key;   // the Sec-WebSocket-Key sent
  // The subprotocols asked for (Sec-WebSocket-Protocol split at commas), empty
  // when the request carries no such header.
  std::vector<std::string> protocols;
  bool asks_protocol = false;
};

// Builds the request for "ws://host/path...": Host, Connection, Upgrade,
// Sec-WebSocket-Version, a fresh Sec-WebSocket-Key, the extra headers in
// order, then the early-data header when `early_value` is not empty. Fails
// with the builder's text on a URI, header name or value it refuses.
koru_common::Result<UpgradeRequest, std::string> build_upgrade_request(
    std::string_view uri, std::string_view host,
    const std::vector<std::pair<std::string, std::string>>& extra_headers, std::string_view early_name,
    std::string_view early_value);

// extra_headers without every entry named "host" (ASCII case ignored).
std::vector<std::pair<std::string, std::string>> headers_without_host(
    const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace ws

class WsLayer final : public StreamLayer {
 public:
  // Checks the configuration; `Config` errors only. The upgrade deadline
  // runs on `time` (nullptr: the steady clock).
  static koru_common::Result<std::shared_ptr<WsLayer>, TransportError> create(
      WsConfig config, std::chrono::milliseconds upgrade_deadline = ws::kUpgradeDeadline,
      std::shared_ptr<koru_common::time::TimeSource> time = nullptr);

  asio::awaitable<StreamResult> wrap(koru_common::ProxyStreamPtr inner) const override;

  const WsConfig& config() const noexcept { return config_; }

 private:
  WsLayer(WsConfig config, std::chrono::milliseconds deadline,
          std::shared_ptr<koru_common::time::TimeSource> time)
      : config_(std::move(config)), deadline_(deadline), time_(std::move(time)) {}
  WsConfig config_;
  std::chrono::milliseconds deadline_;
  std::shared_ptr<koru_common::time::TimeSource> time_;
};

}  // namespace koru_transport
