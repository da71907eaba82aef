#pragma once
// A stream with a script for each direction, for the layers whose faults
// show only at chosen cuts: reads hand out `incoming` at most `read_chunk`
// bytes at a time and then end (or, with `hold_open`, wait until the reader
// is cancelled); writes take at most `write_cap` bytes each
// and, once `fail_writes` is set, fail with "broken pipe".

#include <algorithm>
#include <cstring>
#include <string>

#include <koru_common/stream.hpp>
#include <koru_common/sync/wake.hpp>

namespace mux_test {

class ScriptedStream final : public koru_common::ProxyStream {
 public:
  explicit ScriptedStream(std::string incoming = {}, std::size_t read_chunk = 1 << 20)
      : incoming_(std::move(incoming)), read_chunk_(read_chunk) {}

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (hold_open && pos_ == incoming_.size()) {
      co_await never_.wait();
      co_return koru_common::fail(koru_common::IoError::from_kind(koru_common::IoErrorKind::Interrupted));
    }
    const std::size_t n = std::min({buf.size(), read_chunk_, incoming_.size() - pos_});
    std::memcpy(buf.data(), incoming_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (fail_writes) co_return koru_common::fail(koru_common::IoError::from_kind(koru_common::IoErrorKind::BrokenPipe));
    const std::size_t n = std::min(data.size(), write_cap);
    written.append(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    ++writes;
    co_return n;
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override {
    ++flushes;
    co_return koru_common::IoResult<void>{};
  }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override {
    shut = true;
    co_return koru_common::IoResult<void>{};
  }

  std::string written;
  std::size_t write_cap = 1 << 20;
  bool fail_writes = false;
  int writes = 0;
  int flushes = 0;
  bool shut = false;
  bool hold_open = false;

 private:
  std::string incoming_;
  std::size_t read_chunk_;
  std::size_t pos_ = 0;
  koru_common::sync::Notify never_;
};

}  // namespace mux_test
