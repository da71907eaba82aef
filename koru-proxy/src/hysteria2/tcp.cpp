#include "hysteria2/tcp.hpp"

#include <algorithm>
#include <cstring>

#include "hysteria2/varint.hpp"

namespace koru_proxy::hysteria2 {

using koru_common::IoError;
using koru_common::IoErrorKind;

namespace {

// A QUIC varint at `pos`: its value, or none when not all of it is there.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> in, std::size_t& pos) {
  if (pos >= in.size()) return std::nullopt;
  const std::size_t len = std::size_t{1} << (in[pos] >> 6);
  if (in.size() - pos < len) return std::nullopt;
  std::uint64_t v = in[pos] & 0x3F;
  for (std::size_t i = 1; i < len; ++i) v = v << 8 | in[pos + i];
  pos += len;
  return v;
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t c = bytes[i];
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n != 0 && i + n <= bytes.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (bytes[i + k] & 0xC0) == 0x80;
    if (ok) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

koru_common::Result<std::vector<std::uint8_t>, Hysteria2Error> encode_tcp_request(std::string_view address) {
  if (address.empty() || address.size() > kMaxAddress)
    return koru_common::fail(Hysteria2Error::protocol("invalid TCP request address length"));
  std::vector<std::uint8_t> out{0x44, 0x01};
  if (auto w = write_varint(address.size(), out); !w) return koru_common::fail(std::move(w.error()));
  out.insert(out.end(), address.begin(), address.end());
  out.push_back(0x00);
  return out;
}

TcpResponse parse_tcp_response(std::span<const std::uint8_t> bytes) {
  TcpResponse r;
  if (bytes.size() < 2) return r;
  const std::uint8_t status = bytes[0];
  std::size_t pos = 1;
  const auto message_len = read_varint(bytes, pos);
  if (!message_len) return r;
  if (*message_len > kMaxResponseMessage) {
    r.state = TcpResponse::State::Failed;
    r.error = "invalid TCP response message length";
    return r;
  }
  if (bytes.size() - pos < *message_len) return r;
  const auto message = bytes.subspan(pos, static_cast<std::size_t>(*message_len));
  pos += message.size();
  const auto padding_len = read_varint(bytes, pos);
  if (!padding_len) return r;
  if (*padding_len > kMaxResponsePadding) {
    r.state = TcpResponse::State::Failed;
    r.error = "invalid TCP response padding length";
    return r;
  }
  if (bytes.size() - pos < *padding_len) return r;
  pos += static_cast<std::size_t>(*padding_len);
  if (status == 0) {
    r.state = TcpResponse::State::Ok;
    r.consumed = pos;
    return r;
  }
  r.state = TcpResponse::State::Failed;
  r.error =
      status == 1 ? "remote TCP error: " + lossy_utf8(message) : std::string("invalid TCP response status");
  return r;
}

asio::awaitable<koru_common::Result<void, Hysteria2Error>> TcpStream::wait_open(
    std::chrono::steady_clock::time_point deadline) {
  auto [status, value] = co_await open_result_.receive_until(deadline);
  switch (status) {
    case OpenResult::Status::Value:
      if (*value) co_return koru_common::fail(std::move(**value));
      co_return koru_common::Result<void, Hysteria2Error>{};
    case OpenResult::Status::Closed:
      co_return koru_common::fail(Hysteria2Error::closed());
    case OpenResult::Status::TimedOut:
      break;
  }
  co_return koru_common::fail(Hysteria2Error::quic("TCP connect timeout after 10s"));
}

TcpStream::~TcpStream() {
  (void)shared_->reader.close_and_take();
  sender_.wake();
}

void TcpStream::room_made() {
  // Only a driver holding bytes back for this reader waits for the place.
  if (shared_->driver_held.exchange(false)) sender_.wake();
}

std::size_t TcpStream::copy_out(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), chunk_.size() - pos_);
  std::memcpy(buf.data(), chunk_.data() + pos_, n);
  pos_ += n;
  return n;
}

asio::awaitable<koru_common::IoResult<std::size_t>> TcpStream::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    if (pos_ < chunk_.size()) {
      std::size_t n = copy_out(buf);
      // Chunks already queued fill the rest: the caller passes them on in
      // one write.
      bool took = false;
      while (n < buf.size() && !ending_) {
        std::optional<ReaderItem> next = shared_->reader.try_pop();
        if (!next) break;
        took = true;
        if (next->kind != ReaderItem::Kind::Chunk) {
          ending_ = std::move(next);  // for the next read
          break;
        }
        chunk_ = std::move(next->bytes);
        pos_ = 0;
        n += copy_out(buf.subspan(n));
      }
      if (took) room_made();
      co_return n;
    }
    if (read_finished_) co_return std::size_t{0};
    std::optional<ReaderItem> item = std::move(ending_);
    ending_.reset();
    if (!item) {
      // Kept for the wait, as in write.
      const std::shared_ptr<StreamShared> shared = shared_;
      auto pop = shared->reader.pop_or_cancel();
      auto [popped, cancelled] = co_await std::move(pop);
      // A read given up by its caller (a deadline) leaves the stream as it was.
      if (cancelled)
        co_return koru_common::fail(IoError(IoErrorKind::Interrupted, "hysteria2 read cancelled"));
      if (!popped) {
        read_finished_ = true;
        if (auto failed = shared_->failure()) co_return koru_common::fail(std::move(*failed));
        co_return koru_common::fail(IoError(IoErrorKind::ConnectionReset, "hysteria2 driver closed"));
      }
      item = std::move(popped);
      room_made();
    }
    switch (item->kind) {
      case ReaderItem::Kind::Chunk:
        chunk_ = std::move(item->bytes);
        pos_ = 0;
        continue;
      case ReaderItem::Kind::End:
        read_finished_ = true;
        co_return std::size_t{0};
      case ReaderItem::Kind::Error:
        read_finished_ = true;
        co_return koru_common::fail(IoError(
            item->error, item->message.empty() ? std::string("hysteria2 stream error")
                                               : "hysteria2 stream error: " + item->message));
    }
  }
}

asio::awaitable<koru_common::IoResult<std::size_t>> TcpStream::write(std::span<const std::uint8_t> data) {
  if (write_shut_)
    co_return koru_common::fail(IoError(IoErrorKind::BrokenPipe, "hysteria2 stream shut down"));
  if (data.empty()) co_return std::size_t{0};
  const std::size_t n = std::min(data.size(), kStreamPiece);
  // The waits keep what they wait on: a runtime that ends destroys the
  // waiting frames in no set order, this stream perhaps first.
  const std::shared_ptr<StreamShared> shared = shared_;
  const CommandSender sender = sender_;
  auto acquire = shared->credits->acquire(n);
  const bool taken = co_await std::move(acquire);
  if (!taken) {
    if (!shared->credits->closed())
      co_return koru_common::fail(IoError(IoErrorKind::Interrupted, "hysteria2 write cancelled"));
    if (auto failed = shared->failure()) co_return koru_common::fail(std::move(*failed));
    co_return koru_common::fail(IoError(IoErrorKind::BrokenPipe, "hysteria2 stream closed"));
  }
  StreamData command;
  command.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  command.credits = CreditHold(shared->credits, n);
  command.stream_id = id_;
  DriverCommand queued{std::move(command)};
  auto send = sender.send(std::move(queued));
  if (!co_await std::move(send))
    co_return koru_common::fail(IoError(IoErrorKind::BrokenPipe, "hysteria2 connection closed"));
  co_return n;
}

asio::awaitable<koru_common::IoResult<void>> TcpStream::flush() { co_return koru_common::IoResult<void>{}; }

asio::awaitable<koru_common::IoResult<void>> TcpStream::shutdown() {
  if (write_shut_) co_return koru_common::IoResult<void>{};
  // The driver ends the QUIC stream once every write handed to it is in
  // there: a server that reads slowly, or not at all, holds nobody here.
  if (shared_->credits->closed()) {
    if (auto failed = shared_->failure()) co_return koru_common::fail(std::move(*failed));
    co_return koru_common::fail(IoError(IoErrorKind::BrokenPipe, "hysteria2 stream closed"));
  }
  shared_->shutdown.store(true, std::memory_order_release);
  write_shut_ = true;
  sender_.wake();
  co_return koru_common::IoResult<void>{};
}

}  // namespace koru_proxy::hysteria2
