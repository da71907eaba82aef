#pragma once
// The response headers of the download client.

#include <span>
#include <string>
#include <utility>

namespace koru_config::download_headers {

// True when a "transfer-encoding" header (name in any letter case) has a
// UTF-8 value with an element, trimmed, equal to "chunked" in any letter case.
bool has_chunked_transfer_encoding(std::span<const std::pair<std::string, std::string>> headers);

}  // namespace koru_config::download_headers
