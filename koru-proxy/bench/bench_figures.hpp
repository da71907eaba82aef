#pragma once
// What the benchmarks of this folder share: the clocks and counts a round
// is measured by, the median and spread a line reports, the echo of a
// stream (bytes sent and read back at once, in the relay's 32 KiB writes),
// and running one piece of work on the client's thread to its end.

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/stream.hpp>

namespace bench {

// Runs `work` on `io` until it ends, on this thread; tasks it leaves behind
// (a pool's cleanup) keep the context from running dry.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> work) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); }, asio::detached);
  io.restart();
  while (!out) io.run_one();
  return std::move(*out);
}

// This process's CPU time (a child's or a server's is its own).
inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The allocator's count of bytes in use, every arena.
inline std::size_t heap_in_use() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// "median (lowest-highest)".
inline std::string spread(const std::vector<double>& v) {
  return fmt::format("{:.2f} ({:.2f}-{:.2f})", median(v), *std::min_element(v.begin(), v.end()),
                     *std::max_element(v.begin(), v.end()));
}

// The relay's buffer: what a connection of the core writes at a time.
inline constexpr std::size_t kRelayWrite = 32 * 1024;

// Sends `n` bytes on `s` and reads them back, both at once; true when all
// went out and all came back.
inline asio::awaitable<bool> echo_bytes(koru_common::ProxyStream* s, std::uint64_t n) {
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  bool sent = false, wrote = false;
  asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        const std::vector<std::uint8_t> block(kRelayWrite, 0xa5);
        bool ok = true;
        for (std::uint64_t left = n; ok && left > 0;) {
          const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, kRelayWrite));
          ok = static_cast<bool>(co_await koru_common::write_all(*s, std::span(block.data(), k)));
          left -= k;
        }
        if (ok) ok = static_cast<bool>(co_await s->flush());
        wrote = ok;
        sent = true;
        wake.cancel();
      },
      asio::detached);
  std::vector<std::uint8_t> buf(64 * 1024);
  std::uint64_t got = 0;
  while (got < n) {
    auto r = co_await s->read(buf);
    if (!r || *r == 0) break;
    got += *r;
  }
  while (!sent) (void)co_await wake.async_wait(kTuple);
  co_return wrote && got == n;
}

}  // namespace bench
