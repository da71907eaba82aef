#pragma once
// An outbound for the TUN tests and benchmarks: every TCP connection goes to
// one loopback server and every UDP flow to another, whatever their
// destination, so that traffic captured by a TUN device (for addresses that
// exist nowhere) still ends on loopback. It records each connection's
// Metadata.

#include <memory>
#include <mutex>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <koru_common/adapter.hpp>
#include <koru_common/metadata.hpp>

namespace listener_test {

// What the outbound saw of each connection.
struct Seen {
  std::mutex mu;
  std::vector<koru_common::Metadata> tcp;
  std::vector<koru_common::Metadata> udp;
};

koru_common::AdapterPtr make_redirect_outbound(asio::ip::tcp::endpoint tcp, asio::ip::udp::endpoint udp,
                                               std::shared_ptr<Seen> seen);

}  // namespace listener_test
