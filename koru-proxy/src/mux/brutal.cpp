/*
 * Turns bandwidth texts into bytes per second and agrees a send rate with the server over an
 * already opened stream. The exchange is strictly ordered: the 8-byte request goes out and is
 * flushed, then one answer is read, either a rate or a refusal text. The smaller of the local and
 * the server's rate is applied to the captured TCP socket and returned. Nothing is kept between
 * calls.
 */
#include "mux/brutal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <koru_common/tcp_opts.hpp>
#include <koru_common/unicode_text.hpp>

namespace koru_proxy::mux::brutal {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::ProxyError;
using koru_common::Result;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool is_rate_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Clamps to the largest 64-bit value, so a huge rate does not wrap round to a small one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return kMax;
  return out;
}

// Expects digits, optional blanks, an optional upper-case K, M, G or T, then exactly "Bps" (bytes)
// or "bps" (bits). Anything else, a lower-case "k" included, gives 0. "10 MBps" gives 10,000,000
// and "800 bps" gives 100.
std::uint64_t parse_with_unit(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i == 0) return 0;
  std::uint64_t value = 0;
  // from_chars fails here only on overflow, since the range holds nothing but digits.
  if (std::from_chars(text.data(), text.data() + i, value).ec != std::errc{}) value = kMax;
  std::size_t j = i;
  while (j < text.size() && is_rate_space(text[j])) ++j;
  if (j == text.size()) return 0;
  std::uint64_t prefix = 1;
  switch (text[j]) {
    case 'K':
      prefix = 1'000;
      break;
    case 'M':
      prefix = 1'000'000;
      break;
    case 'G':
      prefix = 1'000'000'000;
      break;
    case 'T':
      prefix = 1'000'000'000'000;
      break;
    default:
      prefix = 0;
  }
  if (prefix != 0) {
    ++j;
  } else {
    prefix = 1;
  }
  const std::string_view unit = text.substr(j);
  if (unit == "Bps") return saturating_mul(value, prefix);
  // The multiplication saturates before the division, so an overflowing bit rate ends as kMax / 8,
  // not kMax.
  if (unit == "bps") return saturating_mul(value, prefix) / 8;
  return 0;
}


}  // namespace

std::uint64_t parse_bandwidth(std::string_view text) noexcept {
  if (text.empty()) return 0;
  // A whole signed 64-bit integer is a count of megabits per second.
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit)) {
    std::int64_t number = 0;
    // from_chars takes a minus sign but no plus, so a leading plus is skipped by hand.
    const char* first = text.data() + (text.front() == '+' ? 1 : 0);
    const auto [end, ec] = std::from_chars(first, text.data() + text.size(), number);
    if (ec == std::errc{} && end == text.data() + text.size()) {
      // "100" becomes "100 Mbps", which is 12,500,000 bytes per second. A negative number keeps
      // its sign in the new text, starts with no digit there and so gives 0.
      return parse_with_unit(fmt::format("{} Mbps", number));
    }
  }
  return parse_with_unit(text);
}

std::array<std::uint8_t, 8> encode_request(std::uint64_t down) noexcept {
  std::array<std::uint8_t, 8> out{};
  // The highest byte goes first: 12,500,000 is sent as 00 00 00 00 00 BE BC 20.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(down >> (8 * (7 - i)));
  return out;
}

asio::awaitable<Result<std::uint64_t, ProxyError>> read_answer(koru_common::ProxyStream& stream) {
  std::array<std::uint8_t, 1> ok{};
  if (auto r = co_await koru_common::read_exact(stream, ok, "early eof"); !r) co_return fail(ProxyError::io(r.error()));
  if (ok[0] != 0) {
    std::array<std::uint8_t, 8> rate{};
    if (auto r = co_await koru_common::read_exact(stream, rate, "early eof"); !r) {
      co_return fail(ProxyError::io(r.error()));
    }
    std::uint64_t value = 0;
    for (auto b : rate) value = (value << 8) | b;
    co_return value;
  }
  // Refused: an unsigned LEB128 length, then that many bytes of text.
  std::uint64_t length = 0;
  for (int i = 0;; ++i) {
    std::array<std::uint8_t, 1> b{};
    if (auto r = co_await koru_common::read_exact(stream, b, "early eof"); !r) {
      co_return fail(ProxyError::io(r.error()));
    }
    // The tenth byte lands at bit 63, so only 0 or 1 fits. This also rejects a continuation bit
    // there, which ends the loop after ten bytes at most.
    if (i == 9 && b[0] > 1) {
      co_return fail(ProxyError::io(IoError(IoErrorKind::InvalidData, "mux: brutal vstring length varint overflows u64")));
    }
    // Seven bits per byte, lowest group first: 0x96 0x01 is 22 + (1 << 7) = 150.
    length |= std::uint64_t{b[0] & 0x7fu} << (7 * i);
    if ((b[0] & 0x80) == 0) break;
  }
  // Checked before the buffer is allocated, because the length comes from the peer.
  if (length > kMaxMessage) {
    co_return fail(ProxyError::io(IoError(
        IoErrorKind::InvalidData, fmt::format("mux: brutal vstring length {} exceeds {}", length, kMaxMessage))));
  }
  std::vector<std::uint8_t> text(static_cast<std::size_t>(length));
  if (auto r = co_await koru_common::read_exact(stream, text, "early eof"); !r) co_return fail(ProxyError::io(r.error()));
  const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
  if (!koru_common::unicode_text::is_utf8(view)) {
    co_return fail(ProxyError::io(IoError(IoErrorKind::InvalidData, "mux: brutal vstring is not UTF-8")));
  }
  co_return fail(ProxyError::proxy("remote error: " + std::string(view)));
}

asio::awaitable<Result<std::uint64_t, ProxyError>> exchange(koru_common::ProxyStream& stream, std::uint64_t up,
                                                            std::uint64_t down,
                                                            const koru_common::socket_protect::CarrierCapture& carrier) {
  auto wrap = [](const ProxyError& e) { return ProxyError::proxy("mux: brutal exchange: " + e.message()); };
  const auto request = encode_request(down);
  if (auto w = co_await koru_common::write_all(stream, request); !w) co_return fail(wrap(ProxyError::io(w.error())));
  if (auto f = co_await stream.flush(); !f) co_return fail(wrap(ProxyError::io(f.error())));
  auto answer = co_await read_answer(stream);
  if (!answer) co_return fail(wrap(answer.error()));
  // With up at 12,500,000 and an answer of 10,000,000 the rate is 10,000,000. The result of the
  // socket call below is discarded, so the rate is returned either way.
  const std::uint64_t rate = std::min(up, *answer);
  (void)koru_common::tcp_opts::set_brutal(carrier, rate);
  co_return rate;
}

}  // namespace koru_proxy::mux::brutal
