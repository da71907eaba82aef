#pragma once
// A UDP nameserver on 127.0.0.1 that holds every query until the test
// releases it, so that a test decides when each answer arrives: the order of
// answers in a race, or a leader still waiting while others join it.

#include <cstdint>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "support/dns_test_util.hpp"

namespace dns_test {

class HeldUdpServer {
 public:
  HeldUdpServer(asio::io_context& io, Script script);
  ~HeldUdpServer();
  std::uint16_t port() const { return port_; }
  // Queries received so far, held or released.
  std::size_t queries() const;
  // Queries received and not yet released.
  std::size_t held() const;
  // Answers every held query with the script's replies.
  void release();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_;
};

}  // namespace dns_test
