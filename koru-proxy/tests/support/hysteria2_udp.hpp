#pragma once
// Our own Hysteria2 UDP code end to end in memory: a datagram engine that
// keeps what is queued and hands out what the test (or an echo) put in, and
// a driver stand-in that carries SendUdp through the real encoder into that
// engine and, echoing, back through the real dispatcher to the sessions.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hysteria2/datagram_engine.hpp"
#include "hysteria2/udp_message.hpp"
#include "hysteria2/udp_session.hpp"

namespace koru_proxy::hysteria2::udp_testing {

using Bytes = std::vector<std::uint8_t>;

class MemoryDatagramEngine final : public DatagramEngine {
 public:
  explicit MemoryDatagramEngine(std::size_t max = 1200) : max_(max) {}

  std::size_t max_datagram_payload() override { return max_; }
  std::optional<std::string> queue_datagram(std::span<const std::uint8_t> payload) override {
    if (refuse_after && sent.size() >= *refuse_after) return refusal;
    if (payload.size() > max_) return std::string("datagram larger than the writable size");
    sent.emplace_back(payload.begin(), payload.end());
    if (echo) received.emplace_back(payload.begin(), payload.end());
    return std::nullopt;
  }
  std::optional<std::size_t> take_datagram(std::span<std::uint8_t> buffer) override {
    if (received.empty()) return std::nullopt;
    Bytes d = std::move(received.front());
    received.pop_front();
    const std::size_t n = std::min(d.size(), buffer.size());
    std::copy_n(d.begin(), n, buffer.begin());
    return n;
  }

  void set_max(std::size_t max) { max_ = max; }

  std::deque<Bytes> sent;      // what the UDP side queued, in order
  std::deque<Bytes> received;  // what the next take_datagram calls hand out
  bool echo = false;           // every queued datagram also comes back
  std::optional<std::size_t> refuse_after;
  std::string refusal = "send queue full";

 private:
  std::size_t max_;
};

// The driver as the sessions see it: a bounded command queue that pump()
// carries out (SendUdp through send_udp, CloseUdpSession), then dispatches
// whatever the engine has received.
class LoopbackUdpDriver final : public UdpCommandSink {
 public:
  explicit LoopbackUdpDriver(std::size_t capacity = 256, std::size_t max = 1200)
      : engine(max), capacity_(capacity) {
    engine.echo = true;
  }

  QueueOffer try_send_udp(std::string address, std::vector<std::uint8_t> payload,
                          std::uint32_t session) override {
    std::lock_guard lock(mu_);
    if (closed) return QueueOffer::Closed;
    if (commands_.size() >= capacity_) return QueueOffer::Full;
    commands_.push_back({false, std::move(address), std::move(payload), session});
    sent_addresses.push_back(commands_.back().address);
    return QueueOffer::Queued;
  }
  void close_session(std::uint32_t session) override {
    std::lock_guard lock(mu_);
    closes.push_back(session);
    if (closed || commands_.size() >= capacity_) return;
    commands_.push_back({true, {}, {}, session});
  }

  OpenedUdpSession open() { return open_udp_session(registry); }

  // Carries out the queued commands; true when there were any.
  bool pump() {
    std::deque<Command> todo;
    {
      std::lock_guard lock(mu_);
      todo.swap(commands_);
    }
    for (auto& c : todo) {
      if (c.close)
        close_udp_session(registry, c.session);
      else
        send_udp(registry, engine, c.address, c.payload, c.session);
    }
    Bytes buffer(65535);
    const bool took = dispatch_udp_messages(registry, engine, buffer);
    return !todo.empty() || took;
  }
  std::size_t queued() {
    std::lock_guard lock(mu_);
    return commands_.size();
  }

  UdpRegistry registry;
  MemoryDatagramEngine engine;
  bool closed = false;
  std::vector<std::string> sent_addresses;
  std::vector<std::uint32_t> closes;

 private:
  struct Command {
    bool close;
    std::string address;
    Bytes payload;
    std::uint32_t session;
  };
  std::mutex mu_;
  std::size_t capacity_;
  std::deque<Command> commands_;
};

}  // namespace koru_proxy::hysteria2::udp_testing
