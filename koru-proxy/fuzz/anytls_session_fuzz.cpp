// AnyTLS server bytes, taken two ways. The frame decoder, fed them in pieces
// of a chosen size, cuts the same frames as when fed them whole, and each
// frame is the bytes it was cut from. A client session reading them (three
// streams opened first, each read to its end by its own reader) handles
// whatever they hold: every stream reads exactly the Push data sent to it
// before its Fin, a SynAck with an error, or the frame that ends the session,
// or, when more than its receive bound arrived ahead of its reader, a part
// of it from the start and then the retirement error;
// every HeartRequest handled is answered once and in order; what the client
// wrote is whole frames, Settings first; the session ends closed with no
// stream left.
//
// Input: byte 0 picks the transport's read size (low nibble, 0: all at
// once) and the readers' buffer (high nibble); byte 1 the streams' receive
// bound (small, so that streams are retired past it); byte 2 the
// decoder's piece size; the rest is the server's bytes.
#include <array>
#include <cstdlib>
#include <map>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <koru_common/time/clock.hpp>
#include <koru_fuzz/support.hpp>

#include "anytls/frame.hpp"
#include "anytls/session.hpp"

namespace {

namespace at = koru_proxy::anytls;
using koru_fuzz::Bytes;
using koru_common::IoResult;

using koru_fuzz::GatedStream;

std::vector<at::Frame> decode_whole(std::span<const std::uint8_t> wire, std::size_t* left) {
  at::FrameDecoder d;
  d.feed(wire);
  std::vector<at::Frame> out;
  while (auto f = d.next()) out.push_back(std::move(*f));
  *left = d.buffered();
  return out;
}

void check_decoder(std::span<const std::uint8_t> wire, std::size_t piece) {
  std::size_t left = 0;
  const auto whole = decode_whole(wire, &left);
  std::size_t off = 0;
  for (const auto& f : whole) {
    if (f.payload.size() > at::kMaxPayload) std::abort();
    const auto h = at::header(f.command, f.stream_id, f.payload.size());
    if (at::command_from_byte(wire[off]) != f.command) std::abort();
    if (!std::equal(h.begin() + 1, h.end(), wire.begin() + static_cast<std::ptrdiff_t>(off + 1))) std::abort();
    off += at::kHeaderLen;
    if (!std::equal(f.payload.begin(), f.payload.end(), wire.begin() + static_cast<std::ptrdiff_t>(off))) std::abort();
    off += f.payload.size();
  }
  if (left != wire.size() - off) std::abort();
  if (left >= at::kHeaderLen && left >= at::kHeaderLen + (std::size_t{wire[off + 5]} << 8 | wire[off + 6])) std::abort();

  at::FrameDecoder d;
  std::size_t got = 0;
  for (std::size_t pos = 0; pos < wire.size(); pos += piece) {
    d.feed(wire.subspan(pos, std::min(piece, wire.size() - pos)));
    while (auto f = d.next()) {
      if (got >= whole.size()) std::abort();
      const auto& w = whole[got++];
      if (f->command != w.command || f->stream_id != w.stream_id || f->payload != w.payload) std::abort();
    }
  }
  if (got != whole.size() || d.buffered() != left) std::abort();
}

// What the session must make of the server's frames.
struct Expected {
  std::map<std::uint32_t, Bytes> data;  // per opened stream
  std::vector<std::uint32_t> heart_ids;
};

Expected expected_of(const std::vector<at::Frame>& frames) {
  Expected e;
  std::map<std::uint32_t, bool> ended;
  for (std::uint32_t id = 1; id <= 3; ++id) {
    e.data[id] = {};
    ended[id] = false;
  }
  for (const auto& f : frames) {
    const bool ours = e.data.contains(f.stream_id);
    switch (f.command) {
      case at::Command::Push:
        if (ours && !ended[f.stream_id]) {
          auto& d = e.data[f.stream_id];
          d.insert(d.end(), f.payload.begin(), f.payload.end());
        }
        break;
      case at::Command::Fin:
        if (!f.payload.empty()) return e;
        if (ours) ended[f.stream_id] = true;
        break;
      case at::Command::SynAck:
        if (!f.payload.empty() && ours) ended[f.stream_id] = true;
        break;
      case at::Command::Alert:
      case at::Command::HeartResponse:
        if (!f.payload.empty()) return e;
        break;
      case at::Command::HeartRequest:
        if (!f.payload.empty()) return e;
        e.heart_ids.push_back(f.stream_id);
        break;
      default:
        break;
    }
  }
  return e;
}

asio::awaitable<void> read_to_end(at::Stream& s, std::size_t buf_size, Bytes& got, bool& retired) {
  Bytes buf(buf_size);
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n) retired = n.error().message() == "anytls stream retired: consumer stalled past its receive bound";
    if (!n || *n == 0) co_return;
    if (*n > buf.size()) std::abort();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

asio::awaitable<void> run_session(Bytes wire, std::size_t max_read, std::size_t reader_buf, std::size_t bound,
                                  const Expected& want) {
  using namespace asio::experimental::awaitable_operators;
  auto gated = std::make_unique<GatedStream>(std::make_unique<koru_fuzz::ScriptStream>(std::move(wire), max_read));
  auto* gate = gated.get();
  const auto written = gate->written();
  auto padding = std::make_shared<at::PaddingSlot>();
  padding->set(at::PaddingFactory::default_factory());
  at::SessionConfig cfg;
  cfg.time = std::make_shared<koru_common::time::ManualTimeSource>();
  cfg.receive_bound = bound;
  auto session =
      std::make_shared<at::Session>(co_await asio::this_coro::executor, std::move(gated), padding, cfg);
  if (!session->start_client()) std::abort();
  std::array<std::shared_ptr<at::Stream>, 3> streams;
  for (auto& s : streams) {
    auto opened = co_await session->open_proxy_stream("1.2.3.4", 80, {});
    if (!opened) std::abort();
    s = std::move(*opened);
  }
  gate->open();
  std::array<Bytes, 3> got;
  std::array<bool, 3> retired{};
  auto r1 = read_to_end(*streams[0], reader_buf, got[0], retired[0]);
  auto r2 = read_to_end(*streams[1], reader_buf, got[1], retired[1]);
  auto r3 = read_to_end(*streams[2], reader_buf, got[2], retired[2]);
  auto all = std::move(r1) && std::move(r2) && std::move(r3);
  co_await std::move(all);
  co_await session->close();
  if (!session->closed() || session->stream_count() != 0) std::abort();
  for (std::uint32_t id = 1; id <= 3; ++id) {
    const Bytes& sent_to = want.data.at(id);
    const Bytes& mine = got[id - 1];
    if (!retired[id - 1]) {
      if (mine != sent_to) std::abort();
    } else if (mine.size() >= sent_to.size() || !std::equal(mine.begin(), mine.end(), sent_to.begin())) {
      std::abort();
    }
  }

  std::size_t left = 0;
  const auto sent = decode_whole(*written, &left);
  if (left != 0 || sent.empty() || sent.front().command != at::Command::Settings) std::abort();
  std::vector<std::uint32_t> answers;
  for (const auto& f : sent)
    if (f.command == at::Command::HeartResponse) answers.push_back(f.stream_id);
  if (answers != want.heart_ids) std::abort();
}

int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t sizes = in.u8();
  const std::uint8_t bound = in.u8();
  const std::size_t piece = std::size_t{in.u8()} + 1;
  const auto rest = in.rest();
  check_decoder(rest, piece);

  std::size_t left = 0;
  const Expected want = expected_of(decode_whole(rest, &left));
  const std::size_t max_read = (sizes & 0x0F) * 5;
  const std::size_t reader_buf = static_cast<std::size_t>(sizes >> 4) * 97 + 1;
  koru_fuzz::run(run_session(Bytes(rest.begin(), rest.end()), max_read, reader_buf, std::size_t{bound} * 16 + 1, want));
  return 0;
}

}  // namespace

KORU_FUZZ_QUIET_TARGET(one_input)
