// DNS over HTTPS on HTTP/1.1: one POST with the query as body through
// koru-transport's HTTP client on the pooled connection, which may carry the
// next query. Its heads are read the lenient way, and everything read in
// one exchange stays below 81920 bytes.

#include <fmt/format.h>

#include <koru_transport/http_client.hpp>

#include "client/encrypted.hpp"

namespace koru_dns::client {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using message::Message;

namespace {

namespace http = koru_transport::http;

constexpr std::size_t kReadPiece = 4096;

DnsClientError bad(const char* text) { return DnsClientError::invalid_response(text); }
DnsClientError eof(const char* text) { return DnsClientError::io(IoError(IoErrorKind::UnexpectedEof, text)); }

// Maps a failure of the HTTP client to the error the rest of the client acts on. The kind matters
// more than the text: on a pooled connection try_idle_tls retries an Io error on a fresh
// connection, while an invalid response is final for the query. Cut-off input therefore has to
// stay an eof here, and malformed or oversized input a bad.
DnsClientError word(http::Error e) {
  using http::Failure;
  switch (e.failure) {
    case Failure::Write:
    case Failure::Read:
      // The stream's own error goes through unchanged when there is one; otherwise only the detail
      // text is left, wrapped with kind Other.
      if (e.io) return DnsClientError::io(std::move(*e.io));
      return DnsClientError::io(IoError(IoErrorKind::Other, std::move(e.detail)));
    case Failure::ReadLimit:
    case Failure::TooLarge:
    case Failure::HeadTooLarge: return bad("doh: response exceeds maximum size");
    case Failure::HeadCut: return eof("doh: EOF inside response headers");
    case Failure::HeadEmpty: return bad("doh: empty response");
    case Failure::BadLength:
    case Failure::ConflictingLength: return bad("doh: bad content-length");
    case Failure::BodyCut:
    case Failure::BodyLong: return eof("doh: EOF inside content-length body");
    case Failure::ChunkSizeCut:
    case Failure::ChunkDataCut:
    case Failure::ChunkEndCut: return eof("doh: EOF inside chunked body");
    case Failure::ChunkSize: return bad("doh: bad chunk size");
    case Failure::ChunkEnd: return bad("doh: bad chunk terminator");
    case Failure::TrailerCut: return eof("doh: EOF inside chunked trailer");
    default: return bad("doh: bad headers");
  }
}

http::HeadSettings head_settings() {
  http::HeadSettings s;
  s.user_agent = "koru";
  s.accept = "application/dns-message";
  s.keep_alive = true;
  return s;
}

}  // namespace

std::string doh_host(std::string_view server_name) {
  asio::error_code ec;
  (void)asio::ip::make_address_v6(std::string(server_name), ec);
  if (!ec) return fmt::format("[{}]", server_name);
  return std::string(server_name);
}

std::string doh_http1_request_head(std::string_view host, std::string_view path, std::size_t body_len) {
  http::Target target;
  target.tls = true;
  target.host = std::string(host);
  target.port = 443;
  target.request_target = std::string(path);
  return http::request_head("POST", target, {{"Content-Type", "application/dns-message"}}, body_len,
                            head_settings());
}

asio::awaitable<ClientResult<TlsAnswer>> doh_http1_exchange(std::string_view host, std::string_view path,
                                                            koru_common::ProxyStream& stream,
                                                            std::span<const std::uint8_t> query_bytes,
                                                            const Message& query) {
  // The head announces exactly query_bytes.size() bytes of body, so the bytes appended below must
  // be the same span, whole and unchanged.
  const std::string head_text = doh_http1_request_head(host, path, query_bytes.size());
  message::Bytes request(head_text.begin(), head_text.end());
  request.insert(request.end(), query_bytes.begin(), query_bytes.end());
  http::ResponseRules rules;
  rules.head = http::HeadRules::Lenient;
  rules.skip_interim = true;
  rules.limits.max_head = kDohResponseLimit;
  rules.limits.max_chunk_line = kDohResponseLimit;
  // The limit itself is already too much: 81919 bytes pass and 81920 do not. The read limit covers
  // the whole exchange, head included, so a body has to stay below 81919 by at least the size of
  // its head.
  rules.limits.max_body = kDohResponseLimit - 1;
  rules.limits.max_read = kDohResponseLimit - 1;
  rules.limits.read_buffer = kReadPiece;
  auto exchanging = http::exchange(stream, request, "POST", rules);
  auto response = co_await std::move(exchanging);
  if (!response) co_return fail(word(std::move(response.error())));
  // Checked before the body is read. The caller then drops the connection with its unread body,
  // since only a successful answer carries the reusable flag.
  if (response->status() != 200) co_return fail(bad("doh: non-200 status"));
  // Walks the whole header list, so a repeated header is checked each time it occurs. A missing
  // header passes; the value is compared as a whole, so "gzip, identity" is refused.
  for (const auto& [name, value] : response->headers())
    if (koru_common::http_head::iequals(name, "content-encoding") &&
        !koru_common::http_head::iequals(value, "identity"))
      co_return fail(bad("doh: unsupported content-encoding"));
  auto reading = response->bytes();
  auto body = co_await std::move(reading);
  if (!body) co_return fail(word(std::move(body.error())));
  auto checked = check_response(std::span<const std::uint8_t>(body->data(), body->size()), query);
  if (!checked) co_return fail(std::move(checked.error()));
  // Asked only after the body has been read to its end; a connection with part of an answer left
  // in it would hand those bytes to the next query.
  co_return TlsAnswer{std::move(*checked), response->reusable()};
}

}  // namespace koru_dns::client
