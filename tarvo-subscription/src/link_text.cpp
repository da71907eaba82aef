// The text helpers of the link readers: percent decoding, form queries,
// ALPN lists and the lenient Base64 of subscription bodies.

#include <algorithm>

#include <fmt/format.h>

#include <koru_common/base64.hpp>
#include <koru_common/decimal.hpp>
#include <koru_common/unicode_text.hpp>

#include "tarvo_subscription/share_link.hpp"

namespace tarvo_subscription {
namespace {

namespace ut = koru_common::unicode_text;

// Turns the raw text of a link into strings, key-value pairs and bytes for the scheme readers.
// Percent decoding works on bytes first and repairs UTF-8 only afterwards, so a character spread
// over several escapes is judged whole; form queries put every key and value through the same two
// steps, with "+" as a space. The query lookups then work on those decoded pairs. Base64 decoding
// stands apart: it drops white space, fills up the padding and tries the standard alphabet before
// the URL-safe one.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; "+" becomes a space when asked. Bytes, not yet UTF-8.
std::string percent_decode_bytes(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Needs two characters after the "%". A cut or malformed escape ("%4" at the end, "%4G") falls
    // through and is copied as written, while "%41" gives 4 * 16 + 1 = 65, "A".
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // An escaped plus ("%2B") was pushed above and never gets here, so it stays a plus even in
    // form mode.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string lossy(std::string bytes) {
  if (ut::is_utf8(bytes)) return bytes;
  return ut::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) { return lossy(percent_decode_bytes(text, false)); }

QueryPairs parse_form_query(std::string_view query) {
  QueryPairs pairs;
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop; a trailing "&" only yields an
  // empty piece, which is skipped.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      // Only the first "=" splits: "k=a=b" gives "k" and "a=b". Without one, substr(0, npos) takes
      // the whole piece as the key.
      const std::size_t eq = piece.find('=');
      const std::string_view key = piece.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      pairs.emplace_back(lossy(percent_decode_bytes(key, true)), lossy(percent_decode_bytes(value, true)));
    }
    start = end + 1;
  }
  return pairs;
}

// The first of several equal keys wins, and the comparison is case-sensitive.
std::optional<std::string> query_param(const QueryPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return std::nullopt;
}

std::optional<std::uint32_t> query_param_u32(const QueryPairs& pairs, std::string_view key,
                                             std::string_view other_key) {
  std::optional<std::string> value = query_param(pairs, key);
  if (!value) value = query_param(pairs, other_key);
  if (!value) return std::nullopt;
  const auto n = koru_common::decimal::parse_unsigned<std::uint32_t>(ut::trim(*value));
  // Zero counts as not given, and so does text that is no number; `other_key` is not tried again
  // in either case.
  if (!n || *n == 0) return std::nullopt;
  return *n;
}

std::vector<std::string> split_alpn(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // Without a further comma the count is larger than what is left, and substr cuts it to the
    // end. Empty text thus gives one empty entry, not an empty list.
    out.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

ParseResult<std::vector<std::uint8_t>> decode_base64_lenient(std::string_view text) {
  std::string compact;
  compact.reserve(text.size() + 3);
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t len = ut::decode_utf8(text, i, cp);
    if (len != 0 && ut::is_white_space(cp)) {
      i += len;
      continue;
    }
    // A byte that is no valid UTF-8 is kept and passed over singly, so the loop moves on and the
    // decoder sees it.
    const std::size_t take = len == 0 ? 1 : len;
    compact.append(text.substr(i, take));
    i += take;
  }
  while (compact.size() % 4 != 0) compact.push_back('=');
  if (auto standard = koru_common::base64::decode_standard(compact)) return std::move(*standard);
  // The URL-safe alphabet under the same rules: its two letters swapped for
  // the standard ones, after refusing the standard ones it does not have.
  const std::size_t foreign = compact.find_first_of("+/");
  // The offset counts in the compacted text, not in the caller's input.
  if (foreign != std::string::npos)
    return koru_common::fail(SubscriptionParseError::parse(fmt::format(
        "invalid base64: invalid byte 0x{:02x} at offset {}", static_cast<unsigned char>(compact[foreign]), foreign)));
  std::replace(compact.begin(), compact.end(), '-', '+');
  std::replace(compact.begin(), compact.end(), '_', '/');
  auto url_safe = koru_common::base64::decode_standard(compact);
  if (!url_safe) return koru_common::fail(SubscriptionParseError::parse("invalid base64: " + url_safe.error()));
  return std::move(*url_safe);
}

}  // namespace tarvo_subscription
