#pragma once
// Base64 in the two forms the core reads and writes: the standard alphabet
// with canonical "=" padding (ECH configuration lists) and the URL-safe
// alphabet without padding (REALITY public keys, VLESS encryption keys).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "koru_common/result.hpp"

namespace koru_common::base64 {

// "A"-"Z", "a"-"z", "0"-"9", "+", "/", padded with "=" to a multiple of 4.
std::string encode_standard(std::span<const std::uint8_t> bytes);
// "A"-"Z", "a"-"z", "0"-"9", "-", "_", no padding.
std::string encode_url_nopad(std::span<const std::uint8_t> bytes);

// Standard alphabet; the length must be a multiple of 4 with canonical
// padding (at most two "=" at the end, unused bits zero). Errors describe the
// fault without repeating the input: "invalid byte 0x2a at offset 5",
// "invalid length 7", "invalid padding", "invalid last symbol at offset 3".
Result<std::vector<std::uint8_t>, std::string> decode_standard(std::string_view text);

// URL-safe alphabet, no "=" allowed; unused trailing bits are accepted
// whatever their value. A length of 1 modulo 4 is refused ("invalid length").
Result<std::vector<std::uint8_t>, std::string> decode_url_nopad(std::string_view text);

}  // namespace koru_common::base64
