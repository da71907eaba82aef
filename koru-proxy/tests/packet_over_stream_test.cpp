// UDP over a stream, for each framing that carries it (Trojan, Snell, kcptun
// UoT, VLESS, VMess) over an in-memory pipe whose far end plays the server: a
// receive waiting for its frame and a send stalled halfway through its frame
// never fail the other direction; a send cancelled while it waits for the
// lock changes nothing; a frame abandoned half read or half written desyncs
// the connection for both directions.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "snell/adapter.hpp"
#include <koru_proxy/snell/stream.hpp>
#include "trojan/adapter.hpp"
#include "uot.hpp"

#include "support/peers.hpp"
#include "support/vmess_response.hpp"
#include "vless/conn.hpp"
#include "vmess/body.hpp"
#include "vmess/header.hpp"

namespace {

using koru_common::PacketConnPtr;
using koru_common::ProxyStreamPtr;
using koru_common::SocketAddr;
using Bytes = std::vector<std::uint8_t>;
namespace vmess = koru_proxy::vmess;

constexpr std::size_t kPipe = 1024;  // bytes one direction of the pipe holds
constexpr std::size_t kBig = 8000;   // a datagram whose frame stalls in the pipe
const SocketAddr kPeer{asio::ip::make_address("127.0.0.1"), 5353};
const std::string kDesync = "udp-over-tcp: connection desynced by an earlier incomplete frame";

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One packet connection over a pipe, the far end of the pipe, and the frames
// the far end sends.
class Rig {
 public:
  virtual ~Rig() = default;
  // The wire bytes of the far end's next whole frame carrying `payload`.
  virtual asio::awaitable<Bytes> reply(std::string payload) = 0;

  PacketConnPtr conn;
  ProxyStreamPtr far;
};

Bytes be16(std::size_t n) { return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}; }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class TrojanRig final : public Rig {
 public:
  TrojanRig(asio::any_io_executor ex, ProxyStreamPtr ours) {
    conn = koru_proxy::trojan::make_packet_conn(std::move(ours), std::nullopt);
  }
  asio::awaitable<Bytes> reply(std::string payload) override {
    co_return cat(
        {{0x01, 127, 0, 0, 1}, be16(kPeer.port), be16(payload.size()), {0x0D, 0x0A}, text(payload)});
  }
};

class KcptunRig final : public Rig {
 public:
  KcptunRig(asio::any_io_executor, ProxyStreamPtr ours) {
    conn = std::make_shared<koru_proxy::uot::KcptunUotPacketConn>(std::move(ours));
  }
  asio::awaitable<Bytes> reply(std::string payload) override {
    co_return koru_proxy::uot::encode_frame(kPeer, text(payload));
  }
};

class VlessRig final : public Rig {
 public:
  VlessRig(asio::any_io_executor ex, ProxyStreamPtr ours) {
    conn = std::make_shared<koru_proxy::vless::VlessPacketConn>(ex, std::move(ours), kPeer);
  }
  asio::awaitable<Bytes> reply(std::string payload) override {
    Bytes out = std::exchange(header_, {});
    co_return cat({out, be16(payload.size()), text(payload)});
  }

 private:
  Bytes header_{0x00, 0x00};  // the response header goes in front of the first frame
};

// The far end's sealed output is read back from a pipe of its own.
class SealedRig : public Rig {
 protected:
  SealedRig(asio::any_io_executor ex) {
    auto [writer, reader] = koru_common::duplex_pipe(ex);
    sink_ = std::move(writer);
    out_ = std::move(reader);
  }
  asio::awaitable<Bytes> take_output() {
    Bytes out(64 * 1024);
    auto n = co_await out_->read(out);
    out.resize(n ? *n : 0);
    co_return out;
  }
  ProxyStreamPtr sink_;

 private:
  ProxyStreamPtr out_;
};

class SnellRig final : public SealedRig {
 public:
  SnellRig(asio::any_io_executor ex, ProxyStreamPtr ours) : SealedRig(ex) {
    conn =
        koru_proxy::snell::make_packet_conn(std::make_unique<koru_proxy::snell::SnellStream>(
                                                std::move(ours), "rig-psk", koru_proxy::snell::Framing::V4),
                                            std::nullopt, false);
    server_ = std::make_unique<koru_proxy::snell::SnellStream>(std::move(sink_), "rig-psk",
                                                               koru_proxy::snell::Framing::V4);
  }
  asio::awaitable<Bytes> reply(std::string payload) override {
    const Bytes frame = cat({{0x04, 127, 0, 0, 1}, be16(kPeer.port), text(payload)});
    (void)co_await server_->write_record(frame);
    co_return co_await take_output();
  }

 private:
  std::unique_ptr<koru_proxy::snell::SnellStream> server_;
};

class VmessRig final : public SealedRig {
 public:
  VmessRig(asio::any_io_executor ex, ProxyStreamPtr ours, const vmess::RequestHeader& h)
      : SealedRig(ex),
        rk_(vmess::response_half(h.body_key)),
        ri_(vmess::response_half(h.body_iv)),
        auth_(h.response_auth),
        writer_(0, rk_, ri_) {
    conn = std::make_shared<vmess::VmessPacketConn>(ex, std::move(ours), h, 0, kPeer);
  }
  asio::awaitable<Bytes> reply(std::string payload) override {
    Bytes out;
    if (!header_sent_) out = proxy_test::vmess_response(rk_, ri_, {auth_, 0, 0, 0});
    header_sent_ = true;
    (void)co_await vmess::write_record(writer_, *sink_, text(payload));
    Bytes record = co_await take_output();
    out.insert(out.end(), record.begin(), record.end());
    co_return out;
  }

 private:
  vmess::Key16 rk_;
  vmess::Key16 ri_;
  std::uint8_t auth_;
  vmess::BodyCipher writer_;
  bool header_sent_ = false;
};

struct Framing {
  std::string name;
  std::function<std::unique_ptr<Rig>(asio::any_io_executor, ProxyStreamPtr)> make;
  std::string desync;         // what every operation fails with once desynced
  std::string spoiled_write;  // what the first send after an abandoned write fails with
};

template <class R>
std::unique_ptr<Rig> make_rig(asio::any_io_executor ex, ProxyStreamPtr ours) {
  return std::make_unique<R>(ex, std::move(ours));
}

std::vector<Framing> framings() {
  const std::string proxy_desync = "Proxy error: " + kDesync;
  auto vmess_rig = [](asio::any_io_executor ex, ProxyStreamPtr ours) -> std::unique_ptr<Rig> {
    koru_common::Metadata m;
    m.network = koru_common::NetworkType::Udp;
    m.destination_ip = kPeer.ip;
    m.destination_port = kPeer.port;
    const std::array<std::uint8_t, 16> uuid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto h = vmess::seal_request_header(vmess::command_key(uuid), 0, vmess::Command::Udp, m);
    if (!h) return nullptr;
    return std::make_unique<VmessRig>(ex, std::move(ours), *h);
  };
  return {
      {"trojan", &make_rig<TrojanRig>, proxy_desync, proxy_desync},
      {"snell", &make_rig<SnellRig>, proxy_desync,
       "IO error: snell: packet conn desynced by an earlier incomplete frame write"},
      {"kcptun uot", &make_rig<KcptunRig>, kDesync, kDesync},
      {"vless", &make_rig<VlessRig>, proxy_desync, proxy_desync},
      {"vmess", vmess_rig, proxy_desync, proxy_desync},
  };
}

// An operation on a task of its own, which the test may cancel.
struct Task {
  bool done = false;  // returned, or ended by its cancellation
  asio::cancellation_signal cancel;
};
template <class T>
struct Pending : Task {
  std::optional<T> result;  // set when the operation returned
};

template <class T>
asio::awaitable<void> keep(std::shared_ptr<Pending<T>> p, asio::awaitable<T> op) {
  p->result.emplace(co_await std::move(op));
}

// The connection and its pipe on a context of their own; at the end the far
// end goes first, which ends every operation still open.
struct Bench {
  explicit Bench(const Framing& f) {
    auto [ours, theirs] = koru_common::duplex_pipe(io.get_executor(), kPipe);
    rig = f.make(io.get_executor(), std::move(ours));
    if (rig) rig->far = std::move(theirs);
  }
  // A task a failed check left open is cancelled before what it uses goes.
  ~Bench() {
    for (auto& t : tasks)
      if (!t->done) t->cancel.emit(asio::cancellation_type::all);
    settle();
    if (rig) rig->far.reset();
    settle();
    rig.reset();
    settle();
  }

  // Lets every task run as far as it can (no time passes).
  void settle() {
    for (int i = 0; i < 100; ++i) {
      io.restart();
      io.poll();
    }
  }

  template <class T>
  std::shared_ptr<Pending<T>> start(asio::awaitable<T> op) {
    auto p = std::make_shared<Pending<T>>();
    asio::co_spawn(
        io, keep(p, std::move(op)),
        asio::bind_cancellation_slot(p->cancel.slot(), [p](std::exception_ptr) { p->done = true; }));
    tasks.push_back(p);
    settle();
    return p;
  }
  template <class T>
  std::optional<T> run(asio::awaitable<T> op) {
    auto p = start(std::move(op));
    return std::move(p->result);
  }

  // Sends one datagram, the far end reading what it takes; the outcome as
  // text.
  std::string send(std::string_view payload) {
    auto p = start(rig->conn->send_to(proxy_test::bytes(payload), kPeer));
    if (!far_drains(*p) || !p->result) return "hung";
    return *p->result ? "sent " + std::to_string(**p->result) : p->result->error().message();
  }
  // Receives one datagram; its payload and source, or the error, as text.
  std::string receive() { return received(run(rig->conn->recv_from(buf))); }
  std::string received(
      const std::optional<koru_common::Result<koru_common::Received, koru_common::ProxyError>>& r) {
    if (!r) return "hung";
    if (!*r) return r->error().message();
    return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>((*r)->size)) + "@" +
           (*r)->from.to_string();
  }
  // The far end sends its next frame carrying `payload` (with `half`, only
  // the first half of it).
  bool far_sends(std::string payload, bool half = false) {
    auto frame = run(rig->reply(std::move(payload)));
    if (!frame) return false;
    if (half) frame->resize(frame->size() / 2);
    auto w = run(koru_common::write_all(*rig->far, *frame));
    return w && *w;
  }
  // The far end reads what the connection wrote until `until` is done.
  template <class T>
  bool far_drains(const Pending<T>& until) {
    Bytes chunk(4096);
    for (int i = 0; i < 1000 && !until.done; ++i) {
      auto n = run(rig->far->read(chunk));
      if (!n || !*n || **n == 0) return false;
      settle();
    }
    return until.done;
  }

  asio::io_context io;
  Bytes buf = Bytes(kBig + 64);
  std::unique_ptr<Rig> rig;
  std::vector<std::shared_ptr<Task>> tasks;
};

const std::string kEcho = "@127.0.0.1:5353";

TEST(PacketOverStream, AnOperationInProgressNeverFailsTheOtherDirection) {
  for (const Framing& f : framings()) {
    SCOPED_TRACE(f.name);
    Bench b(f);
    ASSERT_TRUE(b.rig);
    // A receive waits for a frame that has not come; a whole send goes out
    // meanwhile, and the receive then takes the frame that comes.
    auto waiting = b.start(b.rig->conn->recv_from(b.buf));
    EXPECT_FALSE(waiting->done);
    EXPECT_EQ(b.send("ping"), "sent 4");
    ASSERT_TRUE(b.far_sends("pong"));
    b.settle();
    ASSERT_TRUE(waiting->done);
    EXPECT_EQ(b.received(waiting->result), "pong" + kEcho);

    // A send stalls halfway through its frame (the far end reads nothing);
    // a receive takes a whole frame meanwhile, then the send completes.
    const Bytes big(kBig, 'b');
    auto stalled = b.start(b.rig->conn->send_to(big, kPeer));
    EXPECT_FALSE(stalled->done);
    ASSERT_TRUE(b.far_sends("second"));
    EXPECT_EQ(b.receive(), "second" + kEcho);
    ASSERT_TRUE(b.far_drains(*stalled));
    ASSERT_TRUE(stalled->result);
    EXPECT_EQ(stalled->result->value_or(0), kBig);
    EXPECT_EQ(b.send("after"), "sent 5");
  }
}

TEST(PacketOverStream, ASendCancelledWhileWaitingForTheLockChangesNothing) {
  for (const Framing& f : framings()) {
    SCOPED_TRACE(f.name);
    Bench b(f);
    ASSERT_TRUE(b.rig);
    const Bytes big(kBig, 'b');
    auto stalled = b.start(b.rig->conn->send_to(big, kPeer));
    auto queued = b.start(b.rig->conn->send_to(proxy_test::bytes("queued"), kPeer));
    EXPECT_FALSE(queued->done);
    queued->cancel.emit(asio::cancellation_type::all);
    b.settle();
    ASSERT_TRUE(queued->done);
    ASSERT_TRUE(queued->result) << "the cancelled wait returns";
    ASSERT_FALSE(*queued->result);
    EXPECT_EQ(queued->result->error().message(), "IO error: operation interrupted");
    ASSERT_TRUE(b.far_drains(*stalled));
    ASSERT_TRUE(stalled->result);
    EXPECT_EQ(stalled->result->value_or(0), kBig);
    EXPECT_EQ(b.send("again"), "sent 5");
    ASSERT_TRUE(b.far_sends("pong"));
    EXPECT_EQ(b.receive(), "pong" + kEcho);
  }
}

TEST(PacketOverStream, AFrameAbandonedHalfwayDesyncsBothDirections) {
  for (const Framing& f : framings()) {
    SCOPED_TRACE(f.name);
    {
      // Half a frame arrives; the receive reading it is abandoned.
      Bench b(f);
      ASSERT_TRUE(b.rig);
      ASSERT_TRUE(b.far_sends("pong", true));
      auto reading = b.start(b.rig->conn->recv_from(b.buf));
      EXPECT_FALSE(reading->done);
      reading->cancel.emit(asio::cancellation_type::all);
      b.settle();
      ASSERT_TRUE(reading->done);
      EXPECT_EQ(b.receive(), f.desync);
      EXPECT_EQ(b.send("ping"), f.desync);
    }
    {
      // A send is abandoned halfway through its frame.
      Bench b(f);
      ASSERT_TRUE(b.rig);
      const Bytes big(kBig, 'b');
      auto writing = b.start(b.rig->conn->send_to(big, kPeer));
      EXPECT_FALSE(writing->done);
      writing->cancel.emit(asio::cancellation_type::all);
      b.settle();
      ASSERT_TRUE(writing->done);
      EXPECT_EQ(b.send("ping"), f.spoiled_write);
      EXPECT_EQ(b.send("ping"), f.desync);
      ASSERT_TRUE(b.far_sends("pong"));
      EXPECT_EQ(b.receive(), f.desync);
    }
  }
}

}  // namespace
