// What a Hysteria2 server sends first, read two ways. The authentication
// response (the whole request stream) is accepted or refused with an error,
// never more; accepting it needs a HEADERS frame. The TCP response at the
// start of a stream is decided once enough bytes are there: every shorter
// prefix of a decided response is still incomplete, and more bytes after
// it change neither the outcome nor where the data starts.
//
// Input: byte 0 picks the reader (even: authentication, odd: TCP); the
// rest is the server's bytes.
#include <cstdlib>
#include <vector>

#include "hysteria2/auth.hpp"
#include "hysteria2/tcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace h2 = koru_proxy::hysteria2;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    const auto got = h2::parse_auth_response(bytes);
    if (got && bytes.size() < 2) std::abort();
    if (!got && got.error().display().empty()) std::abort();
    return 0;
  }
  const h2::TcpResponse r = h2::parse_tcp_response(bytes);
  if (r.state == h2::TcpResponse::State::Ok) {
    if (r.consumed > bytes.size() || r.consumed < 3) std::abort();
    for (std::size_t n = 0; n < r.consumed; ++n)
      if (h2::parse_tcp_response(bytes.first(n)).state == h2::TcpResponse::State::Ok) std::abort();
  }
  if (r.state != h2::TcpResponse::State::Incomplete) {
    std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
    longer.insert(longer.end(), {0x00, 0x41, 0xFF});
    const h2::TcpResponse again = h2::parse_tcp_response(longer);
    if (again.state != r.state || again.consumed != r.consumed || again.error != r.error) std::abort();
  }
  return 0;
}
