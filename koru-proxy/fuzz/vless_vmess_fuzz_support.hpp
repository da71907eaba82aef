#pragma once
// Shared by the VMess, VLESS, Vision and VLESS encryption fuzz targets: a
// cursor over the fuzz input, an in-memory server stream that hands out its
// bytes in pieces of a chosen size, and a runner that drives one coroutine to
// its end on a private io_context (the streams never wait, so it ends).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <koru_common/log.hpp>
#include <koru_common/stream.hpp>

namespace fuzz_vm {

using Bytes = std::vector<std::uint8_t>;

// Takes bytes off the front of the input; past its end every take is empty
// (or zero).
struct Input {
  std::span<const std::uint8_t> rest;
  bool empty() const noexcept { return rest.empty(); }
  std::uint8_t byte() noexcept {
    if (rest.empty()) return 0;
    const std::uint8_t b = rest[0];
    rest = rest.subspan(1);
    return b;
  }
  std::span<const std::uint8_t> take(std::size_t n) noexcept {
    n = std::min(n, rest.size());
    const auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
  std::span<const std::uint8_t> all() noexcept { return take(rest.size()); }
};

// Serves `reads` at most `step` bytes per read (0: all that fits), then end
// of stream; writes are accepted whole and kept in `written`.
class ScriptStream final : public koru_common::ProxyStream {
 public:
  explicit ScriptStream(Bytes reads, std::size_t step = 0) : reads_(std::move(reads)), step_(step) {}
  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    std::size_t n = std::min(buf.size(), reads_.size() - pos_);
    if (step_) n = std::min(n, step_);
    std::copy_n(reads_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    written->insert(written->end(), data.begin(), data.end());
    co_return data.size();
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override { co_return koru_common::IoResult<void>{}; }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override { co_return koru_common::IoResult<void>{}; }

  std::shared_ptr<Bytes> written = std::make_shared<Bytes>();

 private:
  Bytes reads_;
  std::size_t pos_ = 0;
  std::size_t step_;
};

// Runs `op` to its end; an exception out of it is a finding.
template <class Op>
void run(Op op) {
  asio::io_context io;
  asio::co_spawn(io, std::move(op), [](std::exception_ptr e) {
    if (e) std::abort();
  });
  io.run();
}

// Quiet logs: the warnings on bad server bytes are the expected outcome.
inline void quiet() { koru_common::log::set_level(koru_common::log::Level::Error); }

}  // namespace fuzz_vm
