#pragma once
// The head of an HTTP/1.x response (status line and header fields) as the
// WebSocket and HTTP upgrade clients read it, and the header-field checks of
// the requests they write.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/result.hpp>

namespace koru_transport::http1_head {

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  int status = 0;
  std::string reason;
  std::vector<Header> headers;

  // The first header of that name (ASCII case ignored), or nullptr.
  const Header* find(std::string_view name) const noexcept;
};

// Parses a whole head that ends with the blank line (CR LF CR LF, or LF LF);
// at most `max_headers` fields. The error texts describe the fault:
// "invalid status line", "invalid header name", "too many headers", ...
koru_common::Result<Response, std::string> parse_response(std::span<const std::uint8_t> head,
                                                          std::size_t max_headers);

// Position just past the first CR LF CR LF at or after `from`, or none.
std::optional<std::size_t> find_terminator(std::span<const std::uint8_t> bytes, std::size_t from) noexcept;

// An HTTP token character: letters, digits and ! # $ % & ' * + - . ^ _ ` | ~.
bool is_token_char(unsigned char c) noexcept;
bool is_token(std::string_view s) noexcept;
bool equals_ignore_case(std::string_view a, std::string_view b) noexcept;
std::string to_lower(std::string_view s);

}  // namespace koru_transport::http1_head
