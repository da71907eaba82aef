#pragma once
// An in-memory duplex pipe: two connected ProxyStream ends, each direction
// holding up to 16 chunks of at most 4 KiB (64 KiB). Shutting an end down
// ends the other end's reads once it has read what was sent; dropping an end
// closes both directions.

#include <utility>

#include <asio/any_io_executor.hpp>

#include <koru_common/stream.hpp>

namespace koru_proxy::duplex_pipe {

std::pair<koru_common::ProxyStreamPtr, koru_common::ProxyStreamPtr> make(asio::any_io_executor ex);

}  // namespace koru_proxy::duplex_pipe
