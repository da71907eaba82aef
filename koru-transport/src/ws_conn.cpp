#include "ws_conn.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/rand.h>

namespace koru_transport::ws {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

namespace {

enum Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

}  // namespace

void WsConn::encode_frame(std::vector<std::uint8_t>& out, std::uint8_t opcode,
                          std::span<const std::uint8_t> payload) {
  const std::size_t n = payload.size();
  out.push_back(static_cast<std::uint8_t>(0x80 | opcode));
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  std::uint8_t mask[4];
  RAND_bytes(mask, sizeof mask);
  out.insert(out.end(), mask, mask + 4);
  const std::size_t at = out.size();
  out.resize(at + n);
  std::uint8_t* dst = out.data() + at;
  for (std::size_t i = 0; i < n; ++i) dst[i] = payload[i] ^ mask[i & 3];
}

IoError WsConn::fatal(std::string text) {
  ended_ = true;
  return IoError(IoErrorKind::Other, "ws: " + std::move(text));
}

asio::awaitable<IoResult<MessageKind>> WsConn::next_message(std::vector<std::uint8_t>& payload) {
  payload.clear();
  bool in_message = false;
  for (;;) {
    if (ended_) co_return MessageKind::End;
    const std::size_t avail = in_end_ - in_pos_;
    const std::uint8_t* p = in_.data() + in_pos_;
    std::size_t need = 2;
    if (avail >= 2) {
      const std::uint8_t len7 = p[1] & 0x7F;
      need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
    }
    if (avail >= need) {
      const std::uint8_t b0 = p[0], b1 = p[1];
      if (b0 & 0x70) co_return fail(fatal("reserved bits set in frame"));
      if (b1 & 0x80) co_return fail(fatal("masked frame from server"));
      std::uint64_t len = 0;
      const std::uint8_t len7 = b1 & 0x7F;
      if (len7 == 126) {
        len = (std::uint64_t{p[2]} << 8) | p[3];
      } else if (len7 == 127) {
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        if (len >> 63) co_return fail(fatal("invalid frame length"));
      } else {
        len = len7;
      }
      const std::uint8_t opcode = b0 & 0x0F;
      const bool fin = (b0 & 0x80) != 0;
      if (opcode >= 8 && (!fin || len > 125)) co_return fail(fatal("invalid control frame"));
      if (len > kMaxFrame)
        co_return fail(fatal("frame of " + std::to_string(len) + " bytes exceeds the limit of 1048576"));
      if (avail >= need + len) {
        const std::uint8_t* body = p + need;
        const auto size = static_cast<std::size_t>(len);
        in_pos_ += need + size;
        switch (opcode) {
          case kText:
            if (in_message) co_return fail(fatal("new data frame inside a fragmented message"));
            co_return fail(IoError(IoErrorKind::InvalidData, "ws: unexpected text frame"));
          case kBinary:
          case kContinuation:
            if (opcode == kBinary && in_message)
              co_return fail(fatal("new data frame inside a fragmented message"));
            if (opcode == kContinuation && !in_message)
              co_return fail(fatal("continuation without a message"));
            if (payload.size() + size > kMaxMessage)
              co_return fail(fatal("message exceeds the limit of 4194304 bytes"));
            payload.insert(payload.end(), body, body + size);
            if (fin) co_return MessageKind::Binary;
            in_message = true;
            break;
          case kPing:
            if (!close_sent_) {
              encode_frame(out_, kPong, std::span(body, size));
              (void)co_await drain();
            }
            break;
          case kPong:
            break;
          case kClose:
            if (!close_sent_) {
              close_sent_ = true;
              encode_frame(out_, kClose, std::span(body, size >= 2 ? 2 : 0));
              (void)co_await drain();
            }
            ended_ = true;
            co_return MessageKind::End;
          default:
            co_return fail(fatal("unknown opcode " + std::to_string(opcode)));
        }
        continue;
      }
    }
    // More bytes are needed: keep the unread tail at the front, then read.
    if (in_pos_ > 0) {
      std::memmove(in_.data(), in_.data() + in_pos_, in_end_ - in_pos_);
      in_end_ -= in_pos_;
      in_pos_ = 0;
    }
    if (in_.size() < in_end_ + kReadChunk) in_.resize(in_end_ + kReadChunk);
    auto n = co_await inner_->read(std::span(in_.data() + in_end_, kReadChunk));
    if (n) in_end_ += *n;
    if (!n) {
      ended_ = true;
      co_return fail(std::move(n.error()));
    }
    if (*n == 0) {
      ended_ = true;
      co_return MessageKind::End;
    }
  }
}

asio::awaitable<IoResult<void>> WsConn::drain() {
  // Frames queued while a write is under way wait for the next round, so the
  // bytes being written never move.
  if (draining_) co_return IoResult<void>{};
  draining_ = true;
  while (!out_.empty()) {
    std::vector<std::uint8_t> sending;
    sending.swap(out_);
    for (std::size_t pos = 0; pos < sending.size();) {
      auto n = co_await inner_->write(std::span(sending.data() + pos, sending.size() - pos));
      if (!n || *n == 0) {
        draining_ = false;
        if (!n) co_return fail(std::move(n.error()));
        co_return fail(IoError(IoErrorKind::ConnectionReset, "Connection reset while sending"));
      }
      pos += *n;
    }
  }
  draining_ = false;
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> WsConn::send_binary(std::span<const std::uint8_t> data) {
  if (close_sent_) co_return fail(IoError(IoErrorKind::Other, "ws: sending after closing is not allowed"));
  if (out_.size() + data.size() + 14 > kWriteCeiling)
    co_return fail(IoError(IoErrorKind::Other, "ws: write buffer is full"));
  encode_frame(out_, kBinary, data);
  co_return co_await drain();
}

asio::awaitable<IoResult<void>> WsConn::flush() {
  auto d = co_await drain();
  if (!d) co_return d;
  co_return co_await inner_->flush();
}

asio::awaitable<IoResult<void>> WsConn::close() {
  if (!close_sent_) {
    close_sent_ = true;
    encode_frame(out_, kClose, {});
  }
  co_return co_await flush();
}

}  // namespace koru_transport::ws
