// HTTP/1 request heads: grammar, framing, target helpers, credentials and the
// body boundary; response heads and chunk sizes for the clients.
#include "koru_common/http_head.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "koru_common/base64.hpp"
#include "koru_common/net.hpp"
#include "koru_common/unicode_text.hpp"

namespace koru_common::http_head {

namespace {

constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool all_tchars(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(std::uint8_t(c)); });
}

// Calls f(element) for every comma-separated element with blanks trimmed.
template <class F>
bool for_each_element(std::string_view value, F&& f) {
  for (;;) {
    const std::size_t comma = value.find(',');
    if (!f(trim_blanks(value.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// LF only after CR, CR only before LF (the last byte excepted).
bool line_endings_ok(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] != '\n') return false;
  }
  return true;
}

IoError invalid(std::string_view text) { return IoError(IoErrorKind::InvalidData, std::string(text)); }

struct Coding {
  std::string_view name;
  bool has_params = false;
};

std::optional<std::string_view> parse_transfer_encoding(std::string_view v, std::vector<Coding>& out) {
  constexpr std::string_view kBad = "invalid Transfer-Encoding";
  const std::size_t n = v.size();
  std::size_t i = 0;
  const auto skip = [&](std::size_t& j) {
    while (j < n && is_blank(v[j])) ++j;
  };
  skip(i);
  if (i == n) return kBad;
  for (;;) {
    const std::size_t start = i;
    while (i < n && is_tchar(std::uint8_t(v[i]))) ++i;
    if (i == start) return kBad;
    Coding coding{v.substr(start, i - start), false};
    for (;;) {
      std::size_t j = i;
      skip(j);
      if (j >= n || v[j] != ';') break;
      coding.has_params = true;
      ++j;
      skip(j);
      const std::size_t name_start = j;
      while (j < n && is_tchar(std::uint8_t(v[j]))) ++j;
      if (j == name_start) return "invalid Transfer-Encoding parameter";
      skip(j);
      if (j >= n || v[j] != '=') return "invalid Transfer-Encoding parameter";
      ++j;
      skip(j);
      if (j < n && v[j] == '"') {
        ++j;
        for (;;) {
          if (j >= n) return "unterminated Transfer-Encoding quoted string";
          const auto c = std::uint8_t(v[j]);
          if (c == '"') {
            ++j;
            break;
          }
          if (c == '\\') {
            ++j;
            if (j >= n) return "unterminated Transfer-Encoding quoted string";
            const auto q = std::uint8_t(v[j]);
            if (!(q == '\t' || (q >= 0x20 && q <= 0x7E) || q >= 0x80))
              return "invalid Transfer-Encoding quoted pair";
            ++j;
            continue;
          }
          const bool ok = c == '\t' || c == ' ' || c == '!' || (c >= 0x23 && c <= 0x5B) ||
                          (c >= 0x5D && c <= 0x7E) || c >= 0x80;
          if (!ok) return "invalid Transfer-Encoding quoted string";
          ++j;
        }
      } else {
        const std::size_t value_start = j;
        while (j < n && is_tchar(std::uint8_t(v[j]))) ++j;
        if (j == value_start) return "invalid Transfer-Encoding parameter value";
      }
      i = j;
    }
    out.push_back(coding);
    std::size_t j = i;
    skip(j);
    if (j == n) return std::nullopt;
    if (v[j] != ',') return kBad;
    ++j;
    skip(j);
    if (j == n) return kBad;  // a trailing comma
    i = j;
  }
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

namespace {
constexpr std::array<bool, 256> kTchar = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[std::size_t(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[std::uint8_t(c)] = true;
  return t;
}();
}  // namespace

bool is_tchar(std::uint8_t c) noexcept { return kTchar[c]; }

std::optional<IoResult<RequestHead>> RequestHeadReader::add(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return fail(IoError(IoErrorKind::UnexpectedEof, "connection closed before headers complete"));
  }
  const std::size_t prev = buf_.size();
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  const std::string_view all(reinterpret_cast<const char*>(buf_.data()), buf_.size());
  const std::size_t from = prev >= 3 ? prev - 3 : 0;
  const std::size_t term = all.find("\r\n\r\n", from);
  const std::size_t end = term == std::string_view::npos ? buf_.size() : term + 4;
  for (std::size_t i = checked_; i < end; ++i) {
    if (all[i] == '\n' && (i == 0 || all[i - 1] != '\r')) return fail(invalid("bare CR or LF in request headers"));
    if (all[i] == '\r') {
      if (i + 1 >= all.size()) break;  // judged when the next byte arrives
      if (all[i + 1] != '\n') return fail(invalid("bare CR or LF in request headers"));
    }
    checked_ = i + 1;
  }
  if (end > kMaxHead) return fail(invalid("request headers too large"));
  if (term == std::string_view::npos) return std::nullopt;
  RequestHead out;
  out.rest.assign(buf_.begin() + std::ptrdiff_t(end), buf_.end());
  buf_.resize(end);
  out.head = std::move(buf_);
  return out;
}

asio::awaitable<IoResult<RequestHead>> read_request_head(ProxyStream& client, RequestHeadReader reader) {
  std::array<std::uint8_t, 1024> step{};
  for (;;) {
    IoResult<std::size_t> n = co_await client.read(step);
    if (!n) co_return fail(std::move(n.error()));
    if (std::optional<IoResult<RequestHead>> done = reader.add(std::span(step).first(*n)))
      co_return std::move(*done);
  }
}

Result<ParsedRequest, std::string_view> parse_request_head(std::string_view head) {
  constexpr std::string_view kEnding = "invalid HTTP line ending";
  if (head.size() < 4 || !head.ends_with("\r\n\r\n")) return fail(kEnding);
  if (head[0] == '\n' || (head[0] == '\r' && head[1] != '\n')) return fail(kEnding);
  if (!line_endings_ok(head)) return fail(kEnding);
  const std::string_view body = head.substr(0, head.size() - 4);
  const std::size_t eol = body.find("\r\n");
  const std::string_view request_line = body.substr(0, eol);
  const std::string_view header_block =
      eol == std::string_view::npos ? std::string_view() : body.substr(eol + 2);
  if (std::any_of(request_line.begin(), request_line.end(), [](char c) { return std::uint8_t(c) >= 0x80; }))
    return fail("non-ASCII HTTP request line");

  constexpr std::string_view kLine = "invalid HTTP request line";
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  std::string_view rest = request_line;
  for (;;) {
    const std::size_t sp = rest.find(' ');
    const std::string_view piece = rest.substr(0, sp);
    if (piece.empty() || count == 3) return fail(kLine);
    parts[count++] = piece;
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  if (count != 3) return fail(kLine);
  ParsedRequest req;
  req.method = parts[0];
  req.target = parts[1];
  req.version = parts[2];
  if (!all_tchars(req.method)) return fail(kLine);
  if (!std::all_of(req.target.begin(), req.target.end(), [](char c) { return c >= 0x21 && c <= 0x7E; }))
    return fail(kLine);
  if (req.version != "HTTP/1.0" && req.version != "HTTP/1.1") return fail(kLine);

  if (eol != std::string_view::npos) {
    std::string_view block = header_block;
    for (;;) {
      const std::size_t next = block.find("\r\n");
      const std::string_view line = block.substr(0, next);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return fail("HTTP header missing colon");
      const std::string_view name = line.substr(0, colon);
      if (!all_tchars(name)) return fail("invalid HTTP header name");
      const std::string_view value = line.substr(colon + 1);
      for (char ch : value) {
        const auto c = std::uint8_t(ch);
        if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return fail("invalid HTTP header value");
      }
      req.headers.push_back(HeaderLine{name, value, line});
      if (next == std::string_view::npos) break;
      block.remove_prefix(next + 2);
    }
  }
  auto framing = request_framing(req.headers, req.version);
  if (!framing) return fail(framing.error());
  req.framing = *framing;
  if (auto c = check_connection_header(req.headers); !c) return fail(c.error());
  auto up = upgrade_requested(req.headers, req.framing, req.version);
  if (!up) return fail(up.error());
  req.upgrade = *up;
  return req;
}

Result<BodyFraming, std::string_view> request_framing(const std::vector<HeaderLine>& headers,
                                                      std::string_view version) {
  std::optional<std::uint64_t> length;
  std::vector<Coding> codings;
  for (const HeaderLine& h : headers) {
    if (iequals(h.name, "Content-Length")) {
      std::optional<std::string_view> error;
      for_each_element(h.value, [&](std::string_view e) {
        std::uint64_t v = 0;
        if (e.empty()) {
          error = "invalid Content-Length";
          return false;
        }
        for (char c : e) {
          if (c < '0' || c > '9' || v > (UINT64_MAX - std::uint64_t(c - '0')) / 10) {
            error = "invalid Content-Length";
            return false;
          }
          v = v * 10 + std::uint64_t(c - '0');
        }
        if (length && *length != v) {
          error = "conflicting Content-Length values";
          return false;
        }
        length = v;
        return true;
      });
      if (error) return fail(*error);
    } else if (iequals(h.name, "Transfer-Encoding")) {
      if (auto e = parse_transfer_encoding(h.value, codings)) return fail(*e);
    }
  }
  if (codings.empty()) {
    if (length) return BodyFraming(ContentLength{*length});
    return BodyFraming(NoBody{});
  }
  if (length) return fail("Transfer-Encoding with Content-Length is ambiguous");
  if (version == "HTTP/1.0") return fail("Transfer-Encoding on an HTTP/1.0 request");
  const auto chunked = std::count_if(codings.begin(), codings.end(),
                                     [](const Coding& c) { return iequals(c.name, "chunked"); });
  if (chunked != 1 || !iequals(codings.back().name, "chunked") || codings.back().has_params)
    return fail("invalid request Transfer-Encoding");
  return BodyFraming(Chunked{});
}

Result<void, std::string_view> check_connection_header(const std::vector<HeaderLine>& headers) {
  std::optional<std::string_view> error;
  for (const HeaderLine& h : headers) {
    if (!iequals(h.name, "Connection")) continue;
    for_each_element(h.value, [&](std::string_view e) {
      if (e.empty()) return true;
      if (!all_tchars(e)) {
        error = "invalid Connection header";
        return false;
      }
      if (iequals(e, "transfer-encoding") || iequals(e, "content-length") || iequals(e, "host")) {
        error = "Connection header names an HTTP framing field";
        return false;
      }
      return true;
    });
    if (error) return fail(*error);
  }
  return {};
}

bool connection_has_token(const std::vector<HeaderLine>& headers, std::string_view token) {
  for (const HeaderLine& h : headers) {
    if (!iequals(h.name, "Connection")) continue;
    bool found = false;
    for_each_element(h.value, [&](std::string_view e) {
      found = found || iequals(e, token);
      return !found;
    });
    if (found) return true;
  }
  return false;
}

Result<void, std::string_view> validate_upgrade_protocols(std::string_view value, bool& found) {
  bool ok = true;
  for_each_element(value, [&](std::string_view e) {
    if (e.empty()) return true;
    const std::size_t slash = e.find('/');
    if (!all_tchars(e.substr(0, slash))) return ok = false;
    if (slash != std::string_view::npos && !all_tchars(e.substr(slash + 1))) return ok = false;
    found = true;
    return true;
  });
  if (!ok) return fail(std::string_view("invalid Upgrade protocol"));
  return {};
}

Result<bool, std::string_view> upgrade_requested(const std::vector<HeaderLine>& headers,
                                                 const BodyFraming& framing, std::string_view version) {
  if (!connection_has_token(headers, "upgrade")) return false;
  if (version != "HTTP/1.1") return fail("HTTP Upgrade requires HTTP/1.1");
  const auto* cl = std::get_if<ContentLength>(&framing);
  if (!(std::holds_alternative<NoBody>(framing) || (cl && cl->length == 0)))
    return fail("HTTP Upgrade request must not have a body");
  bool found = false;
  for (const HeaderLine& h : headers) {
    if (!iequals(h.name, "Upgrade")) continue;
    if (auto v = validate_upgrade_protocols(h.value, found); !v) return fail(v.error());
  }
  if (!found) return fail("Connection: upgrade requires an Upgrade protocol");
  return true;
}

TargetScheme target_scheme(std::string_view target) noexcept {
  const auto starts = [&](std::string_view p) {
    return target.size() >= p.size() && iequals(target.substr(0, p.size()), p);
  };
  if (starts("http://")) return TargetScheme::Http;
  if (starts("ws://")) return TargetScheme::Ws;
  if (starts("https://")) return TargetScheme::Https;
  return TargetScheme::None;
}

std::string_view strip_scheme(std::string_view target) noexcept {
  switch (target_scheme(target)) {
    case TargetScheme::Http:
      return target.substr(7);
    case TargetScheme::Ws:
      return target.substr(5);
    case TargetScheme::Https:
      return target.substr(8);
    case TargetScheme::None:
      break;
  }
  return target;
}

std::string_view authority_text(std::string_view target) noexcept {
  const std::string_view rest = strip_scheme(target);
  return rest.substr(0, rest.find_first_of("/?#"));
}

HostPort authority_of_target(std::string_view target) {
  const std::uint16_t port = target_scheme(target) == TargetScheme::Https ? 443 : 80;
  return split_host_port(authority_text(target), port);
}

HostPort split_host_port(std::string_view authority, std::uint16_t default_port) {
  const HostPort whole{std::string(authority), default_port};
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return whole;
  std::string_view digits = authority.substr(colon + 1);
  if (digits.empty() || digits == "+" || digits == "-") return whole;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t v = 0;
  if (digits.empty()) return whole;
  for (char c : digits) {
    if (c < '0' || c > '9') return whole;
    v = v * 10 + std::uint32_t(c - '0');
    if (v > 65535) return whole;
  }
  if (v == 0) return HostPort{std::string(), 0};
  return HostPort{std::string(authority.substr(0, colon)), std::uint16_t(v)};
}

std::optional<std::string_view> find_host_header(const std::vector<HeaderLine>& headers) {
  std::optional<std::string_view> found;
  for (const HeaderLine& h : headers) {
    if (!iequals(h.name, "Host")) continue;
    if (found) return std::nullopt;
    found = h.value;
  }
  if (!found || !unicode_text::is_utf8(*found)) return std::nullopt;
  std::string_view v = *found;
  while (!v.empty() && (is_blank(v.front()) || v.front() == '\r' || v.front() == '\n')) v.remove_prefix(1);
  while (!v.empty() && (is_blank(v.back()) || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return v;
}

std::optional<IpAddr> parse_host_ip(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string_view::npos) {
    auto ip = net::parse_ip_literal(host);
    if (ip && ip->is_v6()) return ip;
    return std::nullopt;
  }
  std::array<std::uint8_t, 4> octets{};
  std::size_t part = 0;
  std::string_view rest = host;
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view p = rest.substr(0, dot);
    if (p.empty() || p.size() > 3 || part == 4) return std::nullopt;
    if (p.size() > 1 && p.front() == '0') return std::nullopt;
    unsigned v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + unsigned(c - '0');
    }
    if (v > 255) return std::nullopt;
    octets[part++] = std::uint8_t(v);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (part != 4) return std::nullopt;
  return IpAddr(asio::ip::address_v4(octets));
}

std::optional<BasicCredentials> proxy_authorization_basic(const std::vector<HeaderLine>& headers) {
  const auto it = std::find_if(headers.begin(), headers.end(),
                               [](const HeaderLine& h) { return iequals(h.name, "Proxy-Authorization"); });
  if (it == headers.end()) return std::nullopt;
  std::string_view v = trim_blanks(it->value);
  if (v.empty()) return std::nullopt;
  const std::size_t sp = v.find_first_of(" \t");
  if (sp == std::string_view::npos) return std::nullopt;
  if (!iequals(v.substr(0, sp), "basic")) return std::nullopt;
  v.remove_prefix(sp);
  v = trim_blanks(v);
  if (!unicode_text::is_utf8(v)) return std::nullopt;
  auto decoded = base64::decode_standard(v);
  if (!decoded) return std::nullopt;
  const std::string text(decoded->begin(), decoded->end());
  if (!unicode_text::is_utf8(text)) return std::nullopt;
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{text.substr(0, colon), text.substr(colon + 1)};
}

BodyBoundary BodyBoundary::from_framing(const BodyFraming& framing) {
  BodyBoundary b;
  if (const auto* cl = std::get_if<ContentLength>(&framing)) {
    if (cl->length > 0) {
      b.state_ = State::ContentLength;
      b.size_ = cl->length;
    }
  } else if (std::holds_alternative<Chunked>(framing)) {
    b.state_ = State::ChunkSize;
  }
  return b;
}

IoResult<std::size_t> BodyBoundary::advance(std::span<const std::uint8_t> bytes) {
  const auto enter = [this](State s, std::uint64_t size = 0) {
    state_ = s;
    in_extension_ = saw_cr_ = false;
    digits_ = 0;
    line_len_ = total_ = 0;
    size_ = size;
  };
  std::size_t i = 0;
  if (state_ == State::ContentLength) {
    const std::size_t take = std::size_t(std::min<std::uint64_t>(size_, bytes.size()));
    size_ -= take;
    if (size_ == 0) enter(State::Done);
    return take;
  }
  if (state_ == State::Done) {
    if (!bytes.empty()) return fail(invalid("bytes arrived after the request body boundary"));
    return std::size_t(0);
  }
  for (; i < bytes.size(); ++i) {
    const std::uint8_t c = bytes[i];
    switch (state_) {
      case State::ChunkSize: {
        if (++line_len_ > kMaxHead) return fail(invalid("chunk size line is too large"));
        if (saw_cr_) {
          if (c != '\n') return fail(invalid("chunk size CR is not followed by LF"));
          if (digits_ == 0) return fail(invalid("empty chunk size"));
          if (size_ == 0) {
            enter(State::Trailers);
          } else {
            enter(State::ChunkData, size_);
          }
        } else if (c == '\r') {
          saw_cr_ = true;
        } else if (c == '\n') {
          return fail(invalid("chunk size contains a bare LF"));
        } else if (in_extension_) {
          if ((c < 0x20 && c != '\t') || c == 0x7F) return fail(invalid("invalid chunk extension"));
        } else if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
          if (size_ >> 60) return fail(invalid("chunk size is too large"));
          const unsigned d = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
          size_ = size_ * 16 + d;
          ++digits_;
        } else if (c == ';' && digits_ > 0) {
          in_extension_ = true;
        } else {
          return fail(invalid("invalid chunk size"));
        }
        break;
      }
      case State::ChunkData: {
        const std::size_t take = std::size_t(std::min<std::uint64_t>(size_, bytes.size() - i));
        size_ -= take;
        i += take - 1;
        if (size_ == 0) enter(State::ChunkDataCr);
        break;
      }
      case State::ChunkDataCr:
        if (c != '\r') return fail(invalid("chunk data is not followed by CRLF"));
        enter(State::ChunkDataLf);
        break;
      case State::ChunkDataLf:
        if (c != '\n') return fail(invalid("chunk data is not followed by CRLF"));
        enter(State::ChunkSize);
        break;
      case State::Trailers: {
        if (++total_ > kMaxHead) return fail(invalid("chunked trailers are too large"));
        if (saw_cr_) {
          if (c != '\n') return fail(invalid("trailer CR is not followed by LF"));
          if (line_len_ == 0) {
            enter(State::Done);
            return i + 1;
          }
          saw_cr_ = false;
          line_len_ = 0;
        } else if (c == '\r') {
          saw_cr_ = true;
        } else if (c == '\n') {
          return fail(invalid("chunked trailers contain a bare LF"));
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
          return fail(invalid("invalid chunked trailer byte"));
        } else {
          ++line_len_;
        }
        break;
      }
      case State::ContentLength:
      case State::Done:
        return i;
    }
  }
  return i;
}

Result<ResponseHead, std::string> parse_response_head(std::string_view head, std::size_t max_headers) {
  while (head.starts_with("\r\n") || head.starts_with("\n")) head.remove_prefix(head.front() == '\r' ? 2 : 1);
  const auto next_line = [](std::string_view& rest) -> std::optional<std::string_view> {
    const auto lf = rest.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  std::string_view rest = head;
  auto status_line = next_line(rest);
  if (!status_line) return fail(std::string("incomplete"));
  ResponseHead out;
  std::string_view sl = *status_line;
  if (!sl.starts_with("HTTP/1.") || sl.size() < 8 || (sl[7] != '0' && sl[7] != '1'))
    return fail(std::string("invalid HTTP version"));
  sl.remove_prefix(8);
  if (sl.empty() || sl.front() != ' ') return fail(std::string("invalid status line"));
  sl.remove_prefix(1);
  if (sl.size() < 3 ||
      !std::all_of(sl.begin(), sl.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
      (sl.size() > 3 && sl[3] != ' '))
    return fail(std::string("invalid status code"));
  out.status = (sl[0] - '0') * 100 + (sl[1] - '0') * 10 + (sl[2] - '0');
  for (;;) {
    auto line = next_line(rest);
    if (!line) return fail(std::string("incomplete"));
    if (line->empty()) break;
    if (out.headers.size() == max_headers) return fail(std::string("too many headers"));
    const auto colon = line->find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(std::string("invalid header line"));
    const std::string_view name = line->substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<std::uint8_t>(c)); }))
      return fail(std::string("invalid header name"));
    out.headers.emplace_back(std::string(name), std::string(line->substr(colon + 1)));
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim_http_space(std::string_view s) noexcept {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_tchar(c)) return false;
  for (unsigned char c : value)
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return false;
  return true;
}

bool has_chunked(const HeaderPairs& headers) {
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "transfer-encoding")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (iequals(trim_http_space(rest.substr(0, comma)), "chunked")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

Result<std::uint64_t, std::string> parse_chunk_size_line(std::string_view line) {
  if (line.size() < 2 || !line.ends_with("\r\n")) return fail(std::string("incomplete chunk-size line"));
  const std::string_view text = line.substr(0, line.size() - 2);
  if (!unicode_text::is_utf8(text)) return fail(std::string("non-UTF-8 chunk size: invalid UTF-8 sequence"));
  const std::string_view size_text = trim_http_space(text.substr(0, text.find(';')));
  const auto size = parse_unsigned(size_text, 16);
  if (!size) return fail(fmt::format("invalid chunk size: '{}' is not a hexadecimal size", size_text));
  return *size;
}

}  // namespace koru_common::http_head
