// The response side of one exchange: the head read under its limits, the
// body framed and handed out piece by piece, every read within its bounds.

#include "koru_transport/http_client.hpp"

#include "http/write_request.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include <koru_common/deadline_read.hpp>
#include <koru_common/unicode_text.hpp>

namespace koru_transport::http {

using koru_common::fail;
namespace hh = koru_common::http_head;

namespace {

Error failed(Failure failure, std::string detail = {}) {
  Error e;
  e.failure = failure;
  e.detail = std::move(detail);
  return e;
}

bool no_body_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Whether the Connection headers list "close".
bool asks_close(const HeaderPairs& headers) {
  for (const auto& [name, value] : headers) {
    if (!hh::iequals(hh::trim_http_space(name), "connection")) continue;
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      if (hh::iequals(koru_common::unicode_text::trim_ascii(rest.substr(0, comma)), "close")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_all(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The parts of a lenient head that frame its body.
struct LenientHead {
  int status = 0;
  bool http11 = false;
  HeaderPairs headers;
  enum class Coding : std::uint8_t { None, Chunked, Other } coding = Coding::None;
  std::optional<std::uint64_t> length;
};

// A head (without its blank line) read the lenient way.
Result<LenientHead> parse_lenient(std::string_view head) {
  if (!koru_common::unicode_text::is_utf8(head)) return fail(failed(Failure::HeadInvalid, "not UTF-8"));
  if (head.empty()) return fail(failed(Failure::HeadEmpty));
  LenientHead out;
  bool first = true;
  for (;;) {
    const auto lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      first = false;
      std::vector<std::string_view> words;
      std::size_t i = 0;
      while (i < line.size() && words.size() < 2) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
      }
      if (!words.empty()) out.http11 = hh::iequals(words[0], "HTTP/1.1");
      if (words.size() >= 2)
        if (auto v = hh::parse_unsigned(words[1], 10); v && *v <= 65535) out.status = static_cast<int>(*v);
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view name = trim_all(line.substr(0, colon));
      const std::string_view value = trim_all(line.substr(colon + 1));
      out.headers.emplace_back(std::string(name), std::string(value));
      if (hh::iequals(name, "transfer-encoding")) {
        std::string_view last = value.substr(value.rfind(',') == std::string_view::npos ? 0 : value.rfind(',') + 1);
        out.coding = hh::iequals(trim_all(last), "chunked") ? LenientHead::Coding::Chunked : LenientHead::Coding::Other;
      } else if (hh::iequals(name, "content-length")) {
        const auto v = hh::parse_unsigned(value, 10);
        if (!v) return fail(failed(Failure::BadLength));
        out.length = *v;
      }
    }
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
  }
  return out;
}

}  // namespace

struct Response::State {
  koru_common::ProxyStreamPtr owned;
  koru_common::ProxyStream* stream = nullptr;
  std::vector<std::uint8_t> buf;
  std::size_t pos = 0, len = 0;
  bool eof = false;
  std::uint64_t total_read = 0;

  ResponseRules rules;
  std::optional<Clock::time_point> deadline;           // the request's
  std::optional<Clock::time_point> response_deadline;  // the response's
  std::optional<std::chrono::milliseconds> idle;

  int status = 0;
  HeaderPairs headers;
  boost::urls::url url;
  bool http11 = false;
  bool close = false;
  bool in_body = false;

  enum class Framing : std::uint8_t { None, Length, Chunked, UntilClose } framing = Framing::None;
  std::uint64_t remaining = 0;  // of the body (Length) or of the chunk (Chunked)
  bool in_chunk = false;        // a chunk's data has begun: its CR LF follows it
  bool done = false;
  bool checked_length = false;
  std::uint64_t taken = 0;

  Error error(Failure failure, std::string detail = {}) const {
    Error e = failed(failure, std::move(detail));
    e.body = in_body;
    return e;
  }

  const std::optional<std::uint64_t>& cap() const { return rules.limits.max_body; }

  // One read of the stream into `into` within the bounds: the bytes read, 0
  // at the end of the stream.
  asio::awaitable<Result<std::size_t>> read_stream(std::span<std::uint8_t> into) {
    if (const auto& max = rules.limits.max_read) {
      // One byte past the limit is enough to see it passed.
      const std::uint64_t room = *max - std::min(*max, total_read) + 1;
      if (into.size() > room) into = into.first(static_cast<std::size_t>(room));
    }
    std::optional<Clock::time_point> limit;
    Failure which = Failure::Timeout;
    const auto consider = [&](std::optional<Clock::time_point> at, Failure f) {
      if (at && (!limit || *at < *limit)) {
        limit = at;
        which = f;
      }
    };
    consider(deadline, Failure::Timeout);
    consider(response_deadline, Failure::ResponseTimeout);
    const auto now = Clock::now();
    if (idle) consider(now + *idle, Failure::Stalled);
    // A peer that keeps sending never makes a read wait: the bound is
    // checked before each read as well.
    if (limit && *limit <= now) co_return fail(error(which));
    auto read = stream->read(into);
    koru_common::IoResult<std::size_t> got = std::size_t{0};
    if (limit) {
      auto bounded = co_await koru_common::within(std::move(read), *limit);
      if (!bounded) co_return fail(error(which));
      got = std::move(*bounded);
    } else {
      got = co_await std::move(read);
    }
    if (!got) {
      Error e = error(Failure::Read, got.error().message());
      e.io = std::move(got.error());
      co_return fail(std::move(e));
    }
    total_read += *got;
    if (rules.limits.max_read && total_read > *rules.limits.max_read) co_return fail(error(Failure::ReadLimit));
    co_return *got;
  }

  // False at the end of the stream.
  asio::awaitable<Result<bool>> fill() {
    if (eof) co_return false;
    auto got = co_await read_stream(buf);
    if (!got) co_return fail(std::move(got.error()));
    pos = 0;
    len = *got;
    if (len == 0) eof = true;
    co_return len > 0;
  }

  // Up to `max` bytes through the next LF (shorter at the end of the stream).
  asio::awaitable<Result<std::string>> line(std::size_t max) {
    std::string out;
    while (out.size() < max) {
      if (pos == len) {
        auto filled = co_await fill();
        if (!filled) co_return fail(std::move(filled.error()));
        if (!*filled) break;
      }
      const auto* begin = buf.data() + pos;
      const std::size_t avail = std::min(len - pos, max - out.size());
      const auto* lf = static_cast<const std::uint8_t*>(std::memchr(begin, '\n', avail));
      const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - begin) + 1 : avail;
      out.append(reinterpret_cast<const char*>(begin), take);
      pos += take;
      if (lf != nullptr) break;
    }
    co_return out;
  }

  // Line by line up to the blank line after the first non-empty one.
  asio::awaitable<Result<void>> read_strict_head() {
    const std::size_t max = rules.limits.max_head;
    std::string head;
    bool seen_line = false;
    for (;;) {
      if (head.size() >= max) co_return fail(error(Failure::HeadTooLarge));
      auto got = co_await line(max - head.size());
      if (!got) co_return fail(std::move(got.error()));
      head += *got;
      if (got->empty() || got->back() != '\n') {
        if (head.size() >= max) co_return fail(error(Failure::HeadTooLarge));
        co_return fail(error(Failure::HeadCut));
      }
      const bool empty = *got == "\n" || *got == "\r\n";
      if (empty && seen_line) break;
      if (!empty) seen_line = true;
    }
    auto parsed = hh::parse_response_head(head, rules.limits.max_headers);
    if (!parsed) {
      if (parsed.error() == "incomplete") co_return fail(error(Failure::HeadCut));
      co_return fail(error(Failure::HeadInvalid, std::move(parsed.error())));
    }
    status = parsed->status;
    headers = std::move(parsed->headers);
    const std::string_view text = koru_common::unicode_text::trim_ascii(head);
    http11 = text.size() >= 8 && hh::iequals(text.substr(0, 8), "HTTP/1.1");
    close = asks_close(headers);
    if (hh::has_chunked(headers)) {
      framing = Framing::Chunked;
      co_return Result<void>{};
    }
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : headers) {
      if (!hh::iequals(name, "content-length")) continue;
      std::optional<std::uint64_t> n;
      if (koru_common::unicode_text::is_utf8(value)) n = hh::parse_unsigned(hh::trim_http_space(value), 10);
      if (!n) co_return fail(error(Failure::BadLength));
      if (length && *length != *n) co_return fail(error(Failure::ConflictingLength));
      length = n;
    }
    framing = length ? Framing::Length : Framing::UntilClose;
    remaining = length.value_or(0);
    co_return Result<void>{};
  }

  // Up to the first CR LF CR LF.
  asio::awaitable<Result<void>> read_lenient_head() {
    const std::size_t max = rules.limits.max_head;
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      if (head.size() >= max) co_return fail(error(Failure::HeadTooLarge));
      auto got = co_await line(max - head.size());
      if (!got) co_return fail(std::move(got.error()));
      if (got->empty()) co_return fail(error(Failure::HeadCut));
      head += *got;
    }
    head.resize(head.size() - 4);
    auto parsed = parse_lenient(head);
    if (!parsed) co_return fail(std::move(parsed.error()));
    status = parsed->status;
    http11 = parsed->http11;
    headers = std::move(parsed->headers);
    close = asks_close(headers);
    using Coding = LenientHead::Coding;
    if (parsed->coding == Coding::Chunked) {
      framing = Framing::Chunked;
    } else if (parsed->coding == Coding::None && parsed->length) {
      framing = Framing::Length;
      remaining = *parsed->length;
    } else {
      framing = Framing::UntilClose;
    }
    co_return Result<void>{};
  }

  // The final head, and how the body after it is framed for `method`.
  asio::awaitable<Result<void>> read_head(std::string_view method) {
    for (;;) {
      auto head = rules.head == HeadRules::Strict ? read_strict_head() : read_lenient_head();
      if (auto got = co_await std::move(head); !got) co_return fail(std::move(got.error()));
      if (!rules.skip_interim || status < 100 || status > 199 || status == 101) break;
      framing = Framing::None;
      remaining = 0;
    }
    if (method == "HEAD" || no_body_status(status)) framing = Framing::None;
    in_body = true;
    co_return Result<void>{};
  }

  // Up to `remaining` bytes of what the buffer holds (filled when empty);
  // the end of the stream here is a body cut short.
  asio::awaitable<Result<std::span<const std::uint8_t>>> take_counted(Failure cut) {
    if (pos == len) {
      auto filled = co_await fill();
      if (!filled) co_return fail(std::move(filled.error()));
      if (!*filled) co_return fail(error(cut));
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, len - pos));
    std::span<const std::uint8_t> piece(buf.data() + pos, take);
    pos += take;
    remaining -= take;
    co_return piece;
  }

  // The end of a body of announced length: with strict_length, the end of
  // the stream must follow.
  asio::awaitable<Result<void>> end_of_sized_body() {
    done = true;
    if (!rules.strict_length) co_return Result<void>{};
    if (pos < len) co_return fail(error(Failure::BodyLong));
    auto more = co_await fill();
    if (!more) co_return fail(std::move(more.error()));
    if (*more) co_return fail(error(Failure::BodyLong));
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::span<const std::uint8_t>>> raw_piece() {
    using Piece = std::span<const std::uint8_t>;
    switch (framing) {
      case Framing::None:
        done = true;
        co_return Piece{};
      case Framing::Length:
        if (remaining == 0) {
          if (auto end = co_await end_of_sized_body(); !end) co_return fail(std::move(end.error()));
          co_return Piece{};
        }
        co_return co_await take_counted(Failure::BodyCut);
      case Framing::UntilClose: {
        if (pos == len) {
          auto filled = co_await fill();
          if (!filled) co_return fail(std::move(filled.error()));
          if (!*filled) {
            done = true;
            co_return Piece{};
          }
        }
        Piece piece(buf.data() + pos, len - pos);
        pos = len;
        co_return piece;
      }
      case Framing::Chunked:
        break;
    }
    while (remaining == 0) {
      if (in_chunk) {
        auto end = co_await line(2);
        if (!end) co_return fail(std::move(end.error()));
        if (*end != "\r\n") co_return fail(error(end->size() < 2 && !end->ends_with('\n') && eof
                                                     ? Failure::ChunkEndCut
                                                     : Failure::ChunkEnd));
        in_chunk = false;
      }
      auto size_line = co_await line(rules.limits.max_chunk_line);
      if (!size_line) co_return fail(std::move(size_line.error()));
      auto size = hh::parse_chunk_size_line(*size_line);
      if (!size) {
        const bool cut = !size_line->ends_with('\n') && eof;
        co_return fail(error(cut ? Failure::ChunkSizeCut : Failure::ChunkSize, std::move(size.error())));
      }
      if (*size == 0) {
        for (;;) {
          auto trailer = co_await line(rules.limits.max_head);
          if (!trailer) co_return fail(std::move(trailer.error()));
          if (!trailer->ends_with("\r\n")) co_return fail(error(Failure::TrailerCut));
          if (*trailer == "\r\n") break;
        }
        done = true;
        co_return Piece{};
      }
      if (cap() && *size > *cap() - taken) co_return fail(error(Failure::TooLarge));
      remaining = *size;
      in_chunk = true;
    }
    co_return co_await take_counted(Failure::ChunkDataCut);
  }

  asio::awaitable<Result<std::span<const std::uint8_t>>> next_piece() {
    if (done) co_return std::span<const std::uint8_t>{};
    if (!checked_length) {
      checked_length = true;
      if (cap() && framing == Framing::Length && remaining > *cap()) {
        done = true;
        co_return fail(error(Failure::TooLarge));
      }
    }
    auto piece = co_await raw_piece();
    if (!piece) {
      done = true;
      co_return fail(std::move(piece.error()));
    }
    if (cap() && piece->size() > *cap() - taken) {
      done = true;
      co_return fail(error(Failure::TooLarge));
    }
    taken += piece->size();
    co_return *piece;
  }

  asio::awaitable<Result<BodyBytes>> bytes() {
    BodyBytes out;
    if (framing == Framing::Length && !done) {
      if (cap() && remaining > *cap()) {
        done = true;
        co_return fail(error(Failure::TooLarge));
      }
      out.reserve(static_cast<std::size_t>(remaining));
    }
    for (;;) {
      // What the read buffer holds, piece by piece; once it is empty, a
      // body of known length goes from the stream straight into its room.
      if (framing == Framing::Length && !done && pos == len && remaining > 0) {
        checked_length = true;
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(remaining));
        const std::span<std::uint8_t> room(out.data() + at, out.size() - at);
        auto got = co_await read_stream(room);
        out.resize(at + (got ? *got : 0));
        if (!got || *got == 0) {
          done = true;
          co_return fail(got ? error(Failure::BodyCut) : std::move(got.error()));
        }
        remaining -= *got;
        taken += *got;
        continue;
      }
      auto piece = co_await next_piece();
      if (!piece) co_return fail(std::move(piece.error()));
      if (piece->empty()) break;
      out.insert(out.end(), piece->begin(), piece->end());
    }
    co_return out;
  }
};

namespace {

std::unique_ptr<Response::State> new_state(const ResponseRules& rules, const Bounds& bounds) {
  auto state = std::make_unique<Response::State>();
  state->rules = rules;
  state->buf.resize(std::max<std::size_t>(rules.limits.read_buffer, 1));
  state->deadline = bounds.deadline;
  if (bounds.response) state->response_deadline = Clock::now() + *bounds.response;
  state->idle = bounds.idle;
  return state;
}

}  // namespace

asio::awaitable<Result<Response>> receive(koru_common::ProxyStreamPtr stream, std::string_view method,
                                          boost::urls::url url, ResponseRules rules, Bounds bounds) {
  auto state = new_state(rules, bounds);
  state->owned = std::move(stream);
  state->stream = state->owned.get();
  state->url = std::move(url);
  auto head = state->read_head(method);
  if (auto got = co_await std::move(head); !got) co_return fail(std::move(got.error()));
  co_return Response(std::move(state));
}

asio::awaitable<Result<void>> write_request(koru_common::ProxyStream& stream, std::span<const std::uint8_t> wire,
                                            std::optional<Clock::time_point> deadline) {
  const auto wrote = [](koru_common::IoResult<void> r) -> Result<void> {
    if (r) return {};
    Error e = failed(Failure::Write, r.error().message());
    e.io = std::move(r.error());
    return fail(std::move(e));
  };
  auto write = koru_common::write_all(stream, wire);
  if (deadline) {
    auto written = co_await koru_common::within(std::move(write), *deadline);
    if (!written) co_return fail(failed(Failure::Timeout));
    if (auto w = wrote(std::move(*written)); !w) co_return fail(std::move(w.error()));
  } else if (auto w = wrote(co_await std::move(write)); !w) {
    co_return fail(std::move(w.error()));
  }
  co_return wrote(co_await stream.flush());
}

asio::awaitable<Result<Response>> exchange(koru_common::ProxyStream& stream, std::span<const std::uint8_t> wire,
                                           std::string_view method, ResponseRules rules, Bounds bounds) {
  auto writing = write_request(stream, wire, bounds.deadline);
  if (auto w = co_await std::move(writing); !w) co_return fail(std::move(w.error()));
  auto state = new_state(rules, bounds);
  state->stream = &stream;
  auto head = state->read_head(method);
  if (auto got = co_await std::move(head); !got) co_return fail(std::move(got.error()));
  co_return Response(std::move(state));
}

Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const noexcept { return state_->status; }
const HeaderPairs& Response::headers() const noexcept { return state_->headers; }
const boost::urls::url& Response::url() const noexcept { return state_->url; }

bool Response::reusable() const noexcept {
  return state_->http11 && !state_->close && state_->framing != State::Framing::UntilClose;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, value] : state_->headers) {
    if (!hh::iequals(n, name)) continue;
    std::string_view v = value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  }
  return std::nullopt;
}

asio::awaitable<Result<std::span<const std::uint8_t>>> Response::next_piece() { return state_->next_piece(); }

asio::awaitable<Result<BodyBytes>> Response::bytes() { return state_->bytes(); }

asio::awaitable<Result<std::string>> Response::text() {
  std::string out;
  for (;;) {
    auto piece = co_await state_->next_piece();
    if (!piece) co_return fail(std::move(piece.error()));
    if (piece->empty()) break;
    out.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
  co_return out;
}

}  // namespace koru_transport::http
