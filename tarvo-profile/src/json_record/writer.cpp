// The record layouts: indented (two spaces per level, one member per line) and
// compact.
#include <charconv>
#include <cmath>

#include <tarvo_profile/json_value.hpp>

namespace tarvo_profile::json_record {

namespace {

// The UTF-8 sequence at s[i]: its length when it is well formed; else 0, with
// `ill_formed` set to the bytes it spans (the lead and the continuation bytes
// that fit it before one that does not, or the end; at least 1).
std::size_t utf8_length(std::string_view s, std::size_t i, std::size_t& ill_formed) {
  // The cast matters because plain char may be signed, and bytes from 0x80 up would then fail the
  // range checks below.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n = 0;
  // These bounds hold for the second byte alone; later bytes take the full 0x80 to 0xbf. The
  // narrowed cases shut out overlong forms (after 0xe0 and 0xf0), surrogates (after 0xed) and code
  // points above U+10FFFF (after 0xf4).
  unsigned char lo = 0x80, hi = 0xbf;
  ill_formed = 1;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char next = b(i + k);
    if (next < (k == 1 ? lo : 0x80) || next > (k == 1 ? hi : 0xbf)) return 0;
    ++ill_formed;
  }
  return n;
}

// Bytes a JSON string holds as they are: printable ASCII but the quote and
// the backslash.
bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

Writer::Writer(Layout layout, BadUtf8 bad_utf8) : layout_(layout), bad_utf8_(bad_utf8) { out_.reserve(128); }

void Writer::reserve(std::size_t bytes) { out_.reserve(bytes); }

void Writer::newline_indent(std::size_t depth) {
  if (layout_ == Layout::Compact) return;
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Writes what separates a value or key from the one before. A value right after its key gets
// nothing, since key() has already placed the pair, and neither does one at the top level.
// Otherwise a nonzero count_.back() means an earlier member, so a comma goes first.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (count_.back()) out_ += ',';
  count_.back() = 1;
  newline_indent(open_.size());
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}
void Writer::number(std::uint64_t value) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}
void Writer::number(std::int64_t value) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}
void Writer::number(double value) {
  // JSON has no NaN or infinity. The check stands ahead of before_value() because null() calls
  // that itself, and a second call would add a stray separator.
  if (!std::isfinite(value)) {
    null();
    return;
  }
  before_value();
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out_ += text;
  // to_chars gives the shortest text that reads back as the same double, so 3.0 comes out as "3";
  // the suffix keeps it recognisable as a floating number. "1e+30" already is one and stays as it
  // is.
  if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
}

// Kept apart from the double overload so that the shortest text is sought among floats: 0.1f gives
// "0.1", where the same value widened to double would give "0.10000000149011612".
void Writer::number(float value) {
  if (!std::isfinite(value)) {
    null();
    return;
  }
  before_value();
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out_ += text;
  if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
}

void Writer::string(std::string_view value) {
  before_value();
  quote(value);
}

void Writer::quote(std::string_view value) {
  out_ += '"';
  // Runs of bytes kept as they are go in at once (a listing writes
  // thousands of names).
  std::size_t kept = 0;
  // The bytes from kept up to i are accepted but not yet written. For a, newline, b the run "a" is
  // flushed at i = 1, the escape follows, kept becomes 2, and the last append writes "b".
  std::size_t i = 0;
  while (i < value.size()) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (plain(c)) {
      ++i;
      continue;
    }
    std::size_t ill_formed = 0;
    if (c >= 0x80) {
      if (const std::size_t n = utf8_length(value, i, ill_formed)) {
        i += n;
        continue;
      }
    }
    out_.append(value.data() + kept, i - kept);
    if (c >= 0x80) {
      // The first bad sequence alone is recorded and writing goes on; finish() then returns the
      // error in place of the text.
      if (bad_utf8_ == BadUtf8::Refuse && !error_)
        error_ = WriteError{fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", i, c)};
      // One U+FFFD stands for the whole ill-formed span: 0xe2 0x82 'A' gives one replacement and i
      // moves by 2, so the 'A' is read afresh.
      out_ += "\xef\xbf\xbd";
      i += ill_formed;
      kept = i;
      continue;
    }
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out_.append(escaped, sizeof escaped);
      }
    }
    kept = ++i;
  }
  out_.append(value.data() + kept, i - kept);
  out_ += '"';
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  open_ += '{';
  count_ += '\0';
}
void Writer::begin_array() {
  before_value();
  out_ += '[';
  open_ += '[';
  count_ += '\0';
}
void Writer::key(std::string_view key) {
  before_value();
  quote(key);
  out_ += layout_ == Layout::Compact ? ":" : ": ";
  after_key_ = true;
}
void Writer::end_object() { close('}'); }
void Writer::end_array() { close(']'); }
void Writer::close(char bracket) {
  // An empty container closes on the same line, as {} or []. Otherwise the bracket sits one level
  // further out than the members, hence the size less one while the container is still on the
  // stack.
  if (count_.back()) newline_indent(open_.size() - 1);
  out_ += bracket;
  open_.pop_back();
  count_.pop_back();
}

koru_common::Result<std::string, WriteError> Writer::finish() && {
  if (error_) return koru_common::fail(std::move(*error_));
  return std::move(out_);
}

}  // namespace tarvo_profile::json_record
