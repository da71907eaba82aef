#pragma once
// The framing loop that the DNS server's TCP connections and the dns
// outbound's streams share: a 2-byte length, the query, the reply behind its
// length, one exchange after the other under a deadline.

#include <chrono>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/stream.hpp>
#include <koru_dns/server.hpp>

namespace koru_dns::server::detail {

struct FramedOptions {
  std::chrono::steady_clock::duration exchange_limit = std::chrono::seconds(30);
  std::size_t max_query = 65535;  // longer lengths fail with "DNS TCP query length"
};

// The reply to one query, none to end the connection without one, or an error.
using Answerer = std::function<asio::awaitable<koru_common::IoResult<std::optional<Bytes>>>(Bytes query)>;

asio::awaitable<koru_common::IoResult<void>> serve_framed(koru_common::ProxyStream& stream,
                                                          const FramedOptions& options, const Answerer& answer);

}  // namespace koru_dns::server::detail
