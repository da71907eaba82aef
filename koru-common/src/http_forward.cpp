// Forwarding one plain HTTP request: the upstream head and the two sides of
// the copy loop around the client.
#include "koru_common/http_forward.hpp"

#include <algorithm>
#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "koru_common/sync/wake.hpp"

namespace koru_common::http_forward {

using http_head::HeaderLine;
using http_head::iequals;

namespace {

IoError invalid(std::string_view text) { return IoError(IoErrorKind::InvalidData, std::string(text)); }

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class F>
void for_each_element(std::string_view value, F&& f) {
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view e = trim_blanks(value.substr(0, comma));
    if (!e.empty()) f(e);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

bool all_tchars(std::string_view s) noexcept {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return http_head::is_tchar(std::uint8_t(c)); });
}

std::string_view view(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The header lines of a complete head (after the status line), each with
// its CR LF; false when a line is not CR LF terminated.
struct RawLine {
  std::string_view text;  // without CR LF
  std::string_view name;
  std::string_view value;
};

IoResult<std::vector<RawLine>> header_lines(std::string_view head) {
  std::vector<RawLine> out;
  const std::size_t first = head.find("\r\n");
  std::string_view rest = head.substr(first + 2);
  while (!rest.empty() && rest != "\r\n") {
    const std::size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return fail(invalid("malformed upstream response header"));
    const std::string_view line = rest.substr(0, eol);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(invalid("upstream response header is missing a colon"));
    out.push_back(RawLine{line, line.substr(0, colon), line.substr(colon + 1)});
    rest.remove_prefix(eol + 2);
  }
  return out;
}

}  // namespace

std::string origin_form_path(std::string_view target) {
  const std::string_view rest = http_head::strip_scheme(target);
  if (http_head::target_scheme(target) == http_head::TargetScheme::None) {
    const std::size_t slash = rest.find('/');
    return slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  }
  const std::size_t end = rest.find_first_of("/?#");
  if (end == std::string_view::npos || rest[end] == '#') return "/";
  if (rest[end] == '?') {
    std::string path(1, '/');  // the query directly after the authority stays
    path += rest.substr(end);
    return path;
  }
  return std::string(rest.substr(end));
}

bool forwardable_in_clear(const http_head::ParsedRequest& request) noexcept {
  return http_head::target_scheme(request.target) != http_head::TargetScheme::Https;
}

std::string rewrite_request_head(const http_head::ParsedRequest& request, std::string_view path) {
  std::string out;
  out.reserve(512);
  out.append(request.method).append(" ").append(path).append(" ").append(request.version).append("\r\n");
  const bool absolute = http_head::target_scheme(request.target) != http_head::TargetScheme::None;
  if (absolute) {
    std::string_view authority = http_head::authority_text(request.target);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    out.append("Host: ").append(authority).append("\r\n");
  }
  for (const HeaderLine& h : request.headers) {
    const std::string_view n = h.name;
    if (iequals(n, "Connection") || iequals(n, "Keep-Alive") || iequals(n, "Content-Length") ||
        iequals(n, "Proxy-Connection") || iequals(n, "Proxy-Authorization"))
      continue;
    if (absolute && iequals(n, "Host")) continue;
    const bool upgrade_header = iequals(n, "Upgrade");
    if (upgrade_header && !request.upgrade) continue;
    if (!(upgrade_header && request.upgrade) && http_head::connection_has_token(request.headers, n)) continue;
    out.append(h.line).append("\r\n");
  }
  if (const auto* cl = std::get_if<http_head::ContentLength>(&request.framing))
    out.append("Content-Length: ").append(std::to_string(cl->length)).append("\r\n");
  out.append(request.upgrade ? "Connection: upgrade\r\n" : "Connection: close\r\n");
  out.append("\r\n");
  return out;
}

IoResult<void> check_upstream_101(std::string_view head) {
  auto lines = header_lines(head);
  if (!lines) return fail(std::move(lines.error()));
  bool connection_upgrade = false, found = false;
  for (const RawLine& l : *lines) {
    if (iequals(l.name, "Connection")) {
      for_each_element(l.value, [&](std::string_view e) {
        connection_upgrade = connection_upgrade || iequals(e, "upgrade");
      });
    }
  }
  if (!connection_upgrade) return fail(invalid("upstream 101 response is missing Connection: upgrade"));
  for (const RawLine& l : *lines) {
    if (!iequals(l.name, "Upgrade")) continue;
    if (!http_head::validate_upgrade_protocols(l.value, found))
      return fail(invalid("invalid Upgrade protocol"));
  }
  if (!found) return fail(invalid("upstream 101 response is missing an Upgrade protocol"));
  return {};
}

IoResult<std::size_t> rewrite_upstream_head(std::span<std::uint8_t> head, std::size_t len,
                                            ResponseHeadKind kind) {
  const std::string_view text = view(head.first(len));
  auto lines = header_lines(text);
  if (!lines) return fail(std::move(lines.error()));
  std::vector<std::string_view> tokens;
  for (const RawLine& l : *lines) {
    if (iequals(l.name, "Connection"))
      for_each_element(l.value, [&](std::string_view e) { tokens.push_back(e); });
  }
  const bool switching = kind == ResponseHeadKind::Switching;
  std::string out;
  out.reserve(text.size() + 24);  // room for the Connection line added below
  out.append(text.substr(0, text.find("\r\n") + 2));
  for (const RawLine& l : *lines) {
    if (!all_tchars(l.name)) return fail(invalid("invalid upstream response header name"));
    if (iequals(l.name, "Connection")) {
      std::optional<std::string_view> bad;
      for_each_element(l.value, [&](std::string_view e) {
        if (bad) return;
        if (!all_tchars(e))
          bad = "invalid upstream Connection header";
        else if (iequals(e, "transfer-encoding") || iequals(e, "content-length"))
          bad = "upstream Connection header names an HTTP framing field";
      });
      if (bad) return fail(invalid(*bad));
    }
    const std::string_view n = l.name;
    bool drop = iequals(n, "Connection") || iequals(n, "Keep-Alive") || iequals(n, "Proxy-Connection") ||
                (iequals(n, "Upgrade") && !switching) ||
                (switching && (iequals(n, "Transfer-Encoding") || iequals(n, "Content-Length")));
    if (!drop && !(switching && iequals(n, "Upgrade")))
      drop = std::any_of(tokens.begin(), tokens.end(), [&](std::string_view t) { return iequals(t, n); });
    if (!drop) out.append(l.text).append("\r\n");
  }
  if (kind == ResponseHeadKind::Final) out.append("Connection: close\r\n");
  if (switching) out.append("Connection: upgrade\r\n");
  out.append("\r\n");
  if (out.size() > head.size()) return fail(invalid("rewritten upstream response headers are too large"));
  std::copy(out.begin(), out.end(), head.begin());
  return out.size();
}

// Interrupts the one client read in flight, or is kept for the next one.
// `decided` wakes a reader that has nothing to read while the upgrade is
// undecided (the client has ended its side); made only for such a wait.
struct HttpRelayState::Waker {
  asio::cancellation_signal signal;
  bool reading = false;
  bool raised = false;
  std::optional<sync::Notify> decided;
};

HttpRelayState::HttpRelayState(ProxyStream& client, const http_head::ParsedRequest& request,
                               std::vector<std::uint8_t> early)
    : client_(client),
      boundary_(http_head::BodyBoundary::from_framing(request.framing)),
      leftover_(std::move(early)),
      upgrade_requested_(request.upgrade),
      waker_(std::make_unique<Waker>()) {}

HttpRelayState::~HttpRelayState() = default;

void HttpRelayState::wake() {
  waker_->raised = true;
  if (waker_->reading) waker_->signal.emit(asio::cancellation_type::terminal);
  if (waker_->decided) waker_->decided->notify();
}

bool HttpRelayState::holding_for_upgrade() const noexcept {
  return leftover_pos_ < leftover_.size() || pre_upgrade_pos_ < pre_upgrade_.size();
}

asio::awaitable<IoResult<void>> HttpRelayState::wait_for_change() {
  if (!waker_->decided) waker_->decided.emplace();
  const bool took = co_await waker_->decided->take();
  if (!took) co_return fail(IoError(IoErrorKind::Interrupted, "stopped while waiting for the upgrade answer"));
  waker_->raised = false;
  co_return IoResult<void>{};
}

bool HttpRelayState::undecided() const noexcept {
  return phase_ == RelayPhase::ReadingHead || phase_ == RelayPhase::InterimPending ||
         phase_ == RelayPhase::SwitchPending;
}

asio::awaitable<std::optional<IoResult<std::size_t>>> HttpRelayState::client_read_or_wake(
    std::span<std::uint8_t> buf) {
  if (std::exchange(waker_->raised, false)) co_return std::nullopt;
  waker_->reading = true;
  auto ex = co_await asio::this_coro::executor;
  // The read listens to the waker; a cancellation of the caller is passed on to it.
  auto cs = co_await asio::this_coro::cancellation_state;
  auto parent = cs.slot();
  if (parent.is_connected()) {
    parent.assign([w = waker_.get()](asio::cancellation_type t) { w->signal.emit(t); });
  }
  auto op = client_.read(buf);
  IoResult<std::size_t> r = co_await asio::co_spawn(
      ex, std::move(op), asio::bind_cancellation_slot(waker_->signal.slot(), asio::use_awaitable));
  if (parent.is_connected()) parent.clear();
  waker_->reading = false;
  if (std::exchange(waker_->raised, false) && !(r && *r > 0)) co_return std::nullopt;
  co_return r;
}

IoResult<void> HttpRelayState::count_discarded(std::uint64_t n) {
  if (discarded_ > UINT64_MAX - n) return fail(invalid("discarded client bytes overflow"));
  discarded_ += n;
  if (discarded_ > kMaxHeld) return fail(invalid("too many client bytes after the request boundary"));
  return {};
}

asio::awaitable<IoResult<std::size_t>> HttpRelayState::read_request_body_bounded(
    std::span<std::uint8_t> buf) {
  std::size_t placed = 0;
  for (;;) {
    if (phase_ == RelayPhase::Upgraded) {
      if (placed > 0) co_return placed;
      if (leftover_pos_ < leftover_.size()) {
        const std::size_t n = std::min(buf.size(), leftover_.size() - leftover_pos_);
        std::copy_n(leftover_.begin() + std::ptrdiff_t(leftover_pos_), n, buf.begin());
        leftover_pos_ += n;
        co_return n;
      }
      if (pre_upgrade_pos_ < pre_upgrade_.size()) {
        const std::size_t n = std::min(buf.size(), pre_upgrade_.size() - pre_upgrade_pos_);
        std::copy_n(pre_upgrade_.begin() + std::ptrdiff_t(pre_upgrade_pos_), n, buf.begin());
        pre_upgrade_pos_ += n;
        co_return n;
      }
      if (client_eof_) co_return std::size_t(0);  // the client's end, behind its held bytes
      IoResult<std::size_t> r = co_await client_.read(buf);
      if (r && *r == 0 && !buf.empty()) client_eof_ = true;
      co_return r;
    }
    if (phase_ == RelayPhase::Passthrough && upgrade_refused_) co_return placed;
    if (!boundary_.is_done()) {
      if (response_finished_) co_return placed;
      if (leftover_pos_ < leftover_.size()) {
        const std::size_t room = buf.size() - placed;
        if (room == 0) co_return placed;
        const std::size_t n = std::min(room, leftover_.size() - leftover_pos_);
        const auto chunk = std::span<const std::uint8_t>(leftover_).subspan(leftover_pos_, n);
        IoResult<std::size_t> used = boundary_.advance(chunk);
        if (!used) co_return fail(std::move(used.error()));
        std::copy_n(chunk.begin(), *used, buf.begin() + std::ptrdiff_t(placed));
        placed += *used;
        leftover_pos_ += *used;
        continue;
      }
      if (placed > 0) co_return placed;
      auto r = co_await client_read_or_wake(buf);
      if (!r) continue;
      if (!*r) co_return fail(std::move(r->error()));
      const std::size_t n = **r;
      if (n == 0)
        co_return fail(IoError(IoErrorKind::UnexpectedEof, "request body ended before its framing boundary"));
      IoResult<std::size_t> used = boundary_.advance(buf.first(n));
      if (!used) co_return fail(std::move(used.error()));
      if (auto c = count_discarded(n - *used); !c) co_return fail(std::move(c.error()));
      co_return *used;
    }
    if (placed > 0) co_return placed;
    if (upgrade_requested_ && undecided()) {
      if (client_eof_) {
        // The client has ended its side before the upgrade's answer (behind
        // bytes held for it, or none): its end waits for the answer, to
        // follow what is held upstream as a half-close after a 101 (the
        // server of a tunnel hears the client's end) or to end the request
        // when the upgrade is refused.
        if (response_finished_) co_return std::size_t(0);
        if (auto w = co_await wait_for_change(); !w) co_return fail(std::move(w.error()));
        continue;
      }
      if (pre_upgrade_.size() >= kMaxHeld)
        co_return fail(invalid("too many client bytes before the upgrade decision"));
      const std::size_t want = std::min(scratch_.size(), kMaxHeld - pre_upgrade_.size());
      auto r = co_await client_read_or_wake(std::span(scratch_).first(want));
      if (!r) continue;
      if (!*r) co_return fail(std::move(r->error()));
      if (**r == 0) {
        client_eof_ = true;
        continue;
      }
      pre_upgrade_.insert(pre_upgrade_.end(), scratch_.begin(), scratch_.begin() + std::ptrdiff_t(**r));
      continue;
    }
    if (leftover_pos_ < leftover_.size()) {
      if (auto c = count_discarded(leftover_.size() - leftover_pos_); !c)
        co_return fail(std::move(c.error()));
      leftover_pos_ = leftover_.size();
      continue;
    }
    if (client_eof_) co_return std::size_t(0);
    if (discarded_ >= kMaxHeld) co_return fail(invalid("too many client bytes after the request boundary"));
    if (response_finished_) co_return std::size_t(0);
    const std::size_t want = std::min<std::uint64_t>(scratch_.size(), kMaxHeld - discarded_);
    auto r = co_await client_read_or_wake(std::span(scratch_).first(want));
    if (!r) {
      if (response_finished_) co_return std::size_t(0);
      continue;
    }
    if (!*r) co_return fail(std::move(r->error()));
    if (**r == 0) {
      // The client has ended its side behind a complete request: the
      // upstream is told so, as a tunnel's server would be. A server that
      // ends its answer only with the request (an HTTP/2 handler behind a
      // multiplexed stream) would otherwise hold the stream open.
      client_eof_ = true;
      relay_flag_ = true;
      co_return std::size_t(0);
    }
    if (auto c = count_discarded(**r); !c) co_return fail(std::move(c.error()));
  }
}

IoResult<void> HttpRelayState::parse_upstream_head() {
  const std::string_view text = view(std::span(head_).first(head_len_));
  constexpr std::string_view kMissing = "upstream response is missing a status line";
  if (text.empty()) return fail(invalid(kMissing));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool bad = (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) ||
                     (text[i] == '\r' && i + 1 < text.size() && text[i + 1] != '\n');
    if (bad) return fail(invalid("bare CR or LF in upstream response headers"));
  }
  const std::size_t eol = text.find("\r\n");
  if (text.size() == 1 || eol == std::string_view::npos) return fail(invalid(kMissing));
  const std::string_view status = text.substr(0, eol);
  const bool shape =
      status.size() >= 12 && status.find(' ') == 8 &&
      (status.starts_with("HTTP/1.0") || status.starts_with("HTTP/1.1")) &&
      std::all_of(status.begin() + 9, status.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) &&
      (status.size() == 12 || status[12] == ' ');
  if (!shape) return fail(invalid("invalid upstream HTTP status line"));
  const int code = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
  head_pos_ = 0;
  ResponseHeadKind kind;
  if (code == 101) {
    if (!upgrade_requested_ || !boundary_.is_done()) return fail(invalid("unexpected upstream 101 response"));
    if (auto c = check_upstream_101(text); !c) return c;
    kind = ResponseHeadKind::Switching;
    phase_ = RelayPhase::SwitchPending;
  } else if (code >= 100 && code <= 199) {
    kind = ResponseHeadKind::Interim;
    phase_ = RelayPhase::InterimPending;
  } else {
    upgrade_refused_ = upgrade_requested_;
    kind = ResponseHeadKind::Final;
    phase_ = RelayPhase::FinalPending;
  }
  IoResult<std::size_t> len = rewrite_upstream_head(head_, head_len_, kind);
  if (!len) return fail(std::move(len.error()));
  head_len_ = *len;
  return {};
}

asio::awaitable<IoResult<std::size_t>> HttpRelayState::check_upstream_head(
    std::span<const std::uint8_t> data) {
  while (phase_ == RelayPhase::InterimPending || phase_ == RelayPhase::FinalPending ||
         phase_ == RelayPhase::SwitchPending) {
    IoResult<void> w = co_await write_all_client();
    if (!w) co_return fail(std::move(w.error()));
  }
  if (phase_ == RelayPhase::Passthrough || phase_ == RelayPhase::Upgraded) {
    IoResult<std::size_t> r = co_await client_.write(data);
    co_return r;
  }
  if (data.empty()) co_return std::size_t(0);
  if (head_len_ >= http_head::kMaxHead) co_return fail(invalid("upstream response headers are too large"));
  const std::size_t prev = head_len_;
  const std::size_t n = std::min(data.size(), http_head::kMaxHead - head_len_);
  std::copy_n(data.begin(), n, head_.begin() + std::ptrdiff_t(head_len_));
  head_len_ += n;
  const std::string_view text = view(std::span(head_).first(head_len_));
  const std::size_t term = text.find("\r\n\r\n", prev >= 3 ? prev - 3 : 0);
  if (term == std::string_view::npos) co_return n;
  head_len_ = term + 4;
  if (auto p = parse_upstream_head(); !p) co_return fail(std::move(p.error()));
  const std::size_t used = term + 4 - prev;
  const std::span<const std::uint8_t> body = data.subspan(used);
  if (phase_ != RelayPhase::FinalPending || body.empty() || !client_.is_write_vectored()) co_return used;
  // The final head and the body bytes that came with it leave in one write.
  const std::span<const std::uint8_t> parts[2] = {std::span<const std::uint8_t>(head_).first(head_len_), body};
  IoResult<std::size_t> w = co_await client_.write_vectored(parts);
  if (!w) co_return fail(std::move(w.error()));
  if (*w == 0) co_return fail(IoError(IoErrorKind::WriteZero, "write zero bytes to HTTP proxy client"));
  response_started_ = true;
  if (*w < head_len_) {
    head_pos_ = *w;  // the rest of the head goes first in the next write
    co_return used;
  }
  const std::size_t body_sent = *w - head_len_;
  head_written();
  co_return used + body_sent;
}

asio::awaitable<IoResult<void>> HttpRelayState::write_all_client() {
  if (!(phase_ == RelayPhase::InterimPending || phase_ == RelayPhase::FinalPending ||
        phase_ == RelayPhase::SwitchPending))
    co_return IoResult<void>{};
  while (head_pos_ < head_len_) {
    IoResult<std::size_t> w = co_await client_.write(
        std::span<const std::uint8_t>(head_).subspan(head_pos_, head_len_ - head_pos_));
    if (!w) co_return fail(std::move(w.error()));
    if (*w == 0) co_return fail(IoError(IoErrorKind::WriteZero, "write zero bytes to HTTP proxy client"));
    head_pos_ += *w;
    response_started_ = true;
  }
  head_written();
  co_return IoResult<void>{};
}

void HttpRelayState::head_written() {
  head_len_ = head_pos_ = 0;
  switch (phase_) {
    case RelayPhase::InterimPending:
      phase_ = RelayPhase::ReadingHead;
      break;
    case RelayPhase::FinalPending:
      phase_ = RelayPhase::Passthrough;
      if (upgrade_refused_) relay_flag_ = true;
      wake();
      break;
    case RelayPhase::SwitchPending:
      phase_ = RelayPhase::Upgraded;
      relay_flag_ = true;
      wake();
      break;
    default:
      break;
  }
}

asio::awaitable<IoResult<void>> HttpRelayState::shutdown_client_write() {
  IoResult<void> w = co_await write_all_client();
  if (!w) co_return w;
  if (phase_ == RelayPhase::ReadingHead) {
    co_return fail(
        IoError(IoErrorKind::UnexpectedEof, "upstream closed before its final response headers completed"));
  }
  if (!response_finished_) {
    response_finished_ = true;
    wake();
  }
  IoResult<void> s = co_await client_.shutdown();
  if (!s && s.error().kind() == IoErrorKind::NotConnected) co_return IoResult<void>{};
  co_return s;
}

void HttpRelayState::client_side_ended() noexcept {
  if (client_eof_) client_.read_ended();
}

asio::awaitable<IoResult<std::size_t>> ClientSide::read(std::span<std::uint8_t> buf) {
  IoResult<std::size_t> r = co_await state_.read_request_body_bounded(buf);
  co_return r;
}
asio::awaitable<IoResult<std::size_t>> ClientSide::write(std::span<const std::uint8_t> data) {
  IoResult<std::size_t> r = co_await state_.check_upstream_head(data);
  co_return r;
}
asio::awaitable<IoResult<void>> ClientSide::flush() {
  IoResult<void> r = co_await state_.write_all_client();
  co_return r;
}
asio::awaitable<IoResult<void>> ClientSide::shutdown() {
  IoResult<void> r = co_await state_.shutdown_client_write();
  co_return r;
}

asio::awaitable<IoResult<std::size_t>> UpstreamSide::read(std::span<std::uint8_t> buf) {
  IoResult<std::size_t> r = co_await upstream_.read(buf);
  co_return r;
}
asio::awaitable<IoResult<std::size_t>> UpstreamSide::write(std::span<const std::uint8_t> data) {
  IoResult<std::size_t> r = co_await upstream_.write(data);
  co_return r;
}
asio::awaitable<IoResult<void>> UpstreamSide::flush() {
  IoResult<void> r = co_await upstream_.flush();
  co_return r;
}
asio::awaitable<IoResult<void>> UpstreamSide::shutdown() {
  if (!state_.relay_flag()) {
    IoResult<void> r = co_await upstream_.flush();
    co_return r;
  }
  IoResult<void> r = co_await upstream_.shutdown();
  co_return r;
}

}  // namespace koru_common::http_forward
