#pragma once
// Snell v6 records in three modes:
//   default     preamble (first record, the salt hidden in it at keyed
//               positions), keyed prefix, sealed header (the prefix as
//               associated data), padding, sealed payload (the padding as
//               associated data), with keyed byte mixing of padding and
//               payload; sizes and filler follow a profile drawn from the PSK;
//   unshaped    salt (first record), sealed header, sealed payload;
//   unsafe-raw  header and payload in the clear.
// The header is 0x04, two reserved bytes, the padding length and the payload
// length (big-endian). The profile's constants are this implementation's
// own: mode "default" is not known to work with other servers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <koru_proxy/snell.hpp>

namespace koru_proxy::snell::v6_shape {

// Every parameter of the shaped mode, drawn from the PSK alone.
struct Profile {
  bool jitter = false;
  std::uint32_t jitter_amount = 0;
  std::uint32_t mix_kind = 0;
  std::uint32_t mix_width = 0;
  std::uint32_t mix_offset = 0;
  std::uint32_t size_mode = 0;
  std::array<std::uint32_t, 8> size_table{};
  std::uint32_t filler_style = 0;
  std::uint32_t filler_a = 0, filler_b = 0, filler_c = 0;
  std::array<std::uint64_t, 7> seeds{};  // A to G
  std::uint32_t prefix_min = 0, prefix_max = 0;
  std::uint32_t padding_min = 0, padding_max = 0;
  std::uint32_t length_threshold = 0;
  std::array<std::uint32_t, 8> early_sizes{};
  std::array<std::uint32_t, 8> late_sizes{};
  std::uint32_t size_percent = 0;
  std::uint32_t initial_record = 0;
  std::uint32_t first_record_cap = 0;
  std::uint32_t max_record = 0;
  std::uint32_t growth_step = 0;
  std::uint32_t idle_reset_seconds = 0;
  std::uint32_t preamble_length = 0;
  std::array<std::uint8_t, 16> salt_positions{};
  std::array<std::uint8_t, 16> salt_masks{};
  std::uint32_t count_threshold = 0;
  std::uint32_t padding_period = 0;
  std::uint32_t early_count = 0;
  std::uint32_t mix_rounds = 0;
};

// The profile of mode "default"; none for the other modes.
std::shared_ptr<const Profile> derive_profile(SnellV6Mode mode, std::string_view psk);

// Filler bytes for a record counter.
void fill(const Profile& profile, std::uint32_t counter, std::span<std::uint8_t> out);
// Keyed swaps between padding and sealed payload; `undo` reverses them.
void mix(const Profile& profile, std::uint32_t counter, std::span<std::uint8_t> padding,
         std::span<std::uint8_t> sealed, bool undo);
// The length of the keyed prefix of a record.
std::uint32_t prefix_length(const Profile& profile, std::uint32_t counter);

// The send side's record-size schedule.
struct RecordClock {
  std::uint32_t current = 0;
  std::int64_t last_seconds = 0;  // 0: no record yet
};
// The size of the next record's payload; advances the schedule.
std::uint32_t next_record_size(const Profile& profile, RecordClock& clock, std::int64_t now_seconds,
                               std::uint32_t counter);
// The padding of record `counter` with `n` payload bytes, a preamble of `m`
// bytes (the first record, else 0) and a prefix of `prefix` bytes.
std::uint32_t padding_length(const Profile& profile, std::uint32_t counter, std::uint32_t n, std::uint32_t m,
                             std::uint32_t prefix);

}  // namespace koru_proxy::snell::v6_shape
