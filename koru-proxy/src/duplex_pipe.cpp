#include "duplex_pipe.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace koru_proxy::duplex_pipe {
namespace {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using Chunk = std::vector<std::uint8_t>;

constexpr std::size_t kChunk = 4096;
constexpr std::size_t kChunks = 16;

using Direction = asio::experimental::concurrent_channel<void(asio::error_code, Chunk)>;

class PipeEnd final : public koru_common::ProxyStream {
 public:
  PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeEnd() override {
    out_->close();
    in_->close();
  }

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    if (pos_ == pending_.size()) {
      asio::error_code ec;
      Chunk chunk = co_await in_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::experimental::error::channel_closed) co_return 0;
      if (ec) co_return fail(IoError::from_error_code(ec));
      pending_ = std::move(chunk);
      pos_ = 0;
    }
    const std::size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }

  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return 0;
    const std::size_t n = std::min(data.size(), kChunk);
    asio::error_code ec;
    co_await out_->async_send(asio::error_code{}, Chunk(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::experimental::error::channel_closed)
      co_return fail(IoError(IoErrorKind::BrokenPipe, "pipe closed"));
    if (ec) co_return fail(IoError::from_error_code(ec));
    co_return n;
  }

  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }

  asio::awaitable<IoResult<void>> shutdown() override {
    out_->close();
    co_return IoResult<void>{};
  }

 private:
  std::shared_ptr<Direction> in_;
  std::shared_ptr<Direction> out_;
  Chunk pending_;
  std::size_t pos_ = 0;
};

}  // namespace

std::pair<koru_common::ProxyStreamPtr, koru_common::ProxyStreamPtr> make(asio::any_io_executor ex) {
  auto a_to_b = std::make_shared<Direction>(ex, kChunks);
  auto b_to_a = std::make_shared<Direction>(ex, kChunks);
  return {std::make_unique<PipeEnd>(b_to_a, a_to_b), std::make_unique<PipeEnd>(a_to_b, b_to_a)};
}

}  // namespace koru_proxy::duplex_pipe
