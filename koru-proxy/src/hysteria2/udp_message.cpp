#include "hysteria2/udp_message.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>

#include "hysteria2/varint.hpp"

namespace koru_proxy::hysteria2 {

void log_udp_drop(std::atomic<std::uint64_t>& counter, std::string_view reason) {
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  if (std::has_single_bit(n))
    KORU_LOG(Debug, kUdpTarget, fmt::format("hysteria2 udp: datagram dropped ({})", reason),
             {{"dropped", n}});
}

std::size_t udp_header_size(std::size_t address_length) {
  return 8 + (address_length < 64 ? 1 : 2) + address_length;
}

koru_common::Result<std::vector<std::uint8_t>, std::string_view> encode_udp_message(
    std::uint32_t session_id, std::uint16_t packet_id, std::uint8_t frag_id, std::uint8_t frag_count,
    std::string_view address, std::span<const std::uint8_t> payload) {
  if (address.empty() || address.size() > kMaxUdpAddress)
    return koru_common::fail(std::string_view("invalid UDP address length"));
  if (payload.size() > kMaxUdpPayload) return koru_common::fail(std::string_view("UDP payload is too large"));
  std::vector<std::uint8_t> out;
  out.reserve(udp_header_size(address.size()) + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(session_id >> shift));
  out.push_back(static_cast<std::uint8_t>(packet_id >> 8));
  out.push_back(static_cast<std::uint8_t>(packet_id));
  out.push_back(frag_id);
  out.push_back(frag_count);
  (void)write_varint(address.size(), out);  // at most 2048: never overflows
  out.insert(out.end(), address.begin(), address.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

koru_common::Result<UdpMessage, std::string_view> decode_udp_message(std::span<const std::uint8_t> d) {
  using koru_common::fail;
  if (d.size() <= 8) return fail(std::string_view("UDP message too short"));
  const std::size_t vlen = std::size_t{1} << (d[8] >> 6);
  if (d.size() - 8 < vlen) return fail(std::string_view("truncated QUIC varint"));
  std::uint64_t alen = d[8] & 0x3F;
  for (std::size_t i = 1; i < vlen; ++i) alen = (alen << 8) | d[8 + i];
  if (alen == 0 || alen > kMaxUdpAddress) return fail(std::string_view("invalid UDP address length"));
  const std::size_t at = 8 + vlen;
  if (d.size() - at < alen) return fail(std::string_view("truncated UDP address"));
  std::string address(reinterpret_cast<const char*>(d.data() + at), static_cast<std::size_t>(alen));
  if (!koru_common::unicode_text::is_utf8(address)) return fail(std::string_view("UDP address is not UTF-8"));
  UdpMessage m;
  m.session_id =
      (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
  m.packet_id = static_cast<std::uint16_t>((d[4] << 8) | d[5]);
  m.frag_id = d[6];
  m.frag_count = d[7];
  m.address = std::move(address);
  m.payload.assign(d.begin() + static_cast<std::ptrdiff_t>(at + alen), d.end());
  return m;
}

UdpFragmentPlan plan_udp_fragments(std::size_t address_length, std::size_t payload_length, std::size_t max) {
  UdpFragmentPlan plan;
  if (address_length == 0 || address_length > kMaxUdpAddress) {
    plan.drop = "unencodable UDP address";
    return plan;
  }
  plan.header = udp_header_size(address_length);
  if (plan.header >= max) {
    plan.drop = "datagrams unnegotiated or header over limit";
    return plan;
  }
  plan.takes_packet_id = true;
  plan.room = max - plan.header;
  plan.count = payload_length <= plan.room ? 1 : (payload_length + plan.room - 1) / plan.room;
  if (plan.count > 255) plan.drop = "fragment count overflow";
  return plan;
}

bool send_udp_message(std::atomic<std::uint64_t>& drops, DatagramEngine& engine, std::uint32_t session_id,
                      std::uint16_t packet_id, std::uint8_t frag_id, std::uint8_t frag_count,
                      std::string_view address, std::span<const std::uint8_t> payload) {
  auto message = encode_udp_message(session_id, packet_id, frag_id, frag_count, address, payload);
  if (!message) {
    log_udp_drop(drops, fmt::format("dgram encode: {}", message.error()));
    return false;
  }
  if (auto refused = engine.queue_datagram(*message)) {
    log_udp_drop(drops, fmt::format("dgram_send: {}", *refused));
    return false;
  }
  return true;
}

OpenedUdpSession open_udp_session(UdpRegistry& registry) {
  OpenedUdpSession opened;
  opened.id = registry.next_session_id++;
  opened.receiver =
      std::make_shared<UdpSessionQueue>(kUdpSessionQueue, std::make_shared<koru_common::sync::Notify>());
  registry.sessions[opened.id] = opened.receiver;
  return opened;
}

void close_udp_session(UdpRegistry& registry, std::uint32_t session_id) {
  auto it = registry.sessions.find(session_id);
  if (it == registry.sessions.end()) return;
  if (auto queue = it->second.lock()) queue->close();
  registry.sessions.erase(it);
}

UdpRegistry::~UdpRegistry() { close_all_udp_sessions(*this); }

void close_all_udp_sessions(UdpRegistry& registry) {
  for (auto& [id, weak] : registry.sessions)
    if (auto queue = weak.lock()) queue->close();
  registry.sessions.clear();
}

void send_udp(UdpRegistry& registry, DatagramEngine& engine, std::string_view address,
              std::span<const std::uint8_t> payload, std::uint32_t session_id) {
  const std::size_t max = engine.max_datagram_payload();
  KORU_LOG(Trace, kUdpDriverTarget, "hysteria2 sending UDP packet",
           {{"session_id", session_id}, {"bytes", payload.size()}, {"max", max}});
  const UdpFragmentPlan plan = plan_udp_fragments(address.size(), payload.size(), max);
  std::uint16_t packet_id = 0;
  if (plan.takes_packet_id) packet_id = registry.next_packet_id++;
  if (!plan.drop.empty()) {
    log_udp_drop(registry.drops, plan.drop);
    return;
  }
  if (plan.count == 1) {
    (void)send_udp_message(registry.drops, engine, session_id, packet_id, 0, 1, address, payload);
    return;
  }
  const auto count = static_cast<std::uint8_t>(plan.count);
  std::size_t at = 0;
  for (std::uint8_t i = 0; i < count; ++i) {
    const std::size_t n = std::min(plan.room, payload.size() - at);
    if (!send_udp_message(registry.drops, engine, session_id, packet_id, i, count, address,
                          payload.subspan(at, n)))
      return;
    at += n;
  }
}

bool dispatch_udp_messages(UdpRegistry& registry, DatagramEngine& engine, std::span<std::uint8_t> buffer) {
  bool took = false;
  while (auto n = engine.take_datagram(buffer)) {
    took = true;
    if (*n > buffer.size()) break;  // longer than the buffer: lost, and the step ends
    KORU_LOG(Trace, kUdpDriverTarget, "hysteria2 received QUIC datagram", {{"bytes", *n}});
    auto decoded = decode_udp_message(buffer.first(*n));
    if (!decoded) {
      log_udp_drop(registry.drops, fmt::format("decode UDP message: {}", decoded.error()));
      continue;
    }
    UdpMessage& m = *decoded;
    KORU_LOG(Trace, kUdpDriverTarget, "hysteria2 decoded UDP fragment",
             {{"session_id", m.session_id},
              {"packet_id", m.packet_id},
              {"frag_id", m.frag_id},
              {"frag_count", m.frag_count}});
    auto it = registry.sessions.find(m.session_id);
    if (it == registry.sessions.end()) {
      log_udp_drop(registry.drops, "unknown UDP session");
      continue;
    }
    auto queue = it->second.lock();
    if (!queue) {
      log_udp_drop(registry.drops, "session gone");
      continue;
    }
    switch (queue->try_push(m)) {
      case QueueOffer::Queued:
        break;
      case QueueOffer::Closed:
        log_udp_drop(registry.drops, "session gone");
        break;
      case QueueOffer::Full:
        log_udp_drop(registry.drops, "session queue full");
        break;
    }
  }
  return took;
}

}  // namespace koru_proxy::hysteria2
