#include "http1_head.hpp"

#include <algorithm>

namespace koru_transport::http1_head {

using koru_common::fail;

bool is_token_char(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(c); });
}

bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const Header* Response::find(std::string_view name) const noexcept {
  for (const Header& h : headers)
    if (equals_ignore_case(h.name, name)) return &h;
  return nullptr;
}

std::optional<std::size_t> find_terminator(std::span<const std::uint8_t> bytes, std::size_t from) noexcept {
  static constexpr std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
  if (from >= bytes.size()) return std::nullopt;
  auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), std::begin(kEnd),
                        std::end(kEnd));
  if (it == bytes.end()) return std::nullopt;
  return static_cast<std::size_t>(it - bytes.begin()) + 4;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The next line without its CR LF (or LF); none when no line end is left.
std::optional<std::string_view> next_line(std::string_view& rest) {
  const auto lf = rest.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

koru_common::Result<Response, std::string> parse_response(std::span<const std::uint8_t> head,
                                                          std::size_t max_headers) {
  std::string_view rest(reinterpret_cast<const char*>(head.data()), head.size());
  auto status_line = next_line(rest);
  if (!status_line) return fail(std::string("partial status line"));
  // HTTP/1.x SP 3DIGIT [SP reason]
  std::string_view s = *status_line;
  if (s.size() < 12 || s.substr(0, 7) != "HTTP/1." || (s[7] != '0' && s[7] != '1') || s[8] != ' ')
    return fail(std::string("invalid HTTP version"));
  if (!std::all_of(s.begin() + 9, s.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) ||
      (s.size() > 12 && s[12] != ' '))
    return fail(std::string("invalid status code"));
  Response out;
  out.status = (s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0');
  if (s.size() > 13) out.reason = std::string(s.substr(13));
  for (;;) {
    auto line = next_line(rest);
    if (!line) return fail(std::string("partial header block"));
    if (line->empty()) return out;
    const auto colon = line->find(':');
    if (colon == std::string_view::npos || !is_token(line->substr(0, colon)))
      return fail(std::string("invalid header name"));
    const std::string_view value = trim(line->substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), [](char c) {
          const auto u = static_cast<unsigned char>(c);
          return (u < 0x20 && u != '\t') || u == 0x7F;
        }))
      return fail(std::string("invalid header value"));
    if (out.headers.size() == max_headers) return fail(std::string("too many headers"));
    out.headers.push_back({std::string(line->substr(0, colon)), std::string(value)});
  }
}

}  // namespace koru_transport::http1_head
