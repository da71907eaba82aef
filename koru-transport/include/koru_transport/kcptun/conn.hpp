#pragma once
// KcpConn: one KCP session over one connected UDP socket, offered as a byte
// stream. Stream bytes go through the control block, forward error
// correction and the packet cipher into datagrams; received datagrams take
// the way back into the read buffer. Two small tasks on the session's
// executor keep it moving: one receives datagrams, one runs the control
// block's timers and hands sealed datagrams to the socket.
//
// kcptun::dial builds a session from a kcptun node's options: the key
// derivation, cipher, FEC shape, KCP settings and MTU kcptun servers expect.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/time/clock.hpp>

#include "koru_transport/kcptun/options.hpp"

namespace koru_transport::kcptun {

// The control block's clock: milliseconds on `time`'s steady clock, 32 bits,
// wrapping.
std::uint32_t kcp_ms(const koru_common::time::TimeSource& time) noexcept;

struct KcpConnStats {
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_received = 0;
  std::uint64_t datagrams_rejected = 0;  // failed to open
  std::uint64_t rebuilt = 0;             // data packets FEC gave back
  std::size_t max_datagram = 0;
  std::size_t kcp_mtu = 0;
  std::size_t mss = 0;
};

class KcpConn final : public koru_common::ProxyStream {
 public:
  struct Core;
  explicit KcpConn(std::shared_ptr<Core> core);
  ~KcpConn() override;
  KcpConn(const KcpConn&) = delete;
  KcpConn& operator=(const KcpConn&) = delete;

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

  KcpConnStats stats() const;
  // Runs a tick now: for a clock the caller drives.
  void poke();

 private:
  std::shared_ptr<Core> core_;
};

// The session key of a kcptun password: PBKDF2-HMAC-SHA1, salt "kcp-go",
// 4096 iterations, 32 bytes.
std::array<std::uint8_t, 32> session_key(std::string_view password);

// Builds the session; sends nothing until the stream is first used. The
// tasks run on `executor`; `time` is the control block's clock (null: the
// steady clock).
koru_common::IoResult<std::unique_ptr<KcpConn>> dial(const asio::any_io_executor& executor,
                                                     koru_common::DatagramSocketPtr socket,
                                                     std::uint32_t conv, const KcptunOptions& options,
                                                     std::shared_ptr<koru_common::time::TimeSource> time = nullptr);

}  // namespace koru_transport::kcptun
