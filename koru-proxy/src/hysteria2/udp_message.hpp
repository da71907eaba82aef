#pragma once
// Hysteria2 UDP messages: one message per QUIC datagram (session id, packet
// id, fragment id and count, the "host:port" address, the payload), the
// driver's side of UDP sessions (open, close, send with fragmentation at the
// connection's datagram size, dispatch of received messages to their
// sessions) and the counted drop log that every lost datagram goes through.
//
//   UdpRegistry registry;                       // one per connection
//   auto opened = open_udp_session(registry);   // id and the session's queue
//   send_udp(registry, engine, "1.2.3.4:53", payload, opened.id);
//   dispatch_udp_messages(registry, engine, receive_buffer);

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <koru_common/result.hpp>

#include "hysteria2/datagram_engine.hpp"
#include "hysteria2/udp_queue.hpp"

namespace koru_proxy::hysteria2 {

inline constexpr std::string_view kUdpTarget = "koru_proxy::hysteria2::udp";
inline constexpr std::string_view kUdpDriverTarget = "koru_proxy::hysteria2::driver";

inline constexpr std::size_t kMaxUdpAddress = 2048;
inline constexpr std::size_t kMaxUdpPayload = 4096;
inline constexpr std::size_t kUdpSessionQueue = 64;

struct UdpMessage {
  std::uint32_t session_id = 0;
  std::uint16_t packet_id = 0;
  std::uint8_t frag_id = 0;
  std::uint8_t frag_count = 1;
  std::string address;
  std::vector<std::uint8_t> payload;
};

// Adds one drop; at counts 1, 2, 4, 8, ... logs "hysteria2 udp: datagram
// dropped (<reason>)" at debug with the field `dropped`.
void log_udp_drop(std::atomic<std::uint64_t>& counter, std::string_view reason);

// Bytes before the payload: 8, the address length's varint (1 byte below 64,
// else 2) and the address.
std::size_t udp_header_size(std::size_t address_length);

// The message as it goes into one datagram; an address of 0 or more than
// 2048 bytes gives "invalid UDP address length", a payload above 4096 bytes
// "UDP payload is too large".
koru_common::Result<std::vector<std::uint8_t>, std::string_view> encode_udp_message(
    std::uint32_t session_id, std::uint16_t packet_id, std::uint8_t frag_id, std::uint8_t frag_count,
    std::string_view address, std::span<const std::uint8_t> payload);

// One received datagram; the error is one of "UDP message too short",
// "truncated QUIC varint", "invalid UDP address length", "truncated UDP
// address", "UDP address is not UTF-8".
koru_common::Result<UdpMessage, std::string_view> decode_udp_message(std::span<const std::uint8_t> datagram);

// How SendUdp cuts one packet at the datagram size `max`: a drop reason, or
// the header size, the payload room per message and the number of messages.
struct UdpFragmentPlan {
  std::string_view drop;  // empty when the packet goes out
  bool takes_packet_id = false;
  std::size_t header = 0;
  std::size_t room = 0;
  std::size_t count = 0;
};
UdpFragmentPlan plan_udp_fragments(std::size_t address_length, std::size_t payload_length, std::size_t max);

// Encodes one message and queues it as a datagram; false (and a counted
// drop, "dgram encode: ..." or "dgram_send: ...") when it did not go out.
bool send_udp_message(std::atomic<std::uint64_t>& drops, DatagramEngine& engine, std::uint32_t session_id,
                      std::uint16_t packet_id, std::uint8_t frag_id, std::uint8_t frag_count,
                      std::string_view address, std::span<const std::uint8_t> payload);

// A session's queue of decoded messages from the driver (64 items).
using UdpSessionQueue = UdpQueue<UdpMessage>;

struct OpenedUdpSession {
  std::uint32_t id = 0;
  std::shared_ptr<UdpSessionQueue> receiver;
};

// The driver's UDP state of one connection. The registry holds each
// session's queue weakly: a session whose reader is gone (or that closed its
// queue) counts as gone.
struct UdpRegistry {
  UdpRegistry() = default;
  // Every session's queue ends with the registry (also when the driver is
  // cancelled and never runs its end).
  ~UdpRegistry();
  UdpRegistry(const UdpRegistry&) = delete;
  UdpRegistry& operator=(const UdpRegistry&) = delete;

  std::unordered_map<std::uint32_t, std::weak_ptr<UdpSessionQueue>> sessions;
  std::uint32_t next_session_id = 0;
  std::uint16_t next_packet_id = 0;
  std::atomic<std::uint64_t> drops{0};
};

// OpenUdpSession: the next id and a fresh queue of 64, registered under it.
OpenedUdpSession open_udp_session(UdpRegistry& registry);
// CloseUdpSession: the session's queue ends once its reader has taken what
// is queued; an unknown id is ignored.
void close_udp_session(UdpRegistry& registry, std::uint32_t session_id);
// The driver ends: every session's queue ends.
void close_all_udp_sessions(UdpRegistry& registry);

// SendUdp: one packet, in one message or in fragments of the datagram size
// the engine reports now; every loss is a counted drop.
void send_udp(UdpRegistry& registry, DatagramEngine& engine, std::string_view address,
              std::span<const std::uint8_t> payload, std::uint32_t session_id);

// Takes every datagram the engine holds into `buffer`, decodes it and hands
// it to its session's queue without waiting; true when at least one was
// taken.
bool dispatch_udp_messages(UdpRegistry& registry, DatagramEngine& engine, std::span<std::uint8_t> buffer);

}  // namespace koru_proxy::hysteria2
