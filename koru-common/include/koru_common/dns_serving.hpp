#pragma once
// What the dns outbound needs of the core's DNS server: DNS over TCP served
// on a stream, and the answer to one datagram, both through the resolver in
// a shared slot (the configuration installs it there once it is built; while
// the slot is empty, queries get error answers without any lookup). The DNS
// library implements it; the outbound holds it without knowing that library.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "koru_common/io_error.hpp"
#include "koru_common/resolver_slot.hpp"
#include "koru_common/stream.hpp"

namespace koru_common {

// The permits for forwarded queries that one outbound hands every serving
// task of its own; what they are is the implementation's.
class DnsQueryPermits {
 public:
  virtual ~DnsQueryPermits() = default;
};

class DnsServing {
 public:
  virtual ~DnsServing() = default;
  // Permits for one outbound (512 forwarded queries at once).
  virtual std::shared_ptr<DnsQueryPermits> make_permits(asio::any_io_executor ex) = 0;
  // Length-prefixed queries of 12 to 16384 bytes answered on `stream` until
  // it ends; fails with the stream's error or a framing error.
  virtual asio::awaitable<IoResult<void>> serve_stream(ProxyStream& stream, ResolverSlotPtr slot,
                                                       std::shared_ptr<DnsQueryPermits> permits) = 0;
  // One datagram query's answer, cut to what the client can take over UDP;
  // none when it gets no answer.
  virtual asio::awaitable<std::optional<std::vector<std::uint8_t>>> answer_datagram(
      std::vector<std::uint8_t> query, ResolverSlotPtr slot, std::shared_ptr<DnsQueryPermits> permits) = 0;
};

using DnsServingPtr = std::shared_ptr<DnsServing>;

}  // namespace koru_common
