#include "providers/download_headers.hpp"

#include <string_view>

#include <koru_common/unicode_text.hpp>

namespace koru_config::download_headers {

namespace {

namespace unicode_text = koru_common::unicode_text;
using unicode_text::iequals_ascii;

}  // namespace

bool has_chunked_transfer_encoding(std::span<const std::pair<std::string, std::string>> headers) {
  for (const auto& [name, value] : headers) {
    if (!iequals_ascii(name, "transfer-encoding") || !unicode_text::is_utf8(value)) continue;
    std::string_view rest = value;
    while (true) {
      const std::size_t comma = rest.find(',');
      if (iequals_ascii(unicode_text::trim(rest.substr(0, comma)), "chunked")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace koru_config::download_headers
