#pragma once
// The response side of one exchange, apart from the connection that carries
// it (the client's, or a fuzz target's in-memory stream).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <koru_common/stream.hpp>

#include "tarvo_runtime/http_client.hpp"

namespace tarvo_runtime::http {

// Reads the response head off `stream` and frames the body that follows for
// a request with `method`; the body is then read through the Response, at
// most `cap` bytes of it. Every read ends by `deadline` when there is one
// (`timeout` names its length in the error).
asio::awaitable<HttpResult<Response>> receive_response(koru_common::ProxyStreamPtr stream, std::string_view method,
                                                       boost::urls::url url, std::optional<std::uint64_t> cap,
                                                       std::optional<std::chrono::steady_clock::time_point> deadline,
                                                       std::chrono::milliseconds timeout);

}  // namespace tarvo_runtime::http
