#include "koru_transport/simple_obfs.hpp"

#include <algorithm>
#include <chrono>
#include <random>

#include <openssl/rand.h>

#include <fmt/format.h>

#include <koru_common/base64.hpp>
#include <koru_common/thread_rng.hpp>

namespace koru_transport::simple_obfs {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::ProxyStreamPtr;

namespace {

constexpr std::size_t kMaxRecord = 16384;
constexpr std::size_t kMaxHead = 16384;

bool host_value_char(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) != std::string_view::npos;
}

void put16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void append(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

bool valid_name(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x21 && u != 0x7F;
  });
}

// Writes pending[pos..] out; the shared first step of both modes.
asio::awaitable<IoResult<void>> drain(koru_common::ProxyStream& inner, std::vector<std::uint8_t>& pending,
                                      std::size_t& pos) {
  while (pos < pending.size()) {
    auto n = co_await inner.write(std::span(pending.data() + pos, pending.size() - pos));
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return fail(IoError(IoErrorKind::WriteZero, "obfs: write zero"));
    pos += *n;
  }
  pending.clear();
  pos = 0;
  co_return IoResult<void>{};
}

}  // namespace

// GCC 12 at -O2 and above reports writes past the end in the vector's own
// range insert once it is inlined here (a false report: the vector grows
// first), for the two builders below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Warray-bounds"

std::vector<std::uint8_t> build_http_request(std::string_view host, std::uint16_t port,
                                             std::span<const std::uint8_t> payload, unsigned ua_major,
                                             unsigned ua_minor, std::span<const std::uint8_t, 16> key) {
  std::string host_value;
  if (std::all_of(host.begin(), host.end(),
                  [](char c) { return host_value_char(static_cast<unsigned char>(c)); })) {
    host_value = fmt::format("{}", host);
    if (port != 80) host_value = fmt::format("{}:{}", host, port);
  }
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 256);
  append(out, "GET / HTTP/1.1\r\nHost: ");
  append(out, host_value);
  append(out, "\r\nUser-Agent: curl/7." + std::to_string(ua_major) + "." + std::to_string(ua_minor));
  append(out, "\r\nContent-Length: " + std::to_string(payload.size()));
  append(out, "\r\nConnection: Upgrade\r\nSec-Websocket-Key: ");
  // The URL-safe alphabet with padding.
  std::string k = koru_common::base64::encode_url_nopad(key);
  while (k.size() % 4) k += '=';
  append(out, k);
  append(out, "\r\nUpgrade: websocket\r\n\r\n");
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::uint8_t> build_client_hello(std::string_view server, std::span<const std::uint8_t> payload,
                                             std::uint32_t now, std::span<const std::uint8_t, 28> random,
                                             std::span<const std::uint8_t, 32> session_id) {
  static constexpr std::uint16_t kSuites[] = {0xC02C, 0xC030, 0x009F, 0xCCA9, 0xCCA8, 0xCCAA, 0xC02B,
                                              0xC02F, 0x009E, 0xC024, 0xC028, 0x006B, 0xC023, 0xC027,
                                              0x0067, 0xC00A, 0xC014, 0x0039, 0xC009, 0xC013, 0x0033,
                                              0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0x00FF};
  static constexpr std::uint8_t kTail[] = {
      // ec point formats
      0x00, 0x0B, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02,
      // supported groups
      0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,
      // signature algorithms
      0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02, 0x05,
      0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02,
      0x02, 0x03,
      // encrypt-then-MAC, extended master secret
      0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00};
  const std::size_t n = payload.size(), s = server.size();
  std::vector<std::uint8_t> out;
  out.reserve(n + s + 217);
  out.insert(out.end(), {0x16, 0x03, 0x01});
  put16(out, n + s + 212);
  out.push_back(0x01);
  out.push_back(0x00);
  put16(out, n + s + 208);
  out.insert(out.end(), {0x03, 0x03});
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(now >> shift));
  out.insert(out.end(), random.begin(), random.end());
  out.push_back(32);
  out.insert(out.end(), session_id.begin(), session_id.end());
  put16(out, 56);
  for (std::uint16_t suite : kSuites) put16(out, suite);
  out.insert(out.end(), {0x01, 0x00});
  put16(out, n + s + 79);
  // session ticket
  put16(out, 0x0023);
  put16(out, n);
  out.insert(out.end(), payload.begin(), payload.end());
  // server name
  put16(out, 0x0000);
  put16(out, s + 5);
  put16(out, s + 3);
  out.push_back(0);
  put16(out, s);
  append(out, server);
  out.insert(out.end(), std::begin(kTail), std::end(kTail));
  return out;
}

#pragma GCC diagnostic pop

koru_common::Result<std::unique_ptr<HttpObfsStream>, TransportError> validate_host(ProxyStreamPtr inner,
                                                                                   std::string host,
                                                                                   std::uint16_t port) {
  if (!valid_name(host))
    return fail(TransportError::config(
        "simple-obfs: invalid host (empty, over 253 bytes, or contains whitespace/control bytes)"));
  return std::make_unique<HttpObfsStream>(std::move(inner), std::move(host), port);
}

asio::awaitable<IoResult<void>> HttpObfsStream::write_pending() {
  co_return co_await drain(*inner_, pending_, pending_pos_);
}

asio::awaitable<IoResult<std::size_t>> HttpObfsStream::write(std::span<const std::uint8_t> data) {
  if (!pending_.empty()) {
    if (auto d = co_await write_pending(); !d) co_return fail(std::move(d.error()));
    co_return first_len_;
  }
  if (!request_pending_) co_return co_await inner_->write(data);
  request_pending_ = false;
  std::uniform_int_distribution<unsigned> major(0, 53), minor(0, 1);
  std::uint8_t key[16];
  RAND_bytes(key, sizeof key);
  auto& rng = koru_common::thread_rng();
  pending_ = build_http_request(host_, port_, data, major(rng), minor(rng), key);
  pending_pos_ = 0;
  first_len_ = data.size();
  if (auto d = co_await write_pending(); !d) co_return fail(std::move(d.error()));
  co_return first_len_;
}

asio::awaitable<IoResult<void>> HttpObfsStream::flush() {
  if (auto d = co_await write_pending(); !d) co_return d;
  co_return co_await inner_->flush();
}

asio::awaitable<IoResult<void>> HttpObfsStream::shutdown() {
  if (auto d = co_await write_pending(); !d) co_return d;
  co_return co_await inner_->shutdown();
}

asio::awaitable<IoResult<std::size_t>> HttpObfsStream::read(std::span<std::uint8_t> buf) {
  if (leftover_pos_ < leftover_.size()) {
    const std::size_t n = std::min(buf.size(), leftover_.size() - leftover_pos_);
    std::copy_n(leftover_.begin() + static_cast<std::ptrdiff_t>(leftover_pos_), n, buf.begin());
    leftover_pos_ += n;
    if (leftover_pos_ == leftover_.size()) {
      leftover_.clear();
      leftover_pos_ = 0;
    }
    co_return n;
  }
  if (!head_pending_) co_return co_await inner_->read(buf);
  for (;;) {
    const std::size_t at = head_.size();
    head_.resize(at + 1024);
    auto n = co_await inner_->read(std::span(head_.data() + at, 1024));
    head_.resize(at + (n ? *n : 0));
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0)
      co_return fail(IoError(IoErrorKind::UnexpectedEof, "obfs http: peer closed before response headers"));
    if (head_.size() >= 4) {
      static constexpr std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
      auto it = std::search(head_.begin(), head_.end(), std::begin(kEnd), std::end(kEnd));
      if (it != head_.end()) {
        head_pending_ = false;
        const auto body = it + 4;
        if (body == head_.end()) {
          head_.clear();
          head_.shrink_to_fit();
          co_return co_await inner_->read(buf);
        }
        const std::size_t have = static_cast<std::size_t>(head_.end() - body);
        const std::size_t take = std::min(buf.size(), have);
        std::copy_n(body, take, buf.begin());
        leftover_.assign(body + static_cast<std::ptrdiff_t>(take), head_.end());
        leftover_pos_ = 0;
        head_.clear();
        head_.shrink_to_fit();
        co_return take;
      }
    }
    if (head_.size() > kMaxHead)
      co_return fail(IoError(IoErrorKind::InvalidData, "obfs http: response header exceeds limit"));
  }
}

koru_common::Result<std::unique_ptr<TlsObfsStream>, TransportError> TlsObfsStream::create(
    ProxyStreamPtr inner, std::string server) {
  const bool ok =
      !server.empty() && server.size() <= 253 && std::all_of(server.begin(), server.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= 0x21 && u <= 0x7E) || u >= 0x80;
      });
  if (!ok)
    return fail(TransportError::config(
        "tls-obfs: invalid server (empty, over 253 bytes, or contains whitespace/control bytes)"));
  return std::unique_ptr<TlsObfsStream>(new TlsObfsStream(std::move(inner), std::move(server)));
}

asio::awaitable<IoResult<void>> TlsObfsStream::write_pending() {
  co_return co_await drain(*inner_, pending_, pending_pos_);
}

asio::awaitable<IoResult<std::size_t>> TlsObfsStream::write(std::span<const std::uint8_t> data) {
  if (!pending_.empty()) {
    if (auto d = co_await write_pending(); !d) co_return fail(std::move(d.error()));
    co_return reported_;
  }
  if (data.empty()) co_return std::size_t{0};
  const std::size_t n = std::min(data.size(), kMaxRecord);
  if (hello_pending_) {
    hello_pending_ = false;
    std::uint8_t random[28], session_id[32];
    RAND_bytes(random, sizeof random);
    RAND_bytes(session_id, sizeof session_id);
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::uint32_t now = secs < 0 ? 0 : static_cast<std::uint32_t>(secs);
    pending_ = build_client_hello(server_, data.first(n), now, random, session_id);
  } else {
    pending_.clear();
    pending_.reserve(n + 5);
    pending_.insert(pending_.end(), {0x17, 0x03, 0x03});
    put16(pending_, n);
    pending_.insert(pending_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  }
  pending_pos_ = 0;
  reported_ = n;
  if (auto d = co_await write_pending(); !d) co_return fail(std::move(d.error()));
  co_return n;
}

asio::awaitable<IoResult<void>> TlsObfsStream::flush() {
  if (auto d = co_await write_pending(); !d) co_return d;
  co_return co_await inner_->flush();
}

asio::awaitable<IoResult<void>> TlsObfsStream::shutdown() {
  if (auto d = co_await write_pending(); !d) co_return d;
  co_return co_await inner_->shutdown();
}

asio::awaitable<IoResult<std::size_t>> TlsObfsStream::read(std::span<std::uint8_t> buf) {
  for (;;) {
    switch (state_) {
      case ReadState::Skip: {
        std::uint8_t scratch[256];
        while (count_ > 0) {
          auto n = co_await inner_->read(std::span(scratch, std::min<std::size_t>(count_, sizeof scratch)));
          if (!n) co_return fail(std::move(n.error()));
          if (*n == 0) co_return std::size_t{0};
          count_ -= *n;
        }
        state_ = ReadState::Length;
        length_have_ = 0;
        break;
      }
      case ReadState::Length: {
        while (length_have_ < 2) {
          auto n = co_await inner_->read(std::span(length_bytes_ + length_have_, 2 - length_have_));
          if (!n) co_return fail(std::move(n.error()));
          if (*n == 0) co_return std::size_t{0};
          length_have_ += *n;
        }
        state_ = ReadState::Payload;
        count_ = (std::size_t{length_bytes_[0]} << 8) | length_bytes_[1];
        break;
      }
      case ReadState::Payload: {
        if (count_ == 0) {
          state_ = ReadState::Skip;
          count_ = 3;
          break;
        }
        if (buf.empty()) co_return std::size_t{0};
        auto n = co_await inner_->read(buf.first(std::min(count_, buf.size())));
        if (!n) co_return fail(std::move(n.error()));
        count_ -= *n;
        co_return *n;
      }
    }
  }
}

}  // namespace koru_transport::simple_obfs
