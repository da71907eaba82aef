// Hysteria2 UDP messages both ways. Received datagrams go through the
// dispatcher to their sessions and through each session's defragger: every
// datagram taken is either queued to its session or a counted drop, a
// decoded message encodes back to one that decodes the same, a reassembled
// datagram never exceeds 4096 bytes, and however the fragments come the
// pending sets stay within 64 and 1 MiB. Packets sent through SendUdp at a
// chosen datagram size never give a datagram above that size, and when
// nothing was dropped their fragments reassemble to the packet sent.
//
// Input: byte 0 picks the number of sessions (low two bits, plus one),
// whether session 0 is closed first (bit 2) and the seconds that pass per
// step (high nibble). Then steps: an op byte and a piece (u16 length,
// bytes). Even op: the piece is one received datagram. Odd op: a packet
// sent, the piece's first byte the address length (the address is that many
// bytes of the piece, the rest the payload), followed by a u16 datagram size.
#include <cstdlib>

#include "hysteria2/udp_defrag.hpp"
#include "hysteria2/udp_message.hpp"
#include "support/hysteria2_udp.hpp"

#include <koru_common/unicode_text.hpp>
#include <koru_fuzz/support.hpp>

namespace {

namespace hy = koru_proxy::hysteria2;
using hy::udp_testing::Bytes;
using hy::udp_testing::MemoryDatagramEngine;
using TimePoint = hy::UdpDefragger::TimePoint;

void check_pending(const hy::UdpDefragger& d) {
  if (d.pending_sets() > hy::kMaxFragmentSets || d.pending_bytes() > hy::kMaxFragmentBytes) std::abort();
}

// A reassembled datagram is fragment 0 of 1 within 4096 bytes; a message of
// fewer than two fragments passes as it came.
void check_whole(const hy::UdpMessage& whole, bool fragmented) {
  if (!fragmented) return;
  if (whole.frag_count != 1 || whole.frag_id != 0 || whole.payload.size() > hy::kMaxUdpPayload) std::abort();
}

void receive(std::span<const std::uint8_t> datagram, hy::UdpRegistry& registry,
             std::vector<hy::OpenedUdpSession>& sessions, std::vector<hy::UdpDefragger>& defrag,
             std::atomic<std::uint64_t>& session_drops, TimePoint now) {
  if (auto m = hy::decode_udp_message(datagram)) {
    if (auto again = hy::encode_udp_message(m->session_id, m->packet_id, m->frag_id, m->frag_count,
                                            m->address, m->payload)) {
      auto back = hy::decode_udp_message(*again);
      if (!back || back->address != m->address || back->payload != m->payload ||
          back->packet_id != m->packet_id || back->session_id != m->session_id ||
          back->frag_id != m->frag_id || back->frag_count != m->frag_count)
        std::abort();
    }
  }
  MemoryDatagramEngine engine(65535);
  engine.received.emplace_back(datagram.begin(), datagram.end());
  const std::uint64_t drops_before = registry.drops.load();
  Bytes buffer(65535);
  if (!hy::dispatch_udp_messages(registry, engine, buffer)) std::abort();
  std::size_t queued = 0;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    while (auto m = sessions[i].receiver->try_pop()) {
      ++queued;
      if (m->session_id != sessions[i].id) std::abort();
      const bool fragmented = m->frag_count >= 2;
      auto fed = defrag[i].feed(std::move(*m), session_drops, now);
      if (fed && *fed) check_whole(**fed, fragmented);
      check_pending(defrag[i]);
    }
  }
  if (queued + (registry.drops.load() - drops_before) != 1) std::abort();
}

void send(std::span<const std::uint8_t> piece, std::size_t max, TimePoint now) {
  koru_fuzz::Input in(piece);
  const std::size_t address_length = in.u8();
  const auto address_bytes = in.take(address_length);
  const std::string address(address_bytes.begin(), address_bytes.end());
  const auto payload = in.rest();

  hy::UdpRegistry registry;
  MemoryDatagramEngine engine(max);
  hy::send_udp(registry, engine, address, payload, 7);
  for (const auto& d : engine.sent)
    if (d.size() > max) std::abort();
  if (registry.drops.load() != 0) return;
  if (engine.sent.empty()) std::abort();
  if (!koru_common::unicode_text::is_utf8(address)) {
    // The encoder checks only the length; the receiving side refuses it.
    for (const auto& d : engine.sent) {
      auto refused = hy::decode_udp_message(d);
      if (refused || refused.error() != "UDP address is not UTF-8") std::abort();
    }
    return;
  }

  hy::UdpDefragger defrag;
  std::atomic<std::uint64_t> drops{0};
  std::optional<hy::UdpMessage> whole;
  for (const auto& d : engine.sent) {
    auto m = hy::decode_udp_message(d);
    if (!m || m->address != address || m->session_id != 7) std::abort();
    if (whole) std::abort();  // nothing after the datagram is complete
    auto fed = defrag.feed(std::move(*m), drops, now);
    if (!fed) {
      // Fragments of more than 4096 bytes in all: a broken set, as SendUdp
      // only cuts what the session let through.
      if (payload.size() <= hy::kMaxUdpPayload) std::abort();
      return;
    }
    if (*fed) whole = std::move(**fed);
  }
  if (!whole || drops.load() != 0) std::abort();
  if (!std::equal(whole->payload.begin(), whole->payload.end(), payload.begin(), payload.end())) std::abort();
}

int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t flags = in.u8();
  hy::UdpRegistry registry;
  std::vector<hy::OpenedUdpSession> sessions;
  for (int i = 0; i <= (flags & 3); ++i) sessions.push_back(hy::open_udp_session(registry));
  if (flags & 4) hy::close_udp_session(registry, 0);
  std::vector<hy::UdpDefragger> defrag(sessions.size());
  std::atomic<std::uint64_t> session_drops{0};
  const std::chrono::seconds step(flags >> 4);
  TimePoint now{};
  while (!in.empty()) {
    const std::uint8_t op = in.u8();
    const auto piece = in.piece();
    if (op & 1) {
      const std::size_t max = in.u16();
      send(piece, max, now);
    } else {
      receive(piece, registry, sessions, defrag, session_drops, now);
    }
    now += step;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return one_input(data, size);
}
