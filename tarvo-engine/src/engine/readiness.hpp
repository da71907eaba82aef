#pragma once
// The readiness probe of the embedded core: a SOCKS5 greeting (05 01 00)
// against the engine's own listener, which must answer 05 00.

#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace tarvo_engine::readiness {

// None when the listener answered as it should; else the failure text
// ("health check read timeout: deadline has elapsed", ...).
asio::awaitable<std::optional<std::string>> probe(asio::ip::tcp::endpoint at,
                                                  std::chrono::milliseconds connect_limit,
                                                  std::chrono::milliseconds read_limit);

}  // namespace tarvo_engine::readiness
