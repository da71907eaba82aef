#pragma once
// The QUIC connection's datagram calls as the UDP messages see them: the
// driver's connection wrapper implements it; the UDP message encoder and
// dispatcher use only this.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace koru_proxy::hysteria2 {

class DatagramEngine {
 public:
  virtual ~DatagramEngine() = default;

  // The largest datagram payload that can be queued now; 0 when the peer
  // takes no datagrams (or the connection cannot send them yet).
  virtual std::size_t max_datagram_payload() = 0;

  // Queues one datagram for sending; none on success, else the reason it
  // was refused (a full send queue, a payload above the writable size).
  virtual std::optional<std::string> queue_datagram(std::span<const std::uint8_t> payload) = 0;

  // Takes the next received datagram into `buffer`: its length (cut to the
  // buffer's room), or none when nothing is queued.
  virtual std::optional<std::size_t> take_datagram(std::span<std::uint8_t> buffer) = 0;
};

}  // namespace koru_proxy::hysteria2
