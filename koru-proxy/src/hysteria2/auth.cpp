#include "hysteria2/auth.hpp"

#include <array>
#include <memory>

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <openssl/rand.h>

#include "hysteria2/quic_conn.hpp"
#include "hysteria2/varint.hpp"

namespace koru_proxy::hysteria2 {

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::array<std::uint8_t, 3> kControlPreface{0x00, 0x04, 0x00};

std::uint32_t random_u32() {
  std::uint32_t v = 0;
  RAND_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

struct Buf {
  nghttp3_buf b;
  Buf() { nghttp3_buf_init(&b); }
  ~Buf() { nghttp3_buf_free(&b, nghttp3_mem_default()); }
  std::size_t size() const { return static_cast<std::size_t>(b.last - b.pos); }
};

// A QUIC varint at `pos`: its value, or none when cut off.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> in, std::size_t& pos) {
  if (pos >= in.size()) return std::nullopt;
  const std::size_t len = std::size_t{1} << (in[pos] >> 6);
  if (in.size() - pos < len) return std::nullopt;
  std::uint64_t v = in[pos] & 0x3F;
  for (std::size_t i = 1; i < len; ++i) v = v << 8 | in[pos + i];
  pos += len;
  return v;
}

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

HeaderList auth_headers(std::string_view password, std::uint64_t rx_rate,
                        std::optional<std::size_t> padding) {
  const std::size_t length = padding ? *padding : (random_u32() & 0xFFFF) % 1792 + 256;
  std::string pad(length, 'a');
  for (char& c : pad) c = kAlphabet[(random_u32() & 0xFF) % kAlphabet.size()];
  return {{":method", "POST"},
          {":scheme", "https"},
          {":authority", "hysteria"},
          {":path", "/auth"},
          {"hysteria-auth", std::string(password)},
          {"hysteria-cc-rx", std::to_string(rx_rate)},
          {"hysteria-padding", std::move(pad)}};
}

koru_common::Result<std::vector<std::uint8_t>, Hysteria2Error> encode_field_section(
    const HeaderList& headers) {
  nghttp3_qpack_encoder* raw = nullptr;
  if (const int rv = nghttp3_qpack_encoder_new(&raw, 0, nghttp3_mem_default()); rv != 0)
    return koru_common::fail(Hysteria2Error::http3(std::string("auth headers: ") + nghttp3_strerror(rv)));
  std::unique_ptr<nghttp3_qpack_encoder, decltype(&nghttp3_qpack_encoder_del)> encoder(
      raw, nghttp3_qpack_encoder_del);
  std::vector<nghttp3_nv> nva;
  nva.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                             value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  Buf prefix, request, encoder_stream;
  if (const int rv = nghttp3_qpack_encoder_encode(encoder.get(), &prefix.b, &request.b, &encoder_stream.b,
                                                  kAuthStream, nva.data(), nva.size());
      rv != 0)
    return koru_common::fail(Hysteria2Error::http3(std::string("auth headers: ") + nghttp3_strerror(rv)));
  if (encoder_stream.size() != 0)
    return koru_common::fail(Hysteria2Error::http3("auth headers: the encoder used its dynamic table"));
  if (prefix.size() + request.size() > kAuthResponseLimit)
    return koru_common::fail(Hysteria2Error::http3("auth headers: header block too large"));
  std::vector<std::uint8_t> out(prefix.b.pos, prefix.b.last);
  out.insert(out.end(), request.b.pos, request.b.last);
  return out;
}

koru_common::Result<HeaderList, Hysteria2Error> decode_field_section(std::span<const std::uint8_t> section) {
  const auto failed = [](int rv) {
    return Hysteria2Error::http3(std::string("auth response headers: ") + nghttp3_strerror(rv));
  };
  nghttp3_qpack_decoder* raw = nullptr;
  if (const int rv = nghttp3_qpack_decoder_new(&raw, 0, 0, nghttp3_mem_default()); rv != 0)
    return koru_common::fail(failed(rv));
  std::unique_ptr<nghttp3_qpack_decoder, decltype(&nghttp3_qpack_decoder_del)> decoder(
      raw, nghttp3_qpack_decoder_del);
  nghttp3_qpack_stream_context* sraw = nullptr;
  if (const int rv = nghttp3_qpack_stream_context_new(&sraw, kAuthStream, nghttp3_mem_default()); rv != 0)
    return koru_common::fail(failed(rv));
  std::unique_ptr<nghttp3_qpack_stream_context, decltype(&nghttp3_qpack_stream_context_del)> sctx(
      sraw, nghttp3_qpack_stream_context_del);
  HeaderList out;
  std::size_t total = 0;
  std::size_t pos = 0;
  for (;;) {
    nghttp3_qpack_nv nv{};
    std::uint8_t flags = 0;
    const nghttp3_ssize n = nghttp3_qpack_decoder_read_request(decoder.get(), sctx.get(), &nv, &flags,
                                                               section.data() + pos, section.size() - pos, 1);
    if (n < 0) return koru_common::fail(failed(static_cast<int>(n)));
    pos += static_cast<std::size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      const nghttp3_vec name = nghttp3_rcbuf_get_buf(nv.name);
      const nghttp3_vec value = nghttp3_rcbuf_get_buf(nv.value);
      total += name.len + value.len;
      out.emplace_back(std::string(reinterpret_cast<const char*>(name.base), name.len),
                       std::string(reinterpret_cast<const char*>(value.base), value.len));
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
      if (total > kAuthResponseLimit)
        return koru_common::fail(Hysteria2Error::http3("auth response headers: header list too large"));
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED)
      return koru_common::fail(Hysteria2Error::http3("auth response headers: blocked on the dynamic table"));
    if (n == 0 && pos >= section.size())
      return koru_common::fail(Hysteria2Error::http3("auth response headers: truncated field section"));
  }
  return out;
}

koru_common::Result<AuthExchange, Hysteria2Error> build_auth_request(std::string_view password,
                                                                     std::uint64_t rx_rate) {
  auto section = encode_field_section(auth_headers(password, rx_rate));
  if (!section) return koru_common::fail(std::move(section.error()));
  AuthExchange exchange;
  exchange.request.push_back(0x01);
  if (auto w = write_varint(section->size(), exchange.request); !w)
    return koru_common::fail(std::move(w.error()));
  exchange.request.insert(exchange.request.end(), section->begin(), section->end());
  return exchange;
}

bool udp_flag(std::string_view value) {
  if (!valid_utf8(value)) return false;
  const std::string_view v = trim(value);
  return v == "1" || iequals(v, "yes") || iequals(v, "true");
}

koru_common::Result<bool, Hysteria2Error> parse_auth_response(std::span<const std::uint8_t> response) {
  if (response.empty())
    return koru_common::fail(Hysteria2Error::auth("missing authentication response headers"));
  bool accepted = false;
  bool udp = false;
  std::size_t pos = 0;
  while (pos < response.size()) {
    const auto type = read_varint(response, pos);
    if (!type) return koru_common::fail(Hysteria2Error::protocol("truncated QUIC varint"));
    const auto length = read_varint(response, pos);
    if (!length) return koru_common::fail(Hysteria2Error::protocol("truncated QUIC varint"));
    if (*length > response.size() - pos)
      return koru_common::fail(Hysteria2Error::http3("truncated auth frame"));
    const auto payload = response.subspan(pos, static_cast<std::size_t>(*length));
    pos += payload.size();
    switch (*type) {
      case 0x00:  // DATA
        if (!accepted) return koru_common::fail(Hysteria2Error::http3("unexpected auth frame"));
        continue;
      case 0x03:
      case 0x04:
      case 0x05:
      case 0x07:
      case 0x0D:
        return koru_common::fail(Hysteria2Error::http3("unexpected auth frame"));
      case 0x01:
        break;
      default:
        continue;  // reserved and unknown frame types are skipped
    }
    if (payload.size() < 2 || payload[0] != 0 || payload[1] != 0)
      return koru_common::fail(Hysteria2Error::http3("dynamic QPACK auth block"));
    auto fields = decode_field_section(payload);
    if (!fields) return koru_common::fail(std::move(fields.error()));
    std::optional<std::string> status;
    for (const auto& [name, value] : *fields) {
      if (name == ":status") {
        if (status || accepted)
          return koru_common::fail(Hysteria2Error::auth("duplicate authentication status"));
        status = value;
      } else if (name == "hysteria-udp" && !accepted) {
        udp = udp_flag(value);
      }
    }
    if (!accepted) {
      if (!status || *status != "233")
        return koru_common::fail(Hysteria2Error::auth("authentication status is not 233"));
      accepted = true;
    }
  }
  if (!accepted) return koru_common::fail(Hysteria2Error::auth("missing authentication response headers"));
  return udp;
}

std::optional<koru_common::Result<bool, Hysteria2Error>> poll_auth(AuthExchange& exchange, QuicConn& conn) {
  using Outcome = koru_common::Result<bool, Hysteria2Error>;
  const auto send_error = [](std::int64_t rv) {
    return Outcome(koru_common::fail(
        Hysteria2Error::http3(std::string("auth send: ") + ngtcp2_strerror(static_cast<int>(rv)))));
  };
  while (exchange.control_written < kControlPreface.size()) {
    const std::int64_t n =
        conn.stream_send(kControlStream, std::span(kControlPreface).subspan(exchange.control_written), false);
    if (n < 0) return send_error(n);
    if (n == 0) return std::nullopt;
    exchange.control_written += static_cast<std::size_t>(n);
  }
  while (exchange.request_written < exchange.request.size()) {
    const std::int64_t n =
        conn.stream_send(kAuthStream, std::span(exchange.request).subspan(exchange.request_written), true);
    if (n < 0) return send_error(n);
    if (n == 0) return std::nullopt;
    exchange.request_written += static_cast<std::size_t>(n);
  }
  std::array<std::uint8_t, 4096> piece{};
  for (;;) {
    auto got = conn.stream_recv(kAuthStream, piece);
    if (!got) return Outcome(koru_common::fail(Hysteria2Error::http3("auth receive: " + got.error())));
    if (exchange.response.size() + got->size > kAuthResponseLimit)
      return Outcome(koru_common::fail(Hysteria2Error::auth("authentication response too large")));
    exchange.response.insert(exchange.response.end(), piece.begin(), piece.begin() + got->size);
    if (got->fin) return parse_auth_response(exchange.response);
    if (got->size == 0) return std::nullopt;
  }
}

}  // namespace koru_proxy::hysteria2
