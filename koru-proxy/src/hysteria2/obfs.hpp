#pragma once
// Packet obfuscation of a Hysteria2 connection's datagrams: salamander (an
// 8-byte salt, then the packet XORed with BLAKE2b-256 of password and salt)
// and gecko (QUIC long-header packets split into 2 to 8 padded fragments,
// each sent as a salamander datagram, and put together again on receipt).

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include <koru_common/time/clock.hpp>

namespace koru_proxy::hysteria2 {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kSaltLen = 8;
inline constexpr std::size_t kGeckoHeaderLen = 5;
inline constexpr std::size_t kGeckoMaxDatagram = 2048;
inline constexpr std::size_t kGeckoMaxGroups = 8;
inline constexpr std::chrono::seconds kGeckoGroupLifetime{8};

// BLAKE2b-256 of the password bytes followed by the salt.
std::array<std::uint8_t, 32> salamander_key(std::string_view password, std::span<const std::uint8_t, kSaltLen> salt);
// The salt (fresh random bytes unless given), then the packet XORed with the key.
Bytes salamander_obfuscate(std::string_view password, std::span<const std::uint8_t> packet);
Bytes salamander_obfuscate(std::string_view password, std::span<const std::uint8_t> packet,
                           std::span<const std::uint8_t, kSaltLen> salt);
// The packet inside a salamander datagram; none below 9 bytes.
std::optional<Bytes> salamander_deobfuscate(std::string_view password, std::span<const std::uint8_t> datagram);

// The byte ranges of a packet split into `count` fragments: equal slices of
// length / count, the last one running to the end.
struct GeckoSlice {
  std::size_t offset;
  std::size_t length;
};
std::vector<GeckoSlice> gecko_slices(std::size_t length, unsigned count);

// The pending fragment groups of one connection, oldest first.
struct GeckoGroup {
  asio::ip::udp::endpoint source;
  std::uint8_t id = 0;
  std::vector<std::optional<Bytes>> slots;
  std::size_t missing = 0;
  koru_common::time::Clock::time_point deadline{};
};

// Files one fragment's payload; the whole packet once its last fragment is in.
std::optional<Bytes> gecko_reassemble(std::vector<GeckoGroup>& pending, const asio::ip::udp::endpoint& source,
                                      std::uint8_t id, unsigned index, unsigned count, Bytes payload,
                                      koru_common::time::Clock::time_point now);

class PacketObfs {
 public:
  enum class Kind : std::uint8_t { None, Salamander, Gecko };

  static PacketObfs none() { return PacketObfs(Kind::None, {}, 0, 0); }
  static PacketObfs salamander(std::string password) { return PacketObfs(Kind::Salamander, std::move(password), 0, 0); }
  // `min_size` <= `max_size` <= 2048, as the options guarantee.
  static PacketObfs gecko(std::string password, std::size_t min_size, std::size_t max_size) {
    return PacketObfs(Kind::Gecko, std::move(password), min_size, max_size);
  }

  Kind kind() const noexcept { return kind_; }

  // The datagrams that carry `packet`: one, or a gecko fragment group.
  std::vector<Bytes> obfuscate(std::span<const std::uint8_t> packet);
  // Gecko with a given fragment count (2 to 8) for a long-header packet.
  std::vector<Bytes> gecko_split(std::span<const std::uint8_t> packet, unsigned count);

  // The QUIC packet a received datagram carries, or none (dropped: too
  // short, a bad or duplicate fragment, a group still incomplete).
  std::optional<Bytes> receive(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& source,
                               koru_common::time::Clock::time_point now);

  std::uint8_t next_group_id() const noexcept { return group_counter_; }
  void set_next_group_id(std::uint8_t id) noexcept { group_counter_ = id; }
  const std::vector<GeckoGroup>& pending_groups() const noexcept { return pending_; }

 private:
  PacketObfs(Kind kind, std::string password, std::size_t min_size, std::size_t max_size)
      : kind_(kind), password_(std::move(password)), min_size_(min_size), max_size_(max_size) {}

  Kind kind_;
  std::string password_;
  std::size_t min_size_;
  std::size_t max_size_;
  std::uint8_t group_counter_ = 0;
  std::vector<GeckoGroup> pending_;
};

}  // namespace koru_proxy::hysteria2
