#pragma once
// The readiness probe of the embedded core: a SOCKS5 greeting (05 01 00)
// against the engine's own listener, which must answer 05 00.

#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <koru_common/time/clock.hpp>

namespace tarvo_engine::readiness {

// None when the listener answered as it should; else the failure text
// ("health check read timeout: deadline has elapsed", ...). The limits run
// on `time` (null: the steady clock).
asio::awaitable<std::optional<std::string>> probe(asio::ip::tcp::endpoint at,
                                                  std::chrono::milliseconds connect_limit,
                                                  std::chrono::milliseconds read_limit,
                                                  std::shared_ptr<koru_common::time::TimeSource> time = nullptr);

}  // namespace tarvo_engine::readiness
