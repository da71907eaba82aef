// DNS over HTTPS on HTTP/1.1: one POST with the query as body, and a small
// response reader that takes only what a DNS answer needs. Everything read
// in one exchange stays in one buffer that never reaches 81920 bytes.

#include <fmt/format.h>

#include "client/encrypted.hpp"

namespace koru_dns::client {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using message::Message;

namespace {

constexpr std::size_t kReadPiece = 4096;

DnsClientError bad(const char* text) { return DnsClientError::invalid_response(text); }
DnsClientError eof(const char* text) { return DnsClientError::io(IoError(IoErrorKind::UnexpectedEof, text)); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Digits (decimal or hexadecimal) with an optional leading "+"; none for an
// empty text, a sign alone, "-", another character, or a value over `max`.
std::optional<std::uint64_t> parse_number(std::string_view s, unsigned base, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (v > (max - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

// The response buffer of one exchange and its read position.
class ResponseReader {
 public:
  explicit ResponseReader(koru_common::ProxyStream& stream) : stream_(stream) { buf_.reserve(1024); }

  // Reads once (at most 4096 bytes); false at the end of the stream.
  asio::awaitable<ClientResult<bool>> read_more() {
    const std::size_t old = buf_.size();
    buf_.resize(old + kReadPiece);
    auto n = co_await stream_.read(std::span<std::uint8_t>(buf_.data() + old, kReadPiece));
    if (!n) {
      buf_.resize(old);
      co_return fail(DnsClientError::io(std::move(n.error())));
    }
    buf_.resize(old + *n);
    if (buf_.size() >= kDohResponseLimit) co_return fail(bad("doh: response exceeds maximum size"));
    co_return *n > 0;
  }

  // The offset of the next `delim` at or after the read position, reading
  // more while it is absent. Each search resumes where the last one stopped,
  // less the delimiter's length minus one.
  asio::awaitable<ClientResult<std::size_t>> read_until(std::string_view delim, const char* eof_text) {
    std::size_t from = pos_;
    while (true) {
      const std::string_view have(reinterpret_cast<const char*>(buf_.data()), buf_.size());
      const std::size_t at = have.find(delim, from);
      if (at != std::string_view::npos) co_return at;
      if (buf_.size() >= pos_ + delim.size()) from = std::max(from, buf_.size() - (delim.size() - 1));
      auto more = co_await read_more();
      if (!more) co_return fail(std::move(more.error()));
      if (!*more) co_return fail(eof(eof_text));
    }
  }

  // Reads until `n` bytes follow the read position.
  asio::awaitable<ClientResult<void>> fill_to(std::size_t n, const char* eof_text) {
    while (buf_.size() - pos_ < n) {
      auto more = co_await read_more();
      if (!more) co_return fail(std::move(more.error()));
      if (!*more) co_return fail(eof(eof_text));
    }
    co_return ClientResult<void>{};
  }

  std::string_view text(std::size_t from, std::size_t to) const {
    return {reinterpret_cast<const char*>(buf_.data()) + from, to - from};
  }
  std::span<const std::uint8_t> bytes(std::size_t from, std::size_t len) const { return {buf_.data() + from, len}; }
  std::size_t pos() const { return pos_; }
  std::size_t size() const { return buf_.size(); }
  void consume_to(std::size_t p) { pos_ = p; }

 private:
  koru_common::ProxyStream& stream_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

struct Head {
  bool version_1_1 = false;
  bool close = false;
  enum class Coding : std::uint8_t { None, Chunked, Other } coding = Coding::None;
  std::optional<std::uint64_t> content_length;
};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The head text (without its delimiter): its status, or an error.
ClientResult<std::uint16_t> parse_head(std::string_view head, Head& out) {
  if (!valid_utf8(head)) return fail(bad("doh: bad headers"));
  std::vector<std::string_view> lines = split(head, '\n');
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (head.empty()) return fail(bad("doh: empty response"));
  const auto status_words = words(lines.front());
  std::uint16_t status = 0;
  if (status_words.size() >= 2) {
    if (auto v = parse_number(status_words[1], 10, 65535)) status = static_cast<std::uint16_t>(*v);
  }
  if (status >= 100 && status <= 199 && status != 101) return status;
  if (status != 200) return fail(bad("doh: non-200 status"));
  out.version_1_1 = iequals(status_words[0], "HTTP/1.1");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "connection")) {
      if (out.close) continue;
      for (std::string_view token : split(value, ','))
        if (iequals(trim(token), "close")) out.close = true;
    } else if (iequals(name, "transfer-encoding")) {
      const auto tokens = split(value, ',');
      out.coding = iequals(trim(tokens.back()), "chunked") ? Head::Coding::Chunked : Head::Coding::Other;
    } else if (iequals(name, "content-encoding")) {
      if (!iequals(value, "identity")) return fail(bad("doh: unsupported content-encoding"));
    } else if (iequals(name, "content-length")) {
      auto v = parse_number(value, 10, std::numeric_limits<std::uint64_t>::max());
      if (!v) return fail(bad("doh: bad content-length"));
      out.content_length = *v;
    }
  }
  return status;
}

asio::awaitable<ClientResult<message::Bytes>> read_chunked(ResponseReader& r) {
  message::Bytes body;
  while (true) {
    auto line_end = co_await r.read_until("\r\n", "doh: EOF inside chunked body");
    if (!line_end) co_return fail(std::move(line_end.error()));
    const std::string_view line = r.text(r.pos(), *line_end);
    if (!valid_utf8(line)) co_return fail(bad("doh: bad chunk size"));
    auto size = parse_number(trim(line.substr(0, line.find(';'))), 16, std::numeric_limits<std::uint64_t>::max());
    if (!size) co_return fail(bad("doh: bad chunk size"));
    if (*size >= kDohResponseLimit) co_return fail(bad("doh: response exceeds maximum size"));
    r.consume_to(*line_end + 2);
    if (*size == 0) {
      while (true) {
        auto end = co_await r.read_until("\r\n", "doh: EOF inside chunked trailer");
        if (!end) co_return fail(std::move(end.error()));
        const bool empty = *end == r.pos();
        r.consume_to(*end + 2);
        if (empty) co_return body;
      }
    }
    if (body.size() + *size >= kDohResponseLimit) co_return fail(bad("doh: response exceeds maximum size"));
    if (auto f = co_await r.fill_to(*size + 2, "doh: EOF inside chunked body"); !f)
      co_return fail(std::move(f.error()));
    const auto data = r.bytes(r.pos(), *size);
    if (r.text(r.pos() + *size, r.pos() + *size + 2) != "\r\n") co_return fail(bad("doh: bad chunk terminator"));
    body.insert(body.end(), data.begin(), data.end());
    r.consume_to(r.pos() + *size + 2);
  }
}

}  // namespace

std::string doh_host(std::string_view server_name) {
  asio::error_code ec;
  (void)asio::ip::make_address_v6(std::string(server_name), ec);
  if (!ec) return fmt::format("[{}]", server_name);
  return std::string(server_name);
}

std::string doh_http1_request_head(std::string_view host, std::string_view path, std::size_t body_len) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: koru\r\nAccept: application/dns-message\r\n"
      "Accept-Encoding: identity\r\nContent-Type: application/dns-message\r\nContent-Length: {}\r\n\r\n",
      path, host, body_len);
}

asio::awaitable<ClientResult<TlsAnswer>> doh_http1_exchange(std::string_view host, std::string_view path,
                                                            koru_common::ProxyStream& stream,
                                                            std::span<const std::uint8_t> query_bytes,
                                                            const Message& query) {
  const std::string head_text = doh_http1_request_head(host, path, query_bytes.size());
  message::Bytes request(head_text.begin(), head_text.end());
  request.insert(request.end(), query_bytes.begin(), query_bytes.end());
  if (auto w = co_await koru_common::write_all(stream, request); !w)
    co_return fail(DnsClientError::io(std::move(w.error())));
  if (auto f = co_await stream.flush(); !f) co_return fail(DnsClientError::io(std::move(f.error())));

  ResponseReader r(stream);
  Head head;
  while (true) {
    auto end = co_await r.read_until("\r\n\r\n", "doh: EOF inside response headers");
    if (!end) co_return fail(std::move(end.error()));
    head = Head{};
    auto status = parse_head(r.text(r.pos(), *end), head);
    if (!status) co_return fail(std::move(status.error()));
    r.consume_to(*end + 4);
    if (*status == 200) break;  // otherwise an interim response
  }
  bool reusable = head.version_1_1 && !head.close;

  message::Bytes body;
  if (head.coding == Head::Coding::Chunked) {
    auto chunked = co_await read_chunked(r);
    if (!chunked) co_return fail(std::move(chunked.error()));
    body = std::move(*chunked);
  } else if (head.coding == Head::Coding::None && head.content_length) {
    const std::uint64_t n = *head.content_length;
    if (n >= kDohResponseLimit) co_return fail(bad("doh: response exceeds maximum size"));
    if (auto f = co_await r.fill_to(n, "doh: EOF inside content-length body"); !f)
      co_return fail(std::move(f.error()));
    const auto data = r.bytes(r.pos(), n);
    body.assign(data.begin(), data.end());
  } else {
    while (true) {
      auto more = co_await r.read_more();
      if (!more) co_return fail(std::move(more.error()));
      if (!*more) break;
    }
    const auto data = r.bytes(r.pos(), r.size() - r.pos());
    body.assign(data.begin(), data.end());
    reusable = false;
  }
  auto checked = check_response(body, query);
  if (!checked) co_return fail(std::move(checked.error()));
  co_return TlsAnswer{std::move(*checked), reusable};
}

}  // namespace koru_dns::client
