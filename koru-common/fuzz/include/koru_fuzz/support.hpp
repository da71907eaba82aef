#pragma once
// What the fuzz targets of every folder share: a cursor over the fuzz input,
// an in-memory server stream that hands out its bytes in reads of a chosen
// size and keeps what the client writes, a runner that drives one coroutine
// to its end on a fresh io_context, the read loops that check a reader never
// claims more than its buffer, and quiet logs.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <koru_common/log.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/sync/wake.hpp>

namespace koru_fuzz {

using Bytes = std::vector<std::uint8_t>;

// Takes bytes off the front of the input; past its end every number reads 0
// and every take is empty.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) noexcept : data_(data, size) {}
  explicit Input(std::span<const std::uint8_t> data) noexcept : data_(data) {}

  bool empty() const noexcept { return pos_ >= data_.size(); }
  std::size_t left() const noexcept { return data_.size() - pos_; }
  std::uint8_t u8() noexcept { return empty() ? 0 : data_[pos_++]; }
  std::uint16_t u16() noexcept {
    const std::uint16_t hi = u8();
    return static_cast<std::uint16_t>((hi << 8) | u8());
  }
  std::uint64_t u64() noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | u8();
    return v;
  }
  // Up to `n` bytes (fewer at the end of the input).
  std::span<const std::uint8_t> take(std::size_t n) noexcept {
    n = std::min(n, left());
    const auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::span<const std::uint8_t> rest() noexcept { return take(left()); }
  // A piece "u16 length, bytes": the usual unit of a target's script.
  std::span<const std::uint8_t> piece() noexcept { return take(u16()); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Reads of a few bytes cost a coroutine round each: a growing stream (and a
// reader that follows the same rule) moves to reads of at least 4096 bytes
// after this many, so a long stream stays cheap.
inline constexpr int kSmallReads = 512;

// The server's side of a connection: reads hand out `wire` in pieces of at
// most `max_read` bytes (0: all that fits), then the end of stream; writes
// are accepted whole and kept where they outlive the stream.
class ScriptStream final : public koru_common::ProxyStream {
 public:
  enum class Growth { None, AfterSmallReads };

  explicit ScriptStream(Bytes wire, std::size_t max_read = 0, Growth growth = Growth::None)
      : wire_(std::move(wire)),
        max_read_(max_read == 0 ? std::numeric_limits<std::size_t>::max() : max_read),
        growth_(growth) {}

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (growth_ == Growth::AfterSmallReads && ++reads_ == kSmallReads)
      max_read_ = std::max<std::size_t>(max_read_, 4096);
    const std::size_t n = std::min({buf.size(), wire_.size() - pos_, max_read_});
    std::copy_n(wire_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    written_->insert(written_->end(), data.begin(), data.end());
    co_return data.size();
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override { co_return koru_common::IoResult<void>{}; }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override {
    co_return koru_common::IoResult<void>{};
  }

  // Replaces what the reads hand out from here on.
  void set_wire(Bytes wire) {
    wire_ = std::move(wire);
    pos_ = 0;
  }
  const Bytes& wire() const noexcept { return wire_; }
  // How much of the wire the client has read.
  std::size_t consumed() const noexcept { return pos_; }
  // What the client wrote, also after the stream is gone.
  std::shared_ptr<const Bytes> written() const noexcept { return written_; }

 private:
  Bytes wire_;
  std::size_t pos_ = 0;
  std::size_t max_read_;
  Growth growth_;
  int reads_ = 0;
  std::shared_ptr<Bytes> written_ = std::make_shared<Bytes>();
};

// A script's bytes handed out only once open() is called: a client opens its
// streams first, so that no frame arrives before the stream it is for.
class GatedStream final : public koru_common::ProxyStream {
 public:
  explicit GatedStream(std::unique_ptr<ScriptStream> inner) : inner_(std::move(inner)) {}
  void open() {
    open_ = true;
    wake_.notify();
  }
  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    while (!open_) co_await wake_.wait();
    co_return co_await inner_->read(buf);
  }
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    return inner_->write(data);
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override { return inner_->shutdown(); }
  std::shared_ptr<const Bytes> written() const { return inner_->written(); }

 private:
  std::unique_ptr<ScriptStream> inner_;
  bool open_ = false;
  koru_common::sync::Notify wake_;
};

// Runs `op` (an awaitable, or a callable returning one) to its end on a
// fresh io_context. The in-memory streams never wait, so an exception out of
// it, or a run that does not finish, is a finding.
template <class Op>
void run(Op&& op) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, std::forward<Op>(op), [&done](std::exception_ptr e, auto&&...) {
    if (e) std::abort();
    done = true;
  });
  io.run_for(std::chrono::seconds(5));
  if (!done) std::abort();
}

// Reads `stream` to its end or first error, at most `most` reads, appending
// what it gives to `got` when there is one; a read that claims more than its
// buffer is a finding.
template <class Stream>
asio::awaitable<void> read_all(Stream& stream, std::span<std::uint8_t> buf, Bytes* got = nullptr,
                               std::size_t most = std::numeric_limits<std::size_t>::max()) {
  for (std::size_t i = 0; i < most; ++i) {
    auto n = co_await stream.read(buf);
    if (!n || *n == 0) co_return;
    if (*n > buf.size()) std::abort();
    if (got) got->insert(got->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Receives datagrams from `conn` until it fails, one entry of `got` each; a
// datagram larger than its buffer is a finding.
template <class Conn>
asio::awaitable<void> receive_all(Conn& conn, std::span<std::uint8_t> buf, std::vector<Bytes>& got) {
  for (;;) {
    auto r = co_await conn.recv_from(buf);
    if (!r) co_return;
    if (r->size > buf.size()) std::abort();
    got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->size));
  }
}

// Quiet logs: the warnings on bad server bytes are the expected outcome.
inline void quiet() { koru_common::log::set_level(koru_common::log::Level::Error); }

}  // namespace koru_fuzz

// The entry points of a target with quiet logs whose body is `one_input`:
// a C++ function, as GCC 12 gives the coroutine lambdas of an extern "C"
// function clashing symbol names.
#define KORU_FUZZ_QUIET_TARGET(one_input)                                             \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                                \
    koru_fuzz::quiet();                                                               \
    return 0;                                                                         \
  }                                                                                   \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return one_input(data, size);                                                     \
  }
