#include "stream_sniff.hpp"

#include <koru_common/deadline_read.hpp>
#include <koru_common/sniffer.hpp>
#include <koru_transport/shadow_tls.hpp>

namespace koru_listener::stream_sniff {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

asio::awaitable<IoResult<std::vector<std::uint8_t>>> read_first_payload(
    koru_common::ProxyStream& stream, std::chrono::steady_clock::duration wait) {
  std::vector<std::uint8_t> buf(kFirstPayloadBytes, 0);
  auto n = co_await koru_common::read_some_until(stream, buf, std::chrono::steady_clock::now() + wait);
  if (!n) {
    if (n.error().kind() == IoErrorKind::TimedOut) co_return std::vector<std::uint8_t>{};
    co_return fail(std::move(n.error()));
  }
  if (*n == 0) co_return fail(IoError(IoErrorKind::UnexpectedEof, "peer closed before sending payload"));
  buf.resize(*n);
  co_return buf;
}

asio::awaitable<void> complete_tls_prefix(koru_common::ProxyStream& stream, std::vector<std::uint8_t>& prefix,
                                          std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::uint8_t> buf(kTlsReadBytes);
  while (prefix.size() <= kTlsPrefixCap && koru_common::sniffer::tls_record_incomplete(prefix)) {
    auto n = co_await koru_common::read_some_until(stream, buf, deadline);
    if (!n || *n == 0) co_return;
    prefix.insert(prefix.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

koru_common::ProxyStreamPtr with_prefix(std::vector<std::uint8_t> prefix, koru_common::ProxyStreamPtr inner) {
  if (prefix.empty()) return inner;
  koru_transport::record_io::ByteQueue ahead(prefix.size());
  ahead.push_back(prefix);
  return std::make_unique<koru_transport::ReadAheadStream>(std::move(inner), std::move(ahead));
}

}  // namespace koru_listener::stream_sniff
