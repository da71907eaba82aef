// smux v1 frames from the server into a client session: version, command,
// little-endian length and stream id, then the payload. Two streams are
// open (ids 3 and 5); PSH for them carries data, FIN ends them, frames for
// other ids and NOPs are dropped, a wrong version or a cut frame ends the
// session. The first byte picks the read size of the carrier. What a
// stream reads is a prefix of the PSH payloads sent to its id, in order.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "koru_transport/smux.hpp"
#include "support/scripted_stream.hpp"

namespace smux = koru_transport::smux;

namespace {

// The PSH payloads per stream id of the whole frames before the first bad one.
std::map<std::uint32_t, std::vector<std::uint8_t>> expected(std::span<const std::uint8_t> in) {
  std::map<std::uint32_t, std::vector<std::uint8_t>> out;
  std::size_t pos = 0;
  while (in.size() - pos >= smux::kHeader && in[pos] == smux::kVersion) {
    const std::size_t len = in[pos + 2] | (in[pos + 3] << 8);
    const std::uint32_t sid = in[pos + 4] | (in[pos + 5] << 8) | (in[pos + 6] << 16) |
                              (static_cast<std::uint32_t>(in[pos + 7]) << 24);
    if (in.size() - pos - smux::kHeader < len) break;
    const auto body = in.begin() + static_cast<std::ptrdiff_t>(pos + smux::kHeader);
    if (in[pos + 1] == smux::kPsh) out[sid].insert(out[sid].end(), body, body + static_cast<std::ptrdiff_t>(len));
    pos += smux::kHeader + len;
  }
  return out;
}

// A coroutine lambda right inside the extern "C" entry point trips GCC 12's
// name mangling, so the body lives in a C++ function.
int one_input(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  auto carrier = std::make_unique<koru_transport::testing::ScriptedStream>();
  if (data[0] != 0) carrier->max_read = data[0];
  carrier->reads.emplace_back(in.begin(), in.end());

  asio::io_context io;
  smux::SessionConfig config;
  config.keepalive_interval = std::chrono::seconds(0);
  auto session = smux::Session::create(io.get_executor(), std::move(carrier), config);
  if (!session) std::abort();
  std::map<std::uint32_t, std::vector<std::uint8_t>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<koru_common::ProxyStreamPtr> streams;
        for (int i = 0; i < 2; ++i) {
          auto s = co_await (*session)->open_stream();
          if (!s) co_return;
          streams.push_back(std::move(*s));
        }
        std::uint8_t buf[300];
        for (std::size_t i = 0; i < streams.size(); ++i) {
          auto& out = got[static_cast<std::uint32_t>(3 + 2 * i)];
          for (;;) {
            auto n = co_await streams[i]->read(buf);
            if (!n || *n == 0) break;
            out.insert(out.end(), buf, buf + *n);
          }
        }
        (void)co_await streams[0]->shutdown();
      },
      asio::detached);
  io.run();
  session->reset();
  io.restart();
  io.run();

  auto want = expected(in);
  for (const auto& [sid, bytes] : got) {
    const auto& w = want[sid];
    if (bytes.size() > w.size() || !std::equal(bytes.begin(), bytes.end(), w.begin())) std::abort();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
