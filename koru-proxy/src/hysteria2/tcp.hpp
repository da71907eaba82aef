#pragma once
// TCP over a Hysteria2 connection: one bidirectional QUIC stream per
// connection, opened with a request (0x401, the address, no padding) and
// answered with a status, a message and padding before the data; and the
// stream handle the dial returns, which talks to the driver only through
// the command queue, its bounded reader queue (16 chunks), its write credits
// (65536) and the driver's wake-up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <koru_common/io_error.hpp>
#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/sync/queue.hpp>

#include "hysteria2/driver.hpp"
#include "hysteria2/error.hpp"

namespace koru_proxy::hysteria2 {

inline constexpr std::size_t kMaxAddress = 2048;
inline constexpr std::size_t kMaxResponseMessage = 2048;
inline constexpr std::size_t kMaxResponsePadding = 4096;

// 0x44 0x01, the address length, the address, 0x00. Protocol "invalid TCP
// request address length" for an empty address or one over 2048 bytes.
koru_common::Result<std::vector<std::uint8_t>, Hysteria2Error> encode_tcp_request(std::string_view address);

// The server's response at the start of a stream, looked at on all bytes
// received so far.
struct TcpResponse {
  enum class State { Incomplete, Ok, Failed };
  State state = State::Incomplete;
  std::size_t consumed = 0;  // Ok: the response's length; the data follows
  std::string error;         // Failed: the Protocol text
};
TcpResponse parse_tcp_response(std::span<const std::uint8_t> bytes);

// One item of a stream's reader queue.
struct ReaderItem {
  enum class Kind { Chunk, End, Error };
  Kind kind = Kind::Chunk;
  std::vector<std::uint8_t> bytes;
  koru_common::IoErrorKind error = koru_common::IoErrorKind::Other;
  std::string message;  // Error: what happened ("protocol: truncated TCP response")
};
using ReaderQueue = koru_common::sync::BoundedQueue<ReaderItem>;

// What a stream's handle and its driver entry share.
struct StreamShared {
  StreamShared()
      : reader(kReaderQueue, std::make_shared<koru_common::sync::Notify>()), credits(std::make_shared<Credits>(kWriteCredits, Credits::OnClose::RefuseGranted)) {}
  ReaderQueue reader;
  std::shared_ptr<Credits> credits;
  std::atomic<bool> shutdown{false};
  // The driver found the reader queue full and holds bytes back: the read
  // that frees a place wakes it (and lowers this). Raised before the driver
  // offers again, so a place freed in between is either taken by that offer
  // or seen by the read.
  std::atomic<bool> driver_held{false};

  // What failed the stream (the server's answer, a bad frame), set by the
  // driver before it closes the credits: a write refused afterwards names
  // it, as the read does, instead of a bare "closed".
  void set_failure(koru_common::IoErrorKind kind, std::string text) {
    std::lock_guard lock(failure_mu_);
    if (!failure_) failure_.emplace(kind, std::move(text));
  }
  std::optional<koru_common::IoError> failure() const {
    std::lock_guard lock(failure_mu_);
    if (!failure_) return std::nullopt;
    return koru_common::IoError(failure_->first, failure_->second.empty()
                                                     ? std::string("hysteria2 stream error")
                                                     : "hysteria2 stream error: " + failure_->second);
  }

 private:
  mutable std::mutex failure_mu_;
  std::optional<std::pair<koru_common::IoErrorKind, std::string>> failure_;
};

// The open result: none for success, else the stream's failure.
using OpenResult = OneShot<std::optional<Hysteria2Error>>;

class TcpStream final : public koru_common::ProxyStream {
 public:
  TcpStream(std::uint64_t id, CommandSender sender, std::shared_ptr<StreamShared> shared,
            OpenResult::Receiver open_result)
      : id_(id),
        sender_(std::move(sender)),
        shared_(std::move(shared)),
        open_result_(std::move(open_result)) {}
  ~TcpStream() override;

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

  std::uint64_t id() const noexcept { return id_; }
  // Waits for the server's answer (or, with fast open, for the request to
  // be in the QUIC stream) until `deadline`: Closed when the driver let the
  // stream go, Quic "TCP connect timeout after 10s" at the deadline.
  asio::awaitable<koru_common::Result<void, Hysteria2Error>> wait_open(
      std::chrono::steady_clock::time_point deadline);

 private:
  std::uint64_t id_;
  CommandSender sender_;
  std::shared_ptr<StreamShared> shared_;
  OpenResult::Receiver open_result_;
  // Places in the reader queue were freed: wakes a driver that waits for one.
  void room_made();
  // Copies from the chunk at hand to `buf`: the count copied.
  std::size_t copy_out(std::span<std::uint8_t> buf);

  std::vector<std::uint8_t> chunk_;
  std::size_t pos_ = 0;
  // The stream's end or error, taken while a read gathered chunks: the next
  // read's.
  std::optional<ReaderItem> ending_;
  bool read_finished_ = false;
  bool write_shut_ = false;
};

}  // namespace koru_proxy::hysteria2
