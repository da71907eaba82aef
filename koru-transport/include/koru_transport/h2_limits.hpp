#pragma once
// The time limits of the HTTP/2-based layers (HTTP/2, gRPC, XHTTP). The
// defaults are the transports' own; tests shorten them, and may run them on
// a clock they drive.

#include <chrono>
#include <memory>

namespace koru_common::time {
class TimeSource;
}

namespace koru_transport {

struct H2Limits {
  std::chrono::milliseconds handshake{5000};     // gRPC and XHTTP handshake
  std::chrono::milliseconds fresh_ready{5000};   // first stream of a new connection
  std::chrono::milliseconds reused_ready{2000};  // a stream on a cached connection
  std::chrono::milliseconds ping{2000};          // the idle probe's answer
  std::chrono::seconds idle_probe{30};           // idle time after which a cached connection is probed
  std::chrono::seconds max_age{1800};            // a cached connection older than this is not reused
  std::chrono::milliseconds stop_grace{1000};    // a connection let go is stopped after this
  std::chrono::milliseconds xhttp_response{15000};
  // The clock the handshake, readiness, probe, response and stop limits
  // run on (null: the steady clock).
  std::shared_ptr<koru_common::time::TimeSource> time;
};

}  // namespace koru_transport
