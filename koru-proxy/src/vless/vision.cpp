#include "vless/vision.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <openssl/rand.h>

#include <koru_common/log.hpp>
#include <koru_transport/tls/tls_layer.hpp>

namespace koru_proxy::vless {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

namespace {

constexpr std::string_view kTarget = "koru_proxy::vless::vision";
constexpr std::size_t kMaxContent = 16384;

double ms_since(std::chrono::steady_clock::time_point t) {
  const auto d = std::chrono::steady_clock::now() - t;
  return d.count() < 0 ? 0.0 : std::chrono::duration<double, std::milli>(d).count();
}

std::uint32_t random_u32() {
  std::uint32_t v = 0;
  RAND_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

}  // namespace

bool contains_tls_handshake(std::span<const std::uint8_t> c) noexcept {
  if (c.size() < 6) return false;
  for (std::size_t i = 0; i + 5 < c.size(); ++i) {
    if (c[i] == 0x16 && c[i + 1] == 0x03 && c[i + 5] == 0x01) return true;
  }
  return false;
}

bool starts_tls_app_data(std::span<const std::uint8_t> c) noexcept {
  return c.size() >= 3 && c[0] == 0x17 && c[1] == 0x03;
}

void Tls13Detector::feed(std::span<const std::uint8_t> chunk) {
  if (detected || done || budget == 0) return;
  --budget;
  buf.insert(buf.end(), chunk.begin(), chunk.end());
  // Find a ServerHello record start.
  std::size_t start = std::string::npos;
  for (std::size_t i = 0; i + 5 < buf.size(); ++i) {
    if (buf[i] == 0x16 && buf[i + 1] == 0x03 && buf[i + 2] == 0x03 && buf[i + 5] == 0x02) {
      start = i;
      break;
    }
  }
  if (start == std::string::npos) return;
  if (start > 0) buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(start));
  const std::size_t len = 5 + ((std::size_t(buf[3]) << 8) | buf[4]);
  if (buf.size() < len) return;
  done = true;
  const std::span<const std::uint8_t> rec(buf.data(), len);
  if (len < 46) return;
  const std::size_t sid = rec[43];
  const std::size_t cs = 44 + sid;
  if (cs + 2 > len) return;
  const std::uint16_t suite = static_cast<std::uint16_t>((rec[cs] << 8) | rec[cs + 1]);
  if (suite < 0x1301 || suite > 0x1304) return;
  static constexpr std::array<std::uint8_t, 6> kSv = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
  if (std::search(rec.begin(), rec.end(), kSv.begin(), kSv.end()) == rec.end()) return;
  detected = true;
  koru_common::log::debug(kTarget, "XTLS Vision found TLS 1.3, direct enabled");
}

VisionStream::VisionStream(std::unique_ptr<VlessConn> inner, const std::array<std::uint8_t, 16>& uuid,
                           bool raw_capable)
    : inner_(std::move(inner)), uuid_(uuid), started_at_(std::chrono::steady_clock::now()), raw_capable_(raw_capable) {
  header_.reserve(21);
}

asio::awaitable<IoResult<std::size_t>> VisionStream::complete_pending() {
  auto& p = *pending_;
  while (p.written < p.bytes.size()) {
    auto w = co_await inner_->write(std::span<const std::uint8_t>(p.bytes).subspan(p.written));
    if (!w) co_return fail(std::move(w.error()));
    if (*w == 0) co_return fail(IoError(IoErrorKind::WriteZero, "vision: zero write during frame drain"));
    p.written += *w;
  }
  const std::size_t content = p.content;
  const bool last = p.last;
  const VisionCommand command = p.command;
  pending_.reset();
  if (last) {
    padding_active_ = false;
    if (command == VisionCommand::Direct) {
      // Everything framed so far must have left through the outer TLS first.
      if (auto f = co_await inner_->flush(); !f) co_return fail(std::move(f.error()));
      if (!koru_transport::tls::TlsStream::enable_raw_write(inner_->inner())) {
        co_return fail(IoError(IoErrorKind::Unsupported,
                               "vision: DIRECT requested but transport cannot switch to raw passthrough"));
      }
      koru_common::log::debug(kTarget, "XTLS Vision direct write passthrough enabled");
    }
  }
  co_return content;
}

asio::awaitable<IoResult<std::size_t>> VisionStream::write(std::span<const std::uint8_t> data) {
  IoResult<std::size_t> result = std::size_t{0};
  if (pending_ || unreported_ > 0) {
    // A frame left by a call that failed took the caller's next bytes: they
    // are answered to the calls that pass them again, never beyond the
    // bytes a call passes.
    if (pending_) {
      auto done = co_await complete_pending();
      if (!done) co_return fail(std::move(done.error()));
      unreported_ += *done;
    }
    const std::size_t taken = std::min(unreported_, data.size());
    unreported_ -= taken;
    result = taken;
  } else if (data.empty()) {
    co_return std::size_t{0};
  } else if (!padding_active_) {
    result = co_await inner_->write(data);
  } else {
    const auto content = data.first(std::min(data.size(), kMaxContent));
    const bool handshake = contains_tls_handshake(content);
    const bool app_data = starts_tls_app_data(content);
    if (handshake) tls_handshake_seen_ = true;
    const bool padding_tls = tls_handshake_seen_;
    VisionCommand command = VisionCommand::Continue;
    bool last = false;
    if (padding_tls && app_data) {
      last = true;
      if (detector_.detected && raw_capable_) {
        command = VisionCommand::Direct;
      } else {
        command = VisionCommand::End;
        if (detector_.detected) koru_common::log::debug(kTarget, "XTLS Vision: transport cannot write raw, sending END");
      }
    } else if (!padding_tls) {
      command = VisionCommand::End;
      last = true;
    }
    std::size_t padding = 0;
    if (content.size() <= 899) {
      padding = padding_tls ? (random_u32() % 500) + 900 - content.size() : (random_u32() & 0xFF);
    }
    Pending p;
    p.bytes.reserve((uuid_sent_ ? 0 : 16) + 5 + content.size() + padding);
    if (!uuid_sent_) p.bytes.insert(p.bytes.end(), uuid_.begin(), uuid_.end());
    p.bytes.push_back(static_cast<std::uint8_t>(command));
    p.bytes.push_back(static_cast<std::uint8_t>(content.size() >> 8));
    p.bytes.push_back(static_cast<std::uint8_t>(content.size()));
    p.bytes.push_back(static_cast<std::uint8_t>(padding >> 8));
    p.bytes.push_back(static_cast<std::uint8_t>(padding));
    p.bytes.insert(p.bytes.end(), content.begin(), content.end());
    p.bytes.resize(p.bytes.size() + padding, 0);
    koru_common::log::debug(kTarget, "XTLS Vision write padding",
                            {{"command", static_cast<int>(command)},
                             {"content_len", content.size()},
                             {"frame_len", p.bytes.size()},
                             {"padding_tls", padding_tls},
                             {"contains_tls_handshake", handshake},
                             {"starts_tls_app_data", app_data}});
    p.content = content.size();
    p.last = last;
    p.command = command;
    uuid_sent_ = true;
    pending_ = std::move(p);
    result = co_await complete_pending();
  }
  if (result && *result > 0 && !first_write_logged_) {
    first_write_logged_ = true;
    koru_common::log::debug(kTarget, "vision first payload write", {{"first_write_ms", ms_since(started_at_)}});
  }
  co_return result;
}

asio::awaitable<IoResult<void>> VisionStream::flush() {
  if (pending_) {
    auto r = co_await complete_pending();
    if (!r) co_return fail(std::move(r.error()));
    unreported_ += *r;
  }
  co_return co_await inner_->flush();
}

asio::awaitable<IoResult<void>> VisionStream::shutdown() {
  if (pending_) {
    auto r = co_await complete_pending();
    if (!r) co_return fail(std::move(r.error()));
    unreported_ += *r;
  }
  co_return co_await inner_->shutdown();
}

void VisionStream::first_read_event() {
  if (first_read_logged_) return;
  first_read_logged_ = true;
  koru_common::log::debug(kTarget, "vision first server data", {{"first_read_ms", ms_since(started_at_)}});
}

asio::awaitable<IoResult<std::size_t>> VisionStream::read(std::span<std::uint8_t> buf) {
  for (;;) {
    switch (read_state_) {
      case ReadState::Header: {
        const std::size_t need = need_uuid_ ? 21 : 5;
        while (header_.size() < need) {
          std::array<std::uint8_t, 21> scratch{};
          auto n = co_await inner_->read(std::span<std::uint8_t>(scratch.data(), need - header_.size()));
          if (!n) co_return fail(std::move(n.error()));
          if (*n == 0) {
            if (header_.empty() && need_uuid_) {
              koru_common::log::debug(kTarget, "vision: EOF before first padding frame (server closed without data)");
            } else if (!header_.empty()) {
              koru_common::log::debug(kTarget, "vision: EOF mid padding header (treated as clean close)",
                                      {{"partial", header_.size()}, {"need", need}});
            }
            read_state_ = ReadState::Done;
            co_return std::size_t{0};
          }
          header_.insert(header_.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        std::size_t at = 0;
        if (need_uuid_) {
          if (!std::equal(uuid_.begin(), uuid_.end(), header_.begin())) {
            co_return fail(IoError(IoErrorKind::InvalidData, "vision: server responded with unknown UUID"));
          }
          at = 16;
        }
        command_ = header_[at];
        content_left_ = (std::size_t(header_[at + 1]) << 8) | header_[at + 2];
        padding_left_ = (std::size_t(header_[at + 3]) << 8) | header_[at + 4];
        koru_common::log::debug(kTarget, "XTLS Vision read padding",
                                {{"command", static_cast<int>(command_)},
                                 {"content_len", content_left_},
                                 {"padding_len", padding_left_},
                                 {"need_uuid", need_uuid_}});
        read_state_ = ReadState::Content;
        break;
      }
      case ReadState::Content: {
        if (content_left_ == 0) {
          read_state_ = ReadState::Padding;
          break;
        }
        if (buf.empty()) co_return std::size_t{0};
        const std::size_t want = std::min({buf.size(), content_left_, std::size_t{8192}});
        auto n = co_await inner_->read(buf.first(want));
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) {
          koru_common::log::debug(kTarget, "vision: EOF mid padded content (treated as clean close)",
                                  {{"command", static_cast<int>(command_)}, {"remaining_content", content_left_}});
          read_state_ = ReadState::Done;
          co_return std::size_t{0};
        }
        content_left_ -= *n;
        detector_.feed(buf.first(*n));
        first_read_event();
        if (content_left_ == 0) read_state_ = ReadState::Padding;
        co_return *n;
      }
      case ReadState::Padding: {
        while (padding_left_ > 0) {
          std::array<std::uint8_t, 1024> scratch{};
          auto n = co_await inner_->read(std::span<std::uint8_t>(scratch.data(), std::min(padding_left_, scratch.size())));
          if (!n) co_return fail(std::move(n.error()));
          if (*n == 0) {
            koru_common::log::debug(kTarget, "vision: EOF mid padding (treated as clean close)",
                                    {{"command", static_cast<int>(command_)}, {"remaining_padding", padding_left_}});
            read_state_ = ReadState::Done;
            co_return std::size_t{0};
          }
          padding_left_ -= *n;
        }
        switch (command_) {
          case 0:
            header_.clear();
            need_uuid_ = false;
            read_state_ = ReadState::Header;
            break;
          case 1:
            read_state_ = ReadState::Passthrough;
            break;
          case 2:
            if (!koru_transport::tls::TlsStream::enable_raw_read(inner_->inner())) {
              co_return fail(IoError(IoErrorKind::Unsupported,
                                     "vision: server sent DIRECT but this transport cannot switch reads to raw "
                                     "(Vision needs raw TCP with tls or REALITY)"));
            }
            koru_common::log::debug(kTarget, "XTLS Vision direct passthrough enabled");
            read_state_ = ReadState::Passthrough;
            break;
          default:
            co_return fail(IoError(IoErrorKind::InvalidData, fmt::format("vision: unknown padding command {}", command_)));
        }
        break;
      }
      case ReadState::Passthrough: {
        auto n = co_await inner_->read(buf);
        if (n && *n > 0) first_read_event();
        co_return n;
      }
      case ReadState::Done:
        co_return std::size_t{0};
    }
  }
}

}  // namespace koru_proxy::vless
