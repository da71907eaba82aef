#pragma once
// A plain blocking kernel socket for the TUN tests and benchmarks: the
// client whose packets the device captures.

#include <cstdint>

namespace listener_test {

// A TCP connection to ip:port with send and receive time limits of
// `timeout_seconds`; the descriptor, or -1 with errno set.
int connect_kernel_tcp(const char* ip, std::uint16_t port, int timeout_seconds);

}  // namespace listener_test
