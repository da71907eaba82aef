#pragma once
// The mux.cool frame format (all integers big-endian): a 2-byte metadata
// length L, L bytes of metadata (session id, status, option and, for frames
// that name one, network, port, address type and address), then a data part
// (2-byte length and the bytes) when option bit 0x01 is set. Address types
// are 1 IPv4, 2 domain name, 3 IPv6; the port comes before the type.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/metadata.hpp>

namespace koru_proxy::mux::muxcool {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4;
inline constexpr std::uint8_t kOptionData = 0x01, kOptionError = 0x02;
inline constexpr std::size_t kMaxMeta = 512;
// The most payload the client puts in one frame.
inline constexpr std::size_t kMaxPayload = 8192;
// The largest datagram sent: servers of the v2ray line read a datagram into
// one 2048-byte buffer and end the whole session, every stream on it, on a
// larger one. A TCP stream's bytes they take in any size.
inline constexpr std::size_t kMaxDatagram = 2048;

enum class Network : std::uint8_t { Tcp = 1, Udp = 2 };

struct DomainTarget {
  std::string name;  // the name bytes as received
  std::uint16_t port = 0;
  friend bool operator==(const DomainTarget&, const DomainTarget&) = default;
};
// What a frame's metadata names: nothing, an IP socket address or a name.
using Target = std::variant<std::monostate, koru_common::SocketAddr, DomainTarget>;

struct FrameMeta {
  std::uint16_t session_id = 0;
  std::uint8_t status = 0;
  std::uint8_t option = 0;
  Target target;
};

// The metadata of one received frame (its L bytes).
koru_common::IoResult<FrameMeta> parse_meta(std::span<const std::uint8_t> meta);

// The New frame that opens stream `id` towards host:port (no data part). The
// host is an IPv4 or IPv6 literal, else a name of at most 255 bytes.
koru_common::IoResult<Bytes> encode_new_frame(std::uint16_t id, Network network, std::string_view host,
                                              std::uint16_t port);
// A Keep frame carrying TCP bytes (the caller keeps them to 8192).
Bytes keep_data_frame(std::uint16_t id, std::span<const std::uint8_t> data);
// A Keep frame carrying one datagram to an IP target.
Bytes keep_udp_frame(std::uint16_t id, const koru_common::SocketAddr& target, std::span<const std::uint8_t> data);
Bytes end_frame(std::uint16_t id);
Bytes keep_alive_frame();

}  // namespace koru_proxy::mux::muxcool
