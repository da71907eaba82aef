#include "anytls/frame.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <random>

#include <asio/ip/address.hpp>
#include <fmt/format.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <koru_common/log.hpp>
#include <koru_common/padding_scheme.hpp>
#include <koru_common/thread_rng.hpp>
#include <koru_common/unicode_text.hpp>

namespace koru_proxy::anytls {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;

namespace {
constexpr std::string_view kCodec = "koru_anytls::protocol::codec";
}

Command command_from_byte(std::uint8_t b) noexcept {
  return b <= 10 ? static_cast<Command>(b) : Command::Waste;
}

std::string_view to_string(Command c) noexcept {
  switch (c) {
    case Command::Waste: return "Waste";
    case Command::Syn: return "Syn";
    case Command::Push: return "Push";
    case Command::Fin: return "Fin";
    case Command::Settings: return "Settings";
    case Command::Alert: return "Alert";
    case Command::UpdatePaddingScheme: return "UpdatePaddingScheme";
    case Command::SynAck: return "SynAck";
    case Command::HeartRequest: return "HeartRequest";
    case Command::HeartResponse: return "HeartResponse";
    case Command::ServerSettings: return "ServerSettings";
  }
  return "Waste";
}

std::array<std::uint8_t, kHeaderLen> header(Command c, std::uint32_t id, std::size_t len) noexcept {
  return {static_cast<std::uint8_t>(c),
          static_cast<std::uint8_t>(id >> 24),
          static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len)};
}

koru_common::IoResult<void> encode(const Frame& frame, std::vector<std::uint8_t>& out) {
  if (frame.payload.size() > kMaxPayload)
    return fail(IoError(IoErrorKind::InvalidInput, "AnyTLS frame payload exceeds u16 length"));
  const auto h = header(frame.command, frame.stream_id, frame.payload.size());
  out.reserve(out.size() + kHeaderLen + frame.payload.size());
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return {};
}

void FrameDecoder::reserve(std::size_t n) {
  if (cap_ - end_ >= n) return;
  const std::size_t live = end_ - begin_;
  if (begin_ > 0 && cap_ - live >= n) {
    std::memmove(buf_.get(), buf_.get() + begin_, live);
  } else {
    const std::size_t cap = std::max(live + n, cap_ * 2);
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    if (live > 0) std::memcpy(grown.get(), buf_.get() + begin_, live);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  begin_ = 0;
  end_ = live;
}

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto to = room(bytes.size());
  std::memcpy(to.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

std::span<std::uint8_t> FrameDecoder::room(std::size_t n) {
  if (begin_ == end_) begin_ = end_ = 0;
  reserve(n);
  return {buf_.get() + end_, cap_ - end_};
}

std::optional<Frame> FrameDecoder::next() {
  const std::size_t n = end_ - begin_;
  if (n < kHeaderLen) return std::nullopt;
  const std::uint8_t* p = buf_.get() + begin_;
  const std::uint8_t b = p[0];
  const std::uint32_t id = static_cast<std::uint32_t>(p[1]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
                           static_cast<std::uint32_t>(p[3]) << 8 | p[4];
  const std::size_t len = static_cast<std::size_t>(p[5]) << 8 | p[6];
  const Command cmd = command_from_byte(b);
  if (koru_common::log::enabled(koru_common::log::Level::Trace)) {
    // The header only: payload never reaches the log.
    koru_common::log::trace(kCodec, fmt::format("[FrameCodec] decode: Parsed header cmd={} (byte={}), stream_id={}, "
                                                "data_len={} header=[{}, {}, {}, {}, {}, {}, {}]",
                                                to_string(cmd), b, id, len, p[0], p[1], p[2], p[3], p[4], p[5], p[6]));
  }
  if (n < kHeaderLen + len) {
    // Room for the whole frame, so that the next reads fill it.
    reserve(kHeaderLen + len - n);
    return std::nullopt;
  }
  Frame f;
  f.command = cmd;
  f.stream_id = id;
  f.payload.assign(p + kHeaderLen, p + kHeaderLen + len);
  begin_ += kHeaderLen + len;
  if (begin_ == end_) begin_ = end_ = 0;
  return f;
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + io_.message();
    case Kind::Tls: return "TLS error: " + text_;
    case Kind::Protocol: return "Protocol error: " + text_;
    case Kind::AuthenticationFailed: return "Authentication failed";
    case Kind::StreamNotFound: return fmt::format("Stream not found: {}", id_);
    case Kind::SessionClosed: return "Session closed";
    case Kind::StreamClosed: return "Stream closed";
    case Kind::InvalidFrame: return "Invalid frame: " + text_;
    case Kind::PaddingScheme: return "Padding scheme error: " + text_;
    case Kind::Config: return "Configuration error: " + text_;
  }
  return "Session closed";
}

Error Error::copy_for_waiter() const {
  if (kind_ == Kind::Io || kind_ == Kind::Protocol) return *this;
  return session_closed();
}

IoError Error::to_io() const { return IoError(IoErrorKind::Other, display()); }

std::map<std::string, std::string> parse_settings_text(std::span<const std::uint8_t> bytes) {
  const std::string text = koru_common::unicode_text::utf8_lossy(bytes);
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    if (const auto eq = line.find('='); eq != std::string_view::npos)
      out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

std::string format_settings_text(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  for (const auto& [k, v] : entries) {
    if (!out.empty()) out += '\n';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string md5_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, MD5_DIGEST_LENGTH> d{};
  MD5(bytes.data(), bytes.size(), d.data());
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : d) out += fmt::format("{:02x}", b);
  return out;
}

namespace {

// A key written as an unsigned 32-bit decimal number (one optional "+").
bool packet_key(std::string_view key) {
  std::string_view digits = key;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() && p == digits.data() + digits.size();
}

using koru_common::unicode_text::trim_ascii;

}  // namespace

koru_common::Result<std::shared_ptr<const PaddingFactory>, std::string> PaddingFactory::create(
    std::span<const std::uint8_t> scheme) {
  auto stop = koru_common::padding_scheme::PaddingScheme::parse(scheme);
  if (!stop) return fail(std::move(stop.error()));
  auto f = std::make_shared<PaddingFactory>();
  f->stop_ = *stop;
  for (const auto& [key, value] : parse_settings_text(scheme)) {
    if (!packet_key(key)) continue;
    std::vector<Item> items;
    std::uint64_t total = 0;
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = value.find(',', start);
      std::string_view item = trim_ascii(std::string_view(value).substr(start, comma == std::string::npos
                                                                              ? std::string::npos
                                                                              : comma - start));
      if (item == "c") {
        items.push_back(Item{true, 0, 0});
      } else {
        const auto dash = item.find('-');
        if (dash == std::string_view::npos) return fail(std::string("invalid padding range"));
        auto a = koru_common::padding_scheme::PaddingScheme::parse_size(item.substr(0, dash));
        auto b = koru_common::padding_scheme::PaddingScheme::parse_size(item.substr(dash + 1));
        if (!a) return fail(std::move(a.error()));
        if (!b) return fail(std::move(b.error()));
        const std::uint16_t lo = std::min(*a, *b);
        const std::uint16_t hi = std::max(*a, *b);
        total += hi + 7u;
        if (total > 1048576) return fail(std::string("padding for one packet exceeds 1 MiB"));
        items.push_back(Item{false, lo, hi});
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    f->table_[key] = std::move(items);
  }
  f->raw_.assign(scheme.begin(), scheme.end());
  f->md5_ = md5_hex(scheme);
  return std::shared_ptr<const PaddingFactory>(std::move(f));
}

std::shared_ptr<const PaddingFactory> PaddingFactory::default_factory() {
  static const std::shared_ptr<const PaddingFactory> f = [] {
    auto made = create(std::span(reinterpret_cast<const std::uint8_t*>(kDefaultPaddingScheme.data()),
                                 kDefaultPaddingScheme.size()));
    if (!made) std::abort();  // a constant that parses
    return *made;
  }();
  return f;
}

std::vector<std::int32_t> PaddingFactory::record_sizes(std::uint32_t n) const {
  std::vector<std::int32_t> out;
  const auto it = table_.find(std::to_string(n));
  if (it == table_.end()) return out;
  out.reserve(it->second.size());
  for (const Item& item : it->second) {
    if (item.check) {
      out.push_back(kCheck);
    } else if (item.lo == item.hi) {
      out.push_back(item.lo);
    } else {
      std::uniform_int_distribution<std::int32_t> pick(item.lo, item.hi);
      out.push_back(pick(koru_common::thread_rng()));
    }
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> plan_padded_writes(std::vector<std::uint8_t> data,
                                                          const std::vector<std::int32_t>& sizes) {
  std::vector<std::vector<std::uint8_t>> writes;
  std::size_t pos = 0;
  auto remaining = [&] { return data.size() - pos; };
  for (const std::int32_t s32 : sizes) {
    if (s32 == PaddingFactory::kCheck) {
      if (remaining() == 0) break;
      continue;
    }
    const std::size_t s = static_cast<std::size_t>(s32);
    const std::size_t r = remaining();
    if (r > s) {
      writes.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos),
                          data.begin() + static_cast<std::ptrdiff_t>(pos + s));
      pos += s;
    } else if (r > 0) {
      std::vector<std::uint8_t> w;
      w.reserve(s);
      w.insert(w.end(), data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
      if (s > r + kHeaderLen) {
        const std::size_t fill = s - r - kHeaderLen;
        const auto h = header(Command::Waste, 0, fill);
        w.insert(w.end(), h.begin(), h.end());
        w.resize(w.size() + fill, 0);
      }
      writes.push_back(std::move(w));
      pos = data.size();
    } else {
      std::vector<std::uint8_t> w;
      w.reserve(s + kHeaderLen);
      const auto h = header(Command::Waste, 0, s);
      w.insert(w.end(), h.begin(), h.end());
      w.resize(s + kHeaderLen, 0);
      writes.push_back(std::move(w));
    }
  }
  if (remaining() > 0) {
    if (pos == 0) {
      writes.push_back(std::move(data));
    } else {
      writes.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
    }
  }
  return writes;
}

Result<std::vector<std::uint8_t>> encode_destination(std::string_view host, std::uint16_t port) {
  std::vector<std::uint8_t> out;
  asio::error_code ec;
  bool done = false;
  // Dotted quads only in their strict form: no leading zeros.
  auto strict_v4 = [](std::string_view h) {
    int parts = 0;
    std::size_t i = 0;
    while (i <= h.size()) {
      std::size_t j = h.find('.', i);
      if (j == std::string_view::npos) j = h.size();
      std::string_view part = h.substr(i, j - i);
      if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
      for (char c : part)
        if (c < '0' || c > '9') return false;
      if (std::stoi(std::string(part)) > 255) return false;
      ++parts;
      if (j == h.size()) break;
      i = j + 1;
    }
    return parts == 4;
  };
  if (strict_v4(host)) {
    const auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (!ec) {
      out.push_back(0x01);
      const auto b = v4.to_bytes();
      out.insert(out.end(), b.begin(), b.end());
      done = true;
    }
  }
  if (!done && host.find(':') != std::string_view::npos && host.find('%') == std::string_view::npos &&
      host.front() != '[') {
    const auto v6 = asio::ip::make_address_v6(std::string(host), ec);
    if (!ec) {
      out.push_back(0x04);
      const auto b = v6.to_bytes();
      out.insert(out.end(), b.begin(), b.end());
      done = true;
    }
  }
  if (!done) {
    if (host.size() > 255) return fail(Error::protocol("Domain name too long"));
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  return out;
}

std::array<std::uint8_t, 32> password_digest(std::string_view password) {
  std::array<std::uint8_t, 32> d{};
  SHA256(reinterpret_cast<const std::uint8_t*>(password.data()), password.size(), d.data());
  return d;
}

std::vector<std::uint8_t> auth_message(const std::array<std::uint8_t, 32>& digest, const PaddingFactory& padding) {
  const auto sizes = padding.record_sizes(0);
  const std::uint16_t n = !sizes.empty() && sizes.front() > 0 ? static_cast<std::uint16_t>(sizes.front()) : 0;
  std::vector<std::uint8_t> out(34 + n, 0);
  std::copy(digest.begin(), digest.end(), out.begin());
  out[32] = static_cast<std::uint8_t>(n >> 8);
  out[33] = static_cast<std::uint8_t>(n);
  return out;
}

}  // namespace koru_proxy::anytls
