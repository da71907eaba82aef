#pragma once
// The server side of restls records, written from the protocol for the
// tests: sealing server records and opening client records (keyed BLAKE3
// MACs over a prefix of server random, direction label and sequence number,
// with the length, command and count masked).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace koru_transport::testing {

struct RestlsPeer {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 32> server_random{};
  bool tls12 = false;
  // On a TLS 1.2 cover: whether server records carry the explicit nonce (the
  // server Finished's own nonce was zero).
  bool server_nonce = true;

  // A server record; on a TLS 1.2 cover it carries the explicit nonce seq + 1.
  std::vector<std::uint8_t> seal(std::uint64_t seq, std::span<const std::uint8_t> data,
                                 std::uint8_t command = 0, std::uint8_t count = 0,
                                 std::size_t padding = 0) const;

  struct Opened {
    std::vector<std::uint8_t> data;
    std::uint8_t command = 0;
    std::uint8_t count = 0;
  };
  // A client record, or none when its MAC or layout is wrong.
  std::optional<Opened> open(std::span<const std::uint8_t> record, std::uint64_t seq,
                             std::span<const std::uint8_t> extra = {}) const;
};

}  // namespace koru_transport::testing
