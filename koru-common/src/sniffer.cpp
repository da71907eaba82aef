#include "koru_common/sniffer.hpp"

#include <algorithm>
#include <string_view>

#include "koru_common/net.hpp"
#include "koru_common/unicode_text.hpp"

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

namespace koru_common::sniffer {

namespace {

constexpr std::size_t kMaxSniffHeaders = 32;

bool is_tchar(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trim_ws(std::string_view v) noexcept {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!v.empty() && ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && ws(v.back())) v.remove_suffix(1);
  return v;
}

// One line ending at "\r\n" or "\n"; false when the line is not complete.
bool next_line(std::string_view& rest, std::string_view& line) noexcept {
  const std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return false;
  line = rest.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  rest.remove_prefix(lf + 1);
  return true;
}

bool valid_request_line(std::string_view line) noexcept {
  const std::size_t sp1 = line.find(' ');
  if (sp1 == 0 || sp1 == std::string_view::npos) return false;
  for (char c : line.substr(0, sp1))
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  for (char c : line.substr(sp1 + 1, sp2 - sp1 - 1)) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  const std::string_view version = line.substr(sp2 + 1);
  return version.size() == 8 && version.substr(0, 7) == "HTTP/1." && version[7] >= '0' && version[7] <= '9';
}

std::optional<CompactText> host_of_value(std::string_view value) {
  if (!unicode_text::is_utf8(value)) return std::nullopt;
  value = trim_ws(value);
  std::string_view host;
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = value.substr(1, close - 1);
  } else {
    host = value.substr(0, value.find(':'));
  }
  if (host.empty() || !net::is_valid_host(host)) return std::nullopt;
  return ascii_lowercase_short(host);
}

}  // namespace

std::optional<CompactText> sniff_http_host(std::span<const std::uint8_t> data) {
  std::string_view rest(reinterpret_cast<const char*>(data.data()), data.size());
  std::string_view line;
  if (!next_line(rest, line) || !valid_request_line(line)) return std::nullopt;
  std::optional<CompactText> found;
  std::size_t headers = 0;
  while (next_line(rest, line)) {
    if (line.empty()) break;  // end of the head
    if (++headers > kMaxSniffHeaders) return std::nullopt;
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!is_tchar(static_cast<unsigned char>(c))) return std::nullopt;
    const std::string_view value = line.substr(colon + 1);
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7F) return std::nullopt;
    }
    if (name.size() != 4 || (name[0] | 0x20) != 'h' || (name[1] | 0x20) != 'o' || (name[2] | 0x20) != 's' ||
        (name[3] | 0x20) != 't')
      continue;
    if (found) return std::nullopt;
    found = host_of_value(value);
    if (!found) return std::nullopt;
  }
  return found;
}

bool tls_record_incomplete(std::span<const std::uint8_t> data) noexcept {
  constexpr std::uint8_t kHandshake = 22;
  if (data.empty() || data[0] != kHandshake) return false;
  if (data.size() == 1) return true;
  if (data[1] != 3) return false;
  if (data.size() < 5) return true;
  const std::size_t record = (std::size_t{data[3]} << 8) | data[4];
  return data.size() < 5 + record;
}

}  // namespace koru_common::sniffer
