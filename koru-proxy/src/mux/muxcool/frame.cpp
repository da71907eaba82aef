/*
 * Encodes outgoing mux.cool frames and decodes the metadata of received ones, keeping no state
 * between calls. Encoders that name an address leave two bytes free at the front, append the
 * metadata, then fill in its length with seal_length; the others have a fixed metadata length of
 * 4. parse_meta sees the metadata alone: the session's reader cuts it out of the carrier's bytes
 * and takes the data part itself. A parse error makes that reader end the whole session.
 */
#include "mux/muxcool/frame.hpp"

#include <fmt/format.h>

namespace koru_proxy::mux::muxcool {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;

namespace {

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The caller must have checked that b holds at least at + 2 bytes; nothing is checked here.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void put_ip(Bytes& out, asio::ip::address ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    out.push_back(1);
    const auto b = ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(3);
    const auto b = ip.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
}

// Writes L over the first two bytes once the metadata is complete.
void seal_length(Bytes& out, std::size_t meta_end) {
  // L does not count its own two bytes: a New frame to an IPv4 address is 14 bytes long and gets L
  // = 12.
  const auto l = static_cast<std::uint16_t>(meta_end - 2);
  out[0] = static_cast<std::uint8_t>(l >> 8);
  out[1] = static_cast<std::uint8_t>(l);
}

IoError invalid(std::string text) { return IoError(IoErrorKind::InvalidData, std::move(text)); }
IoError truncated(std::string text) { return IoError(IoErrorKind::UnexpectedEof, std::move(text)); }

}  // namespace

koru_common::IoResult<FrameMeta> parse_meta(std::span<const std::uint8_t> meta) {
  const std::size_t l = meta.size();
  if (l < 4) return fail(invalid("mux.cool: meta shorter than 4 bytes"));
  FrameMeta out;
  out.session_id = get16(meta, 0);
  out.status = meta[2];
  out.option = meta[3];
  // The reader skips only the metadata of an End frame, so a data part behind it would be taken
  // for the next frame's start.
  if (out.status == kEnd && (out.option & kOptionData)) return fail(invalid("mux.cool: End frame with data option"));
  bool addressed = false;
  if (out.status == kNew) {
    if (l == 4) return fail(invalid("mux.cool: New frame without destination"));
    if (meta[4] != 1 && meta[4] != 2) return fail(invalid(fmt::format("mux.cool: unknown network type {}", meta[4])));
    addressed = true;
  } else if (out.status == kKeep && l > 4 && meta[4] == 2) {
    addressed = true;
  }
  // A Keep frame of any other network type ends here too: its extra metadata is ignored and target
  // stays empty.
  if (!addressed) return out;
  if (l < 8) return fail(truncated("mux.cool: truncated address"));
  const std::uint16_t port = get16(meta, 5);
  switch (meta[7]) {
    case 1: {
      if (l < 12) return fail(truncated("mux.cool: truncated IPv4 address"));
      asio::ip::address_v4::bytes_type b{};
      std::copy_n(meta.begin() + 8, 4, b.begin());
      out.target = koru_common::SocketAddr{asio::ip::address_v4(b), port};
      break;
    }
    case 2: {
      // The first test guards the read of meta[8], the name's length. An 11-byte name needs L of
      // at least 9 + 11 = 20.
      if (l < 9 || l < 9u + meta[8]) return fail(truncated("mux.cool: truncated domain address"));
      out.target = DomainTarget{std::string(meta.begin() + 9, meta.begin() + 9 + meta[8]), port};
      break;
    }
    case 3: {
      if (l < 24) return fail(truncated("mux.cool: truncated IPv6 address"));
      asio::ip::address_v6::bytes_type b{};
      std::copy_n(meta.begin() + 8, 16, b.begin());
      out.target = koru_common::SocketAddr{asio::ip::address_v6(b), port};
      break;
    }
    default:
      return fail(invalid(fmt::format("mux.cool: unknown address type {}", meta[7])));
  }
  return out;
}

koru_common::IoResult<Bytes> encode_new_frame(std::uint16_t id, Network network, std::string_view host,
                                              std::uint16_t port) {
  Bytes out;
  out.reserve(64);
  out.resize(2);
  put16(out, id);
  out.push_back(kNew);
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(network));
  put16(out, port);
  asio::error_code ec;
  const auto v4 = asio::ip::make_address_v4(host, ec);
  if (!ec) {
    put_ip(out, v4);
  } else if (const auto v6 = asio::ip::make_address_v6(host, ec); !ec) {
    put_ip(out, v6);
  } else {
    // The length goes out as one byte, so 256 would wrap to 0.
    if (host.size() > 255)
      return fail(IoError(IoErrorKind::InvalidInput, fmt::format("mux.cool: domain '{}' exceeds 255 bytes", host)));
    out.push_back(2);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  seal_length(out, out.size());
  return out;
}

Bytes keep_data_frame(std::uint16_t id, std::span<const std::uint8_t> data) {
  Bytes out;
  out.reserve(data.size() + 16);
  // The data length below has 16 bits, so data must stay under 65536 bytes; Stream::write passes
  // at most kMaxPayload.
  put16(out, 4);
  put16(out, id);
  out.push_back(kKeep);
  out.push_back(kOptionData);
  put16(out, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes keep_udp_frame(std::uint16_t id, const koru_common::SocketAddr& target, std::span<const std::uint8_t> data) {
  Bytes out;
  out.reserve(data.size() + 32);
  out.resize(2);
  put16(out, id);
  out.push_back(kKeep);
  out.push_back(kOptionData);
  out.push_back(static_cast<std::uint8_t>(Network::Udp));
  put16(out, target.port);
  put_ip(out, target.ip);
  // Sealed before the datagram is appended, since L must cover the metadata only.
  seal_length(out, out.size());
  put16(out, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes end_frame(std::uint16_t id) {
  return {0, 4, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), kEnd, 0};
}

// Session id 0 belongs to no stream, as register_stream hands out ids from 1.
Bytes keep_alive_frame() { return {0, 4, 0, 0, kKeepAlive, 0}; }

}  // namespace koru_proxy::mux::muxcool
