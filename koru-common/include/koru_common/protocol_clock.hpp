#pragma once
// The clock of protocols whose handshakes carry timestamps: the system time
// corrected by a process-wide offset. The offset is unset unless something
// synchronises the clock; then protocol_now() is the system time.

#include <chrono>
#include <cstdint>
#include <optional>

namespace koru_common {

// The system time plus the protocol clock offset (in 100-nanosecond steps);
// the system time unchanged when no offset is set or the result would leave
// the time scale.
std::chrono::system_clock::time_point protocol_now() noexcept;

// Sets (nanoseconds, may be negative) or clears the process-wide offset.
void set_protocol_clock_offset(std::optional<std::int64_t> nanos) noexcept;
std::optional<std::int64_t> protocol_clock_offset() noexcept;

// The correction applied to a given system time (for tests and callers that
// already hold a time).
std::chrono::system_clock::time_point apply_protocol_clock_offset(std::chrono::system_clock::time_point now,
                                                                  std::optional<std::int64_t> nanos) noexcept;

}  // namespace koru_common
