/*
 * Reads an envelope in one pass, using views into the text and building no tree of values. scan()
 * drives a Scanner whose position moves forward only, and the first thing outside the narrow shape
 * ends the scan with nullopt, which carries no reason. The single-character steps skip white space
 * first, while the string and number readers start exactly where the last step stopped.
 */
#include "plain_envelope.hpp"

#include <cstring>

namespace tarvo_profile::plain_envelope {

namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  void skip_space() noexcept {
    while (at_ < s_.size() && is_space(s_[at_])) ++at_;
  }
  bool eat(char c) noexcept {
    skip_space();
    if (at_ >= s_.size() || s_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool peek(char c) noexcept {
    skip_space();
    return at_ < s_.size() && s_[at_] == c;
  }
  bool at_end() noexcept {
    skip_space();
    return at_ == s_.size();
  }
  // A plain string after its opening quote was seen.
  std::optional<std::string_view> string() noexcept {
    const std::size_t start = at_;
    // The first quote found ends the string, with no look at escapes. That holds because a body
    // with an escaped quote would end in a backslash here, and is_plain() refuses it.
    const void* q = std::memchr(s_.data() + start, '"', s_.size() - start);
    if (q == nullptr) return std::nullopt;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(q) - s_.data());
    const std::string_view body = s_.substr(start, end - start);
    if (!is_plain(body)) return std::nullopt;
    at_ = end + 1;
    return body;
  }
  // Digits without a leading zero, within 64 bits.
  std::optional<std::uint64_t> unsigned_number() noexcept {
    const std::size_t start = at_;
    std::uint64_t v = 0;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') {
      // Stopping at 19 digits keeps v from overflowing: the largest such number,
      // 9999999999999999999, is still below 2^64.
      if (at_ - start >= 19) return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(s_[at_] - '0');
      ++at_;
    }
    const std::size_t n = at_ - start;
    if (n == 0 || (n > 1 && s_[start] == '0')) return std::nullopt;
    if (at_ < s_.size() && (s_[at_] == '.' || s_[at_] == 'e' || s_[at_] == 'E')) return std::nullopt;
    return v;
  }

 private:
  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace

bool is_plain(std::string_view s) noexcept {
  // Without an early exit the loop runs vectorised: the ciphertext is long.
  unsigned bad = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // The unsigned subtraction tests both ends at once: 0x7e gives 0x5e and passes, 0x7f gives
    // 0x5f and fails, and 0x1f wraps round to a huge value and fails too.
    bad |= static_cast<unsigned>(c - 0x20u > 0x5eu) | static_cast<unsigned>(c == '"') |
           static_cast<unsigned>(c == '\\');
  }
  return bad == 0;
}

std::optional<Envelope> scan(std::string_view text) {
  Scanner in(text);
  if (!in.eat('{')) return std::nullopt;
  std::optional<std::uint64_t> enc;
  std::optional<std::string_view> alg, nonce, ct;
  if (!in.peek('}')) {
    do {
      if (!in.eat('"')) return std::nullopt;
      const auto key = in.string();
      if (!key || !in.eat(':')) return std::nullopt;
      if (in.eat('"')) {
        const auto value = in.string();
        if (!value) return std::nullopt;
        if (*key == "enc") return std::nullopt;  // the wrong type: the general road words it
        if (*key == "alg") alg = value;
        if (*key == "nonce") nonce = value;
        if (*key == "ct") ct = value;
      } else {
        // The failed eat('"') above has already skipped the white space, so the digits must start
        // here; a minus sign, a literal or a nested container gives none.
        const auto value = in.unsigned_number();
        if (!value || *key == "alg" || *key == "nonce" || *key == "ct") return std::nullopt;
        if (*key == "enc") enc = value;
      }
    } while (in.eat(','));
  }
  if (!in.eat('}') || !in.at_end()) return std::nullopt;
  if (!enc || *enc > 0xffffffffu || !alg || !nonce || !ct) return std::nullopt;
  Envelope out;
  out.enc = static_cast<std::uint32_t>(*enc);
  out.alg = std::string(*alg);
  out.nonce = std::string(*nonce);
  out.ct = std::string(*ct);
  return out;
}

}  // namespace tarvo_profile::plain_envelope
