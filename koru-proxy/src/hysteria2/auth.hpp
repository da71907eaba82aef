#pragma once
// The HTTP/3 authentication of a Hysteria2 connection: one POST to "/auth"
// on stream 0 that carries the password, the receive rate and random
// padding, after the control stream (2) with an empty SETTINGS frame; the
// server answers 233 and says whether it carries UDP. The field sections
// are QPACK with the static table only (libnghttp3's encoder and decoder);
// no HTTP/3 connection object is used, so the streams stay where they are.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <koru_common/result.hpp>

#include "hysteria2/error.hpp"

namespace koru_proxy::hysteria2 {

class QuicConn;

inline constexpr std::int64_t kAuthStream = 0;
inline constexpr std::int64_t kControlStream = 2;
inline constexpr std::size_t kAuthResponseLimit = 65536;

struct AuthExchange {
  std::vector<std::uint8_t> request;  // the HEADERS frame
  std::size_t control_written = 0;
  std::size_t request_written = 0;
  std::vector<std::uint8_t> response;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The header list of the request; `padding` is the padding's length
// (256 to 2047, random when none).
HeaderList auth_headers(std::string_view password, std::uint64_t rx_rate,
                        std::optional<std::size_t> padding = {});
// A QPACK field section of `headers` on the static table.
koru_common::Result<std::vector<std::uint8_t>, Hysteria2Error> encode_field_section(
    const HeaderList& headers);
// A field section back into its fields (Http3 "auth response headers: ...").
koru_common::Result<HeaderList, Hysteria2Error> decode_field_section(std::span<const std::uint8_t> section);

// A fresh exchange: the request as one HEADERS frame (0x01, its length, the
// section).
koru_common::Result<AuthExchange, Hysteria2Error> build_auth_request(std::string_view password,
                                                                     std::uint64_t rx_rate);

// The whole response stream: whether the server carries UDP, or the error.
koru_common::Result<bool, Hysteria2Error> parse_auth_response(std::span<const std::uint8_t> response);

// A "hysteria-udp" value: "1", "yes" or "true" (any case, trimmed).
bool udp_flag(std::string_view value);

// Goes on with the exchange on `conn`: none while pending, else the outcome.
std::optional<koru_common::Result<bool, Hysteria2Error>> poll_auth(AuthExchange& exchange, QuicConn& conn);

}  // namespace koru_proxy::hysteria2
