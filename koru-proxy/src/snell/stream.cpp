#include "koru_proxy/snell/stream.hpp"

#include <argon2.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <openssl/rand.h>

#include "shadowsocks/protocol.hpp"

namespace koru_proxy::snell {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

namespace {

constexpr std::size_t kSalt = 16;
constexpr std::size_t kTag = 16;
constexpr std::size_t kMax = 0x3FFF;

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

// Reads until `buf` is full or the stream ends; the bytes read.
asio::awaitable<IoResult<std::size_t>> read_full(koru_common::ProxyStream& s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.read(buf.subspan(got));
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  co_return got;
}

// Padding bytes that pull the frame's one-bit share away from what an
// observer could single out.
void append_padding(std::span<const std::uint8_t> sealed, std::size_t n, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + n);
  std::span<std::uint8_t> pad(out.data() + at, n);
  std::uint64_t ones = 0;
  for (std::size_t i = 0; i + 4 <= sealed.size(); i += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, sealed.data() + i, 4);
    ones += static_cast<std::uint64_t>(std::popcount(word));
  }
  const double bits = 8.0 * static_cast<double>(sealed.size());
  const double zeros = bits - static_cast<double>(ones);
  const double ratio = zeros == 0 ? 0 : static_cast<double>(ones) / zeros;
  auto random_fill = [&] { RAND_bytes(pad.data(), pad.size()); };
  if (zeros == 0 || ratio <= 0.5 || ratio >= 1.6) return random_fill();
  const double u = static_cast<double>(random_u64() >> 11) / 9007199254740992.0;
  const double r = u / 10 + (static_cast<double>(ones) > zeros ? 0.4 : 1.6);
  const double want = r / (1 + r) * (bits + 8.0 * static_cast<double>(n)) - static_cast<double>(ones);
  const double k = want < 0 ? 0 : std::trunc(want);
  if (!std::isfinite(k) || k > 8.0 * static_cast<double>(n)) return random_fill();
  std::vector<std::uint8_t> bitv(8 * n, 0);
  std::fill_n(bitv.begin(), static_cast<std::size_t>(k), 1);
  for (std::size_t i = bitv.size(); i > 1; --i) std::swap(bitv[i - 1], bitv[random_u64() % i]);
  std::fill(pad.begin(), pad.end(), 0);
  for (std::size_t i = 0; i < bitv.size(); ++i) pad[i / 8] |= static_cast<std::uint8_t>(bitv[i] << (i % 8));
}

void interleave(std::span<std::uint8_t> padding, std::span<std::uint8_t> sealed) {
  const std::size_t end = std::min(padding.size(), sealed.size());
  for (std::size_t j = 0; j < end; j += 2) std::swap(padding[j], sealed[j]);
}

}  // namespace

std::vector<std::uint8_t> derive_key(std::string_view psk, std::span<const std::uint8_t> salt, std::size_t size) {
  std::array<std::uint8_t, 32> out{};
  if (argon2id_hash_raw(3, 8, 1, psk.data(), psk.size(), salt.data(), salt.size(), out.data(), out.size()) !=
      ARGON2_OK) {
    std::abort();
  }
  return std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(size, 32)));
}

bool is_zero_chunk(const IoError& error) noexcept {
  return error.kind() == IoErrorKind::UnexpectedEof &&
         (error.message() == "snell v3: zero chunk" || error.message() == "snell: zero chunk");
}

SnellStream::SnellStream(koru_common::ProxyStreamPtr transport, std::string psk, Framing framing, Clock clock,
                         std::optional<std::uint16_t> padding)
    : transport_(std::move(transport)),
      psk_(std::move(psk)),
      framing_(framing),
      clock_(clock ? std::move(clock) : koru_common::time::steady_time_source()),
      salt_(kSalt) {
  tcp_ = transport_->raw_tcp();
  RAND_bytes(salt_.data(), salt_.size());
  sender_ = std::make_unique<shadowsocks::AeadCipher>(shadowsocks::Method::Aes128Gcm, derive_key(psk_, salt_));
  if (framing_ == Framing::V4) padding_ = padding.value_or(static_cast<std::uint16_t>(256 + (random_u64() & 0xFF)));
}

SnellStream::SnellStream(koru_common::ProxyStreamPtr transport, std::string psk, SnellV6Mode mode,
                         std::shared_ptr<const v6_shape::Profile> profile, Clock clock)
    : transport_(std::move(transport)),
      psk_(std::move(psk)),
      framing_(Framing::V6),
      clock_(clock ? std::move(clock) : koru_common::time::steady_time_source()),
      salt_(kSalt),
      v6_mode_(mode),
      profile_(std::move(profile)) {
  tcp_ = transport_->raw_tcp();
  RAND_bytes(salt_.data(), salt_.size());
  if (v6_mode_ == SnellV6Mode::Default && !profile_) std::abort();  // shaped framing is keyed by its profile
  if (v6_mode_ != SnellV6Mode::UnsafeRaw) {
    sender_ = std::make_unique<shadowsocks::AeadCipher>(shadowsocks::Method::Aes128Gcm, derive_key(psk_, salt_));
  }
}

SnellStream::~SnellStream() = default;

IoResult<void> SnellStream::defer_request(std::vector<std::uint8_t> header) {
  if (framing_ != Framing::V6) return fail(IoError(IoErrorKind::Unsupported, "snell: deferred requests are v6-only"));
  deferred_ = std::move(header);
  return {};
}

void SnellStream::seal_v6(std::span<const std::uint8_t> payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::array<std::uint8_t, 7> header{0x04, 0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(n >> 8),
                                     static_cast<std::uint8_t>(n & 0xFF)};
  const std::uint32_t c = send_counter_++;
  if (v6_mode_ == SnellV6Mode::UnsafeRaw) {
    out_.insert(out_.end(), header.begin(), header.end());
    out_.insert(out_.end(), payload.begin(), payload.end());
    return;
  }
  if (v6_mode_ == SnellV6Mode::Unshaped) {
    if (!salt_sent_) {
      out_.insert(out_.end(), salt_.begin(), salt_.end());
      salt_sent_ = true;
    }
    sender_->seal(header, out_);
    if (n > 0) sender_->seal(payload, out_);
    return;
  }
  const auto& p = *profile_;
  const std::uint32_t prefix = v6_shape::prefix_length(p, c);
  const std::uint32_t m = salt_sent_ ? 0 : p.preamble_length;
  const std::uint32_t q = v6_shape::padding_length(p, c, n, m, prefix);
  if (m > 0) {
    std::vector<std::uint8_t> preamble(m);
    v6_shape::fill(p, 0xFFFFFFFFu, preamble);
    for (std::size_t k = 0; k < 16; ++k) preamble[p.salt_positions[k]] = salt_[k] ^ p.salt_masks[k];
    out_.insert(out_.end(), preamble.begin(), preamble.end());
    salt_sent_ = true;
  }
  std::vector<std::uint8_t> prefix_bytes(prefix);
  v6_shape::fill(p, c, prefix_bytes);
  out_.insert(out_.end(), prefix_bytes.begin(), prefix_bytes.end());
  header[3] = static_cast<std::uint8_t>(q >> 8);
  header[4] = static_cast<std::uint8_t>(q & 0xFF);
  sender_->seal(header, out_, prefix_bytes);
  std::vector<std::uint8_t> padding(q);
  v6_shape::fill(p, c, padding);
  const std::size_t pad_at = out_.size();
  out_.insert(out_.end(), padding.begin(), padding.end());
  if (n == 0) return;
  const std::size_t sealed_at = out_.size();
  sender_->seal(payload, out_, padding);
  v6_shape::mix(p, c, std::span(out_).subspan(pad_at, q), std::span(out_).subspan(sealed_at), false);
}

std::uint32_t SnellStream::v6_record_size() {
  if (v6_mode_ != SnellV6Mode::Default) return 65535;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count() + 1;
  return v6_shape::next_record_size(*profile_, record_clock_, now, send_counter_);
}

asio::awaitable<IoResult<void>> SnellStream::send_out() {
  std::size_t done = 0;
  while (done < out_.size()) {
    auto w = co_await transport_->write(std::span<const std::uint8_t>(out_).subspan(done));
    if (!w) co_return fail(std::move(w.error()));
    if (*w == 0) {
      co_return fail(IoError(IoErrorKind::WriteZero,
                             framing_ == Framing::V6 ? "snell v6: transport accepted no bytes" : label() + ": short write"));
    }
    done += *w;
  }
  out_.clear();
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> SnellStream::send_deferred() {
  if (!deferred_) co_return IoResult<void>{};
  out_.clear();
  (void)v6_record_size();
  seal_v6(*deferred_);
  deferred_.reset();
  co_return co_await send_out();
}

asio::awaitable<IoResult<void>> SnellStream::flush() {
  if (auto d = co_await send_deferred(); !d) co_return d;
  co_return co_await transport_->flush();
}

void SnellStream::seal_v3(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  if (!salt_sent_) {
    out.insert(out.end(), salt_.begin(), salt_.end());
    salt_sent_ = true;
  }
  const std::array<std::uint8_t, 2> len{static_cast<std::uint8_t>(data.size() >> 8),
                                        static_cast<std::uint8_t>(data.size() & 0xFF)};
  sender_->seal(len, out);
  if (!data.empty()) sender_->seal(data, out);
}

void SnellStream::seal_v4(std::span<const std::uint8_t> data, std::uint16_t padding, std::vector<std::uint8_t>& out) {
  if (!salt_sent_) {
    out.insert(out.end(), salt_.begin(), salt_.end());
    salt_sent_ = true;
  }
  const std::array<std::uint8_t, 7> header{0x04,
                                           0x00,
                                           0x00,
                                           static_cast<std::uint8_t>(padding >> 8),
                                           static_cast<std::uint8_t>(padding & 0xFF),
                                           static_cast<std::uint8_t>(data.size() >> 8),
                                           static_cast<std::uint8_t>(data.size() & 0xFF)};
  sender_->seal(header, out);
  if (data.empty()) return;
  std::vector<std::uint8_t> sealed;
  sealed.reserve(data.size() + kTag);
  sender_->seal(data, sealed);
  const std::size_t pad_at = out.size();
  append_padding(sealed, padding, out);
  interleave(std::span(out).subspan(pad_at, padding), sealed);
  out.insert(out.end(), sealed.begin(), sealed.end());
}

std::size_t SnellStream::chunk_limit() {
  const auto now = clock_->now();
  std::size_t limit = 0;
  if (!last_write_) {
    limit = 1405 - std::min<std::size_t>(padding_, 1405);
  } else if (now - *last_write_ > std::chrono::seconds(30)) {
    limit = 1421;
  } else {
    limit = next_limit_;
  }
  next_limit_ = static_cast<std::uint16_t>(std::min<std::size_t>(limit + 1421, kMax));
  last_write_ = now;
  if (limit == 0 || limit > kMax) limit = kMax;
  return limit;
}

asio::awaitable<IoResult<std::size_t>> SnellStream::write(std::span<const std::uint8_t> data) {
  out_.clear();
  std::size_t n = 0;
  if (framing_ == Framing::V6) {
    n = std::min<std::size_t>(data.size(), 16384);
    std::size_t pos = 0;
    if (deferred_) {
      const std::size_t size = v6_record_size();
      const std::size_t h = deferred_->size();
      const std::size_t take = std::min({size > h ? size - h : 0, 65535 - h, n});
      std::vector<std::uint8_t> first = std::move(*deferred_);
      deferred_.reset();
      first.insert(first.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      seal_v6(first);
      pos = take;
    }
    while (pos < n) {
      const std::size_t take = std::min<std::size_t>(v6_record_size(), n - pos);
      seal_v6(data.subspan(pos, take));
      pos += take;
    }
    if (data.empty()) {
      (void)v6_record_size();
      seal_v6({});
    }
    if (auto w = co_await send_out(); !w) co_return fail(std::move(w.error()));
    co_return n;
  }
  if (framing_ == Framing::V3) {
    n = std::min(data.size(), kMax);
    seal_v3(data.first(n), out_);
  } else if (data.empty()) {
    seal_v4({}, 0, out_);
  } else {
    n = std::min(data.size(), chunk_limit());
    seal_v4(data.first(n), salt_sent_ ? 0 : padding_, out_);
  }
  std::size_t done = 0;
  while (done < out_.size()) {
    auto w = co_await transport_->write(std::span<const std::uint8_t>(out_).subspan(done));
    if (!w) co_return fail(std::move(w.error()));
    if (*w == 0) co_return fail(IoError(IoErrorKind::WriteZero, label() + ": short write"));
    done += *w;
  }
  co_return n;
}

asio::awaitable<IoResult<bool>> SnellStream::next_record_v6() {
  const bool keyed = v6_mode_ != SnellV6Mode::UnsafeRaw;
  auto inside = [] { return IoError(IoErrorKind::UnexpectedEof, "snell v6: EOF inside a record"); };
  if (!first_record_read_ && keyed) {
    const std::size_t m = v6_mode_ == SnellV6Mode::Default ? profile_->preamble_length : kSalt;
    std::vector<std::uint8_t> first(m);
    auto n = co_await read_full(*transport_, first);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) {
      co_return fail(IoError(IoErrorKind::UnexpectedEof,
                             "snell v6: server closed before its first record (psk or mode mismatch?)"));
    }
    if (*n < m) co_return fail(inside());
    std::vector<std::uint8_t> salt(kSalt);
    for (std::size_t k = 0; k < kSalt; ++k) {
      salt[k] = v6_mode_ == SnellV6Mode::Default ? first[profile_->salt_positions[k]] ^ profile_->salt_masks[k]
                                                 : first[k];
    }
    receiver_ = std::make_unique<shadowsocks::AeadCipher>(shadowsocks::Method::Aes128Gcm, derive_key(psk_, salt));
  }
  first_record_read_ = true;
  const bool shaped = v6_mode_ == SnellV6Mode::Default;
  const std::size_t prefix = shaped ? v6_shape::prefix_length(*profile_, recv_counter_) : 0;
  const std::size_t head_size = prefix + 7 + (keyed ? kTag : 0);
  body_.resize(head_size);
  auto n = co_await read_full(*transport_, body_);
  if (!n) co_return fail(std::move(n.error()));
  if (*n == 0) co_return false;
  if (*n < head_size) co_return fail(inside());
  std::array<std::uint8_t, 7> head{};
  const auto prefix_bytes = std::span<const std::uint8_t>(body_).first(prefix);
  if (keyed) {
    if (!receiver_->open(std::span<const std::uint8_t>(body_).subspan(prefix), head.data(), prefix_bytes)) {
      co_return fail(IoError(IoErrorKind::InvalidData, "snell v6: decrypt failed (psk or mode mismatch?)"));
    }
  } else {
    std::copy_n(body_.begin(), 7, head.begin());
  }
  if (head[0] != 0x04) {
    co_return fail(IoError(IoErrorKind::InvalidData, "snell v6: bad record version " + std::to_string(head[0])));
  }
  const std::size_t padding = (std::size_t{head[3]} << 8) | head[4];
  const std::size_t length = (std::size_t{head[5]} << 8) | head[6];
  if (!shaped) {
    if (head[1] != 0 || head[2] != 0) {
      co_return fail(IoError(IoErrorKind::InvalidData, "snell v6: reserved header bytes are non-zero"));
    }
    if (padding != 0) {
      co_return fail(IoError(IoErrorKind::InvalidData, "snell v6: unexpected padding in non-default record"));
    }
  }
  const std::uint32_t c = recv_counter_++;
  body_.resize(padding + (length > 0 ? length + (keyed ? kTag : 0) : 0));
  n = co_await read_full(*transport_, body_);
  if (!n) co_return fail(std::move(n.error()));
  if (*n < body_.size()) co_return fail(inside());
  if (length == 0) co_return fail(IoError(IoErrorKind::UnexpectedEof, "snell: zero chunk"));
  const auto pad = std::span(body_).first(padding);
  const auto sealed = std::span(body_).subspan(padding);
  plain_pos_ = 0;
  plain_.resize(length);
  if (!keyed) {
    std::copy(sealed.begin(), sealed.end(), plain_.begin());
    co_return true;
  }
  if (shaped) v6_shape::mix(*profile_, c, pad, sealed, true);
  if (!receiver_->open(sealed, plain_.data(), pad)) {
    co_return fail(IoError(IoErrorKind::InvalidData, "snell v6: decrypt failed (psk or mode mismatch?)"));
  }
  co_return true;
}

asio::awaitable<IoResult<bool>> SnellStream::next_record() {
  if (framing_ == Framing::V6) co_return co_await next_record_v6();
  const std::string l = label();
  if (!receiver_) {
    std::vector<std::uint8_t> salt(kSalt);
    auto n = co_await read_full(*transport_, salt);
    if (!n) co_return fail(std::move(n.error()));
    if (*n < kSalt) co_return fail(IoError(IoErrorKind::UnexpectedEof, l + " EOF before salt"));
    receiver_ = std::make_unique<shadowsocks::AeadCipher>(shadowsocks::Method::Aes128Gcm, derive_key(psk_, salt));
  }
  const std::size_t head_size = framing_ == Framing::V3 ? 2 + kTag : 7 + kTag;
  std::array<std::uint8_t, 7 + kTag> head{};
  auto n = co_await read_full(*transport_, std::span(head).first(head_size));
  if (!n) co_return fail(std::move(n.error()));
  if (*n == 0) co_return false;
  if (*n < head_size) co_return fail(IoError(IoErrorKind::UnexpectedEof, l + " EOF mid-header"));
  std::array<std::uint8_t, 7> plain_head{};
  if (!receiver_->open(std::span(head).first(head_size), plain_head.data()))
    co_return fail(IoError(IoErrorKind::InvalidData, l + " decrypt failed"));
  std::size_t length = 0;
  std::size_t padding = 0;
  if (framing_ == Framing::V3) {
    length = (std::size_t{plain_head[0] & 0x3Fu} << 8) | plain_head[1];
    if (length == 0) co_return fail(IoError(IoErrorKind::UnexpectedEof, "snell v3: zero chunk"));
  } else {
    if (plain_head[0] != 0x04) co_return fail(IoError(IoErrorKind::InvalidData, "snell v4 invalid frame header"));
    padding = (std::size_t{plain_head[3]} << 8) | plain_head[4];
    length = (std::size_t{plain_head[5]} << 8) | plain_head[6];
    if (length == 0) {
      if (padding != 0) co_return fail(IoError(IoErrorKind::InvalidData, "snell v4 zero chunk with padding"));
      co_return fail(IoError(IoErrorKind::UnexpectedEof, "snell: zero chunk"));
    }
    if (length > kMax || padding > kMax) co_return fail(IoError(IoErrorKind::InvalidData, "snell v4 frame too large"));
  }
  body_.resize(padding + length + kTag);
  n = co_await read_full(*transport_, body_);
  if (!n) co_return fail(std::move(n.error()));
  if (*n < body_.size()) {
    co_return fail(IoError(IoErrorKind::UnexpectedEof, framing_ == Framing::V3 ? "snell v3 EOF mid-payload"
                                                                                : "snell v4 EOF mid-body"));
  }
  std::span<std::uint8_t> sealed = std::span(body_).subspan(padding);
  interleave(std::span(body_).first(padding), sealed);
  plain_.resize(length);
  plain_pos_ = 0;
  if (!receiver_->open(sealed, plain_.data())) co_return fail(IoError(IoErrorKind::InvalidData, l + " decrypt failed"));
  co_return true;
}

asio::awaitable<IoResult<std::size_t>> SnellStream::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (deferred_) {
    if (auto f = co_await flush(); !f) co_return fail(std::move(f.error()));
  }
  while (plain_pos_ >= plain_.size()) {
    auto more = co_await next_record();
    if (!more) co_return fail(std::move(more.error()));
    if (!*more) co_return std::size_t{0};
  }
  const std::size_t n = std::min(buf.size(), plain_.size() - plain_pos_);
  std::copy_n(plain_.begin() + static_cast<std::ptrdiff_t>(plain_pos_), n, buf.begin());
  plain_pos_ += n;
  co_return n;
}

asio::awaitable<IoResult<void>> SnellStream::write_record(std::span<const std::uint8_t> data) {
  const std::size_t limit = framing_ == Framing::V6 ? 65535 : kMax;
  if (data.size() > limit) co_return fail(IoError(IoErrorKind::InvalidInput, "snell: packet frame too large"));
  if (framing_ == Framing::V6) {
    if (auto d = co_await send_deferred(); !d) co_return d;
    out_.clear();
    (void)v6_record_size();
    seal_v6(data);
    if (auto w = co_await send_out(); !w) co_return w;
    co_return co_await transport_->flush();
  }
  out_.clear();
  if (framing_ == Framing::V3) {
    seal_v3(data, out_);
  } else {
    seal_v4(data, !salt_sent_ && !data.empty() ? padding_ : 0, out_);
  }
  auto w = co_await koru_common::write_all(*transport_, out_);
  if (!w) {
    if (w.error().kind() == IoErrorKind::WriteZero) co_return fail(IoError(IoErrorKind::WriteZero, label() + ": short write"));
    co_return fail(std::move(w.error()));
  }
  co_return co_await transport_->flush();
}

asio::awaitable<IoResult<std::vector<std::uint8_t>>> SnellStream::read_record() {
  if (plain_pos_ >= plain_.size()) {
    auto more = co_await next_record();
    if (!more) co_return fail(std::move(more.error()));
    if (!*more) co_return std::vector<std::uint8_t>{};
  }
  std::vector<std::uint8_t> out(plain_.begin() + static_cast<std::ptrdiff_t>(plain_pos_), plain_.end());
  plain_pos_ = plain_.size();
  co_return out;
}

}  // namespace koru_proxy::snell
