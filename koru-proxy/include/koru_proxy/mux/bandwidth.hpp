#pragma once
// The rate texts of the mux option "brutal-opts" ("100", "50 Mbps", "8 KBps").

#include <cstdint>
#include <string_view>

namespace koru_proxy::mux::brutal {

// A rate text in bytes per second; 0 for a text that is no rate. A bare
// integer counts megabits per second; a value too large for 64 bits, or a
// product that overflows, saturates at the largest 64-bit value.
std::uint64_t parse_bandwidth(std::string_view text) noexcept;

}  // namespace koru_proxy::mux::brutal
