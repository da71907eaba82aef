#pragma once
// Writing a request's bytes, shared by the client and the exchange on a kept
// stream.

#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "koru_transport/http_client.hpp"

namespace koru_transport::http {

// Writes and flushes `wire`, by `deadline` when there is one (Timeout).
asio::awaitable<Result<void>> write_request(koru_common::ProxyStream& stream, std::span<const std::uint8_t> wire,
                                            std::optional<Clock::time_point> deadline);

}  // namespace koru_transport::http
