#include <fmt/format.h>

#include "h2_core.hpp"
#include "koru_transport/h2_layer.hpp"

namespace koru_transport {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::ProxyStreamPtr;
using koru_common::Result;

namespace grpc {

namespace {
constexpr std::size_t kMaxInner = 16777216;
}

std::vector<std::uint8_t> encode_message(std::span<const std::uint8_t> payload) {
  std::uint8_t varint[10];
  std::size_t vlen = 0;
  std::uint64_t n = payload.size();
  do {
    std::uint8_t b = n & 0x7F;
    n >>= 7;
    if (n) b |= 0x80;
    varint[vlen++] = b;
  } while (n);
  const std::uint64_t len = 1 + vlen + payload.size();
  std::vector<std::uint8_t> out;
  out.reserve(5 + len);
  out.push_back(0);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(len >> shift));
  out.push_back(0x0A);
  out.insert(out.end(), varint, varint + vlen);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<std::vector<std::uint8_t>, TransportError> decode_message(std::span<const std::uint8_t> m) {
  const std::size_t total = m.size();
  if (total <= 4) return fail(TransportError::grpc("frame too short for 5-byte header"));
  if (m[0] != 0)
    return fail(TransportError::grpc(
        fmt::format("grpc: compressed messages not supported (compression flag = {:#04x})", m[0])));
  const std::uint64_t len =
      (std::uint64_t{m[1]} << 24) | (std::uint64_t{m[2]} << 16) | (std::uint64_t{m[3]} << 8) | m[4];
  if (total < len + 5)
    return fail(TransportError::grpc(
        fmt::format("grpc: frame body truncated (need {} bytes, have {})", len + 5, total)));
  const auto body = m.subspan(5, static_cast<std::size_t>(len));
  if (body.empty() || body[0] != 0x0A)
    return fail(TransportError::grpc(fmt::format(
        "grpc: expected proto field tag 0x0A at inner[0], got {:#04x}", body.empty() ? 0 : body[0])));
  std::uint64_t n = 0;
  std::size_t i = 1;
  bool complete = false;
  for (int k = 0; k < 10; ++k, ++i) {
    if (i >= body.size()) break;
    const std::uint8_t b = body[i];
    n |= std::uint64_t{static_cast<std::uint8_t>(b & 0x7F)} << (7 * k);
    if (!(b & 0x80)) {
      complete = true;
      ++i;
      break;
    }
  }
  if (!complete) {
    // Ten continuation bytes with more body behind them overflow; a body that
    // ends first is truncated.
    if (i == 11 && i < body.size()) return fail(TransportError::grpc("grpc varint overflow"));
    return fail(TransportError::grpc("grpc varint truncated"));
  }
  const std::uint64_t start = i;
  if (n > UINT64_MAX - start)
    return fail(
        TransportError::grpc(fmt::format("grpc: payload length overflow (start {}, len {})", start, n)));
  if (len < start + n)
    return fail(TransportError::grpc(
        fmt::format("grpc: payload truncated in inner (need {} bytes, have {})", start + n, len)));
  return std::vector<std::uint8_t>(body.begin() + static_cast<std::ptrdiff_t>(start),
                                   body.begin() + static_cast<std::ptrdiff_t>(start + n));
}

namespace {

class GrpcStream final : public koru_common::ProxyStream {
 public:
  GrpcStream(std::shared_ptr<h2::Activity> activity, std::shared_ptr<h2::StreamState> st)
      : activity_(std::move(activity)), st_(std::move(st)) {
    activity_->open_streams.fetch_add(1);
  }
  ~GrpcStream() override {
    // No END_STREAM and no drain: the open stream is reset.
    activity_->session->detach(st_, true);
    activity_->open_streams.fetch_sub(1);
    if (!touched_) activity_->probe_needed = true;
  }

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    h2::Session& s = *activity_->session;
    for (;;) {
      if (msg_pos_ < msg_.size()) {
        const std::size_t n = std::min(buf.size(), msg_.size() - msg_pos_);
        std::copy_n(msg_.begin() + static_cast<std::ptrdiff_t>(msg_pos_), n, buf.begin());
        msg_pos_ += n;
        co_return n;
      }
      if (recv_.size() > 4) {
        const std::uint64_t len = (std::uint64_t{recv_[1]} << 24) | (std::uint64_t{recv_[2]} << 16) |
                                  (std::uint64_t{recv_[3]} << 8) | recv_[4];
        if (len > kMaxInner)
          co_return fail(IoError(IoErrorKind::InvalidData,
                                 fmt::format("grpc: frame inner_len {} exceeds cap {}", len, kMaxInner)));
        if (recv_.size() >= len + 5) {
          auto payload = decode_message(std::span(recv_.data(), static_cast<std::size_t>(len + 5)));
          recv_.erase(recv_.begin(), recv_.begin() + static_cast<std::ptrdiff_t>(len + 5));
          if (!payload) co_return fail(IoError(IoErrorKind::InvalidData, payload.error().message()));
          msg_ = std::move(*payload);
          msg_pos_ = 0;
          continue;  // an empty message is skipped
        }
        recv_.reserve(static_cast<std::size_t>(len + 5));
      }
      if (!head_ok_) {
        if (failed_) co_return fail(IoError(IoErrorKind::BrokenPipe, "h2: response stream already failed"));
        auto h = co_await s.wait_head(st_, std::nullopt, "h2", 0, failed_);
        if (!h) co_return fail(std::move(h.error()));
        head_ok_ = true;
        touched_ = true;
        activity_->touch();
      }
      auto c = co_await s.next_chunk(st_, "h2");
      if (!c) co_return fail(std::move(c.error()));
      if (!*c) co_return std::size_t{0};  // an incomplete message is dropped
      touched_ = true;
      activity_->touch();
      recv_.insert(recv_.end(), (*c)->begin(), (*c)->end());
    }
  }

  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return std::size_t{0};
    const auto frame = encode_message(data);
    auto n = co_await activity_->session->send(st_, frame, frame.size(), "grpc: h2 send stream closed");
    if (!n) co_return fail(std::move(n.error()));
    co_return data.size();
  }

  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }

  // The first call ends the request half (END_STREAM). Each later call would
  // send on a half that has ended: it fails (kind Other) and sends nothing,
  // leaving the response half and the connection as they are.
  asio::awaitable<IoResult<void>> shutdown() override {
    if (ended_) co_return fail(IoError(IoErrorKind::Other, "grpc: request stream already ended"));
    ended_ = true;
    activity_->session->end_stream(st_);
    co_return IoResult<void>{};
  }

 private:
  std::shared_ptr<h2::Activity> activity_;
  std::shared_ptr<h2::StreamState> st_;
  std::vector<std::uint8_t> recv_;
  std::vector<std::uint8_t> msg_;
  std::size_t msg_pos_ = 0;
  bool head_ok_ = false;
  bool failed_ = false;
  bool touched_ = false;
  bool ended_ = false;  // END_STREAM was asked for
};

}  // namespace
}  // namespace grpc

namespace {

Result<h2::Request, TransportError> grpc_request(const std::string& host, const std::string& service) {
  h2::Request req;
  req.authority = host;
  req.path = "/" + service + "/Tun";
  req.headers = {{"content-type", "application/grpc"}, {"te", "trailers"}};
  if (auto e = h2::uri_error(req.authority, req.path))
    return fail(TransportError::config("grpc: invalid request config: " + *e));
  return req;
}

}  // namespace

Result<void, TransportError> GrpcLayer::check() const {
  auto r = grpc_request(host_, service_);
  if (!r) return fail(std::move(r.error()));
  return {};
}

asio::awaitable<StreamResult> GrpcLayer::open_stream(h2::Connection& conn, bool fresh) const {
  auto req = grpc_request(host_, service_);
  if (!req) co_return fail(std::move(req.error()));
  auto st = co_await h2::send_request(conn, *req, fresh, TransportErrorKind::Grpc);
  if (!st) co_return fail(std::move(st.error()));
  co_return ProxyStreamPtr(std::make_unique<grpc::GrpcStream>(conn.activity, std::move(*st)));
}

}  // namespace koru_transport
