#pragma once
// The VMess response header as a server seals it, for tests that play the
// server's side of a VMess connection.

#include <cstdint>
#include <vector>

#include "vmess/header.hpp"

namespace proxy_test {

// The sealed header: its length, then `body` (authentication byte, option,
// command, command length), each under the keys derived from the response
// key `rk` and IV `ri`.
std::vector<std::uint8_t> vmess_response(const koru_proxy::vmess::Key16& rk,
                                         const koru_proxy::vmess::Key16& ri,
                                         const std::vector<std::uint8_t>& body);

}  // namespace proxy_test
