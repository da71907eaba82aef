#include "koru_common/sniffer.hpp"

#include <algorithm>
#include <string_view>

#include "koru_common/net.hpp"

namespace koru_common::sniffer {

namespace {
std::size_t be16(std::span<const std::uint8_t> d, std::size_t at) noexcept {
  return (static_cast<std::size_t>(d[at]) << 8) | d[at + 1];
}
}  // namespace

std::optional<CompactText> tls_client_hello_sni(std::span<const std::uint8_t> data) {
  // Record header: type 22 (handshake), version (any), length.
  if (data.size() < 5 || data[0] != 22) return std::nullopt;
  const std::size_t record_len = be16(data, 3);
  if (data.size() < record_len + 5 || record_len < 4 || data[5] != 1) return std::nullopt;

  const std::size_t hs_len =
      (static_cast<std::size_t>(data[6]) << 16) | (static_cast<std::size_t>(data[7]) << 8) | data[8];
  if (record_len < hs_len + 4 || hs_len < 35) return std::nullopt;
  // Every offset below is relative to the handshake body and stays below hs_len.
  const std::span<const std::uint8_t> body = data.subspan(9, hs_len);

  const std::size_t session_id_len = body[34];
  if (session_id_len + 36 >= hs_len) return std::nullopt;
  const std::size_t cipher_suites_len = be16(body, 35 + session_id_len);
  const std::size_t comp_at = session_id_len + cipher_suites_len + 37;
  if (comp_at >= hs_len) return std::nullopt;
  const std::size_t comp_len = body[comp_at];
  const std::size_t ext_start = comp_at + comp_len + 3;
  if (hs_len < ext_start) return std::nullopt;
  const std::size_t ext_total = be16(body, comp_at + comp_len + 1);
  const std::size_t ext_end = std::min(ext_start + ext_total, hs_len);

  std::size_t pos = ext_start;
  while (pos + 4 <= ext_end) {
    const std::size_t type = be16(body, pos);
    const std::size_t len = be16(body, pos + 2);
    const std::size_t data_at = pos + 4;
    if (type == 0) {
      if (data_at + len > hs_len) return std::nullopt;
      return parse_server_name_list(body.subspan(data_at, len));
    }
    pos = data_at + len;
  }
  return std::nullopt;
}

std::optional<CompactText> parse_server_name_list(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return std::nullopt;
  const std::size_t list_len = be16(data, 0);
  if (data.size() < list_len + 2) return std::nullopt;
  const std::size_t end = list_len + 2;

  std::size_t pos = 2;
  while (pos + 3 <= end) {
    const std::uint8_t name_type = data[pos];
    const std::size_t name_len = be16(data, pos + 1);
    const std::size_t name_at = pos + 3;
    if (name_type != 0) {
      pos = name_at + name_len;
      continue;
    }
    if (name_at + name_len > end) return std::nullopt;
    const std::string_view name(reinterpret_cast<const char*>(data.data() + name_at), name_len);
    // A valid host is ASCII, so this also refuses every text that is not UTF-8.
    if (!net::is_valid_host(name)) return std::nullopt;
    return ascii_lowercase_short(name);
  }
  return std::nullopt;
}

}  // namespace koru_common::sniffer
