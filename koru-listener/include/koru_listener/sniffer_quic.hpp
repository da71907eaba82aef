#pragma once
// The QUIC Initial sniffer: removes the Initial packet protection of a QUIC
// client's first datagrams (version 1 and version 2), gathers the CRYPTO
// frames and reads the server name from the reassembled ClientHello.
//
//   QuicSniffState state;                        // one per UDP flow
//   switch (sniff_initial(state, datagram).kind) // per client datagram
//     Host: route by it; NeedMore: offer the next datagram; NotQuic: stop

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <koru_common/compact_text.hpp>

namespace koru_listener::sniffer_quic {

inline constexpr std::uint32_t kVersion1 = 0x00000001;
inline constexpr std::uint32_t kVersion2 = 0x6b3343cf;

// The Initial keys of one direction, derived from a Destination Connection ID.
struct InitialKeys {
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 12> iv{};
  std::array<std::uint8_t, 16> hp{};
};

// The client's Initial keys for `version` (1 or 2) and `dcid`; none for any
// other version or when the key schedule fails.
std::optional<InitialKeys> client_initial_keys(std::uint32_t version, std::span<const std::uint8_t> dcid);

struct CryptoFragment {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> data;
};

// What one flow has gathered so far.
struct QuicSniffState {
  std::vector<CryptoFragment> fragments;
  std::size_t total = 0;
  struct Cached {
    std::uint32_t version = 0;
    std::vector<std::uint8_t> dcid;
    InitialKeys keys;
  };
  std::optional<Cached> secrets;
};

struct QuicSniffResult {
  enum class Kind : std::uint8_t { Host, NeedMore, NotQuic };
  Kind kind = Kind::NeedMore;
  koru_common::CompactText host;  // set for Host

  static QuicSniffResult need_more() { return {Kind::NeedMore, {}}; }
  static QuicSniffResult not_quic() { return {Kind::NotQuic, {}}; }
};

QuicSniffResult sniff_initial(QuicSniffState& state, std::span<const std::uint8_t> datagram);

}  // namespace koru_listener::sniffer_quic
