#pragma once
// The userspace stack's UDP socket as the NAT task's TunUdpSocket.

#include <memory>
#include <utility>

#include "tun/udp.hpp"

namespace koru_listener::tun {

template <class NetstackSocket>
class NetstackUdpAdapter final : public TunUdpSocket {
 public:
  explicit NetstackUdpAdapter(std::shared_ptr<NetstackSocket> socket) : socket_(std::move(socket)) {}
  asio::awaitable<std::optional<TunDatagram>> receive() override {
    auto d = co_await socket_->receive();
    if (!d) co_return std::nullopt;
    co_return TunDatagram{std::move(d->payload), d->source, d->destination};
  }
  koru_common::IoResult<void> send_to(std::span<const std::uint8_t> payload,
                                      const asio::ip::udp::endpoint& source,
                                      const asio::ip::udp::endpoint& destination) override {
    return socket_->send_to(payload, source, destination);
  }

 private:
  std::shared_ptr<NetstackSocket> socket_;
};

// For a koru_lwip::NetstackUdpSocket.
template <class NetstackSocket>
std::shared_ptr<TunUdpSocket> netstack_udp_socket(std::shared_ptr<NetstackSocket> socket) {
  return std::make_shared<NetstackUdpAdapter<NetstackSocket>>(std::move(socket));
}

}  // namespace koru_listener::tun
