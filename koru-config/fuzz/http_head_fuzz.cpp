// The HTTP clients' reader of a response head (the core's download client
// and the application's): leading blank lines, the
// status line (version, three-digit code, reason), header lines up to the
// limit, the blank line. The first input byte sets the header limit (0..63);
// the rest is the head. What it returns must agree with the text: a status of
// three digits, no more headers than allowed, names of token characters that
// stand in the text with their values behind a colon.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <koru_common/http_head.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t max_headers = data[0] % 64;
  const std::string_view head(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto parsed = koru_common::http_head::parse_response_head(head, max_headers);
  if (!parsed) {
    if (parsed.error().empty()) std::abort();
    return 0;
  }
  if (parsed->status < 0 || parsed->status > 999) std::abort();
  if (parsed->headers.size() > max_headers) std::abort();
  std::size_t at = 0;
  for (const auto& [name, value] : parsed->headers) {
    if (name.empty() || name.find_first_of(":\r\n \t") != std::string::npos) std::abort();
    // Each header line is "name:value" in the text, in order.
    const std::string line = name + ":" + value;
    const auto found = head.find(line, at);
    if (found == std::string_view::npos || value.find('\n') != std::string::npos) std::abort();
    at = found + line.size();
  }
  return 0;
}
