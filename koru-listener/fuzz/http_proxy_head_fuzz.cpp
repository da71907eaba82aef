// A client's request to the HTTP proxy inbound: the head read off the stream
// (1024-byte reads, line endings checked as they arrive, the 8192-byte
// limit), the request line and header grammar with the body framing,
// Connection and Upgrade checks, then what the inbound reads from it: Basic
// proxy credentials, the target's scheme and authority, the Host header, the
// destination's IP form, and the boundary of the body in the bytes that
// followed the head (fed in pieces). The stream hands the input out in reads
// of a size the first byte picks.
//
// Invariants: the head plus the early bytes are the input; the body boundary
// never takes more than it is given.
#include <algorithm>
#include <cstdlib>

#include <koru_common/http_head.hpp>
#include <koru_common/net.hpp>
#include <koru_common/sniffer.hpp>
#include <koru_fuzz/support.hpp>

namespace {

namespace http_head = koru_common::http_head;
using koru_common::IoResult;

void after_head(const http_head::RequestHead& head, std::size_t piece) {
  auto parsed = http_head::parse_request_head(head.head);
  if (!parsed) return;
  const http_head::ParsedRequest& req = *parsed;
  (void)http_head::proxy_authorization_basic(req.headers);
  (void)http_head::check_connection_header(req.headers);
  http_head::HostPort dest = http_head::iequals(req.method, "connect") ? http_head::split_host_port(req.target, 443)
                                                                        : http_head::authority_of_target(req.target);
  (void)http_head::target_scheme(req.target);
  if (auto host = http_head::find_host_header(req.headers)) {
    if (dest.host.empty()) dest = http_head::split_host_port(*host, 80);
  }
  if (koru_common::net::is_valid_host(dest.host)) (void)http_head::parse_host_ip(dest.host);
  (void)koru_common::sniffer::sniff_http_host(head.head);

  http_head::BodyBoundary body = http_head::BodyBoundary::from_framing(req.framing);
  std::span<const std::uint8_t> rest(head.rest);
  while (!rest.empty()) {
    const auto part = rest.first(std::min(piece, rest.size()));
    auto took = body.advance(part);
    if (!took) return;
    if (*took > part.size()) std::abort();
    rest = rest.subspan(*took);
    if (*took < part.size()) {
      if (!body.is_done()) std::abort();  // it stops short only at the boundary
      return;
    }
  }
}

using Outcome = std::optional<IoResult<http_head::RequestHead>>;

// A named coroutine: GCC 12 gives a coroutine lambda inside an extern "C"
// function clashing symbol names.
asio::awaitable<void> read_head(koru_fuzz::ScriptStream& stream, Outcome& out) {
  out = co_await http_head::read_request_head(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = data[0] == 0xFF ? 1024 : 1 + data[0] % 64;
  koru_fuzz::ScriptStream stream(koru_fuzz::Bytes(data + 1, data + size), piece);
  Outcome out;
  koru_fuzz::run(read_head(stream, out));
  if (!*out) return 0;
  const http_head::RequestHead& head = **out;
  if (head.head.size() + head.rest.size() != stream.consumed() ||
      !std::equal(head.head.begin(), head.head.end(), data + 1))
    std::abort();
  after_head(head, piece);
  return 0;
}
