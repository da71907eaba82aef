// The page's door: one loopback HTTP/1.1 server on the main loop.
//
//   GET  /boot?t=TOKEN   the cookie, then 303 to /index.html
//   POST /ipc            {"cmd": name, "args": {...}} through the command table,
//                        or {"calls": [{"cmd", "args"}, ...]}: the calls
//                        together, one JSON line {"i": index, "ok"|"err"} each
//                        as it ends (the browser holds at most six requests to
//                        one host at a time; a batch is one of them). Batches
//                        share DoorLimits::max_batch_calls calls in flight,
//                        taking turns; a batch whose client went stops.
//   GET  /events         Server-Sent Events, one "event:"/"data:" pair per emit
//   GET  /pendra/...     the installed UI package (UiAssetSource)
//   GET  /...            the built-in page
//
// Everything but /boot needs the cookie and Host "127.0.0.1:PORT"; /ipc also
// our Origin and "X-Pendra-Ipc: 1". No answer carries CORS headers, and a
// request with another Origin is refused, so a page of another origin (even
// another port of 127.0.0.1, which shares our cookies' site) reads nothing;
// nor may it show our page in a frame (X-Frame-Options and frame-ancestors).
//
// Any local user reaches the port: idle connections are closed at the head
// deadline or, past the connection limit, by newer ones, and an accept that
// fails (no descriptor left) pauses before the next one, so the loop that
// also runs every other main-loop task never spins.

#include "pendra_app/door.hpp"

#include <sys/socket.h>

#include <openssl/mem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <koru_common/backoff.hpp>
#include <koru_common/deadline_read.hpp>
#include <koru_common/http_head.hpp>
#include <koru_common/log.hpp>
#include <koru_common/log_window.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/sole_socket.hpp>
#include <koru_common/stream.hpp>

#include "door/builtin_assets.hpp"
#include "pendra_app/app.hpp"
#include "pendra_app/command_table.hpp"
#include "pendra_service/service.hpp"

namespace pendra_app {
namespace {

namespace hh = koru_common::http_head;
namespace log = koru_common::log;
using koru_common::IoResult;

constexpr std::string_view kLog = "pendra_app::door";
constexpr std::string_view kCookieName = "pendra_door";
// The largest /ipc body (a settings backup being imported is the biggest).
constexpr std::uint64_t kMaxBody = 8 * 1024 * 1024;
// Calls in one batch at most.
constexpr std::size_t kMaxBatchCalls = 4096;
// Event bytes waiting for one stream that does not read them.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
// A failure that repeats (accepts without a descriptor left, connections
// past the limit) is logged once in this.
constexpr auto kRepeatLogInterval = std::chrono::seconds(10);

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  RAND_bytes(raw.data(), raw.size());
  std::string out;
  out.reserve(bytes * 2);
  for (auto b : raw) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::string boot_address(std::uint16_t port, std::string_view token) {
  return fmt::format("http://127.0.0.1:{}/boot?t={}", port, token);
}

bool same_secret(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string content_security_policy(std::uint16_t port) {
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data:; font-src 'self' data:; connect-src 'self' ipc: http://127.0.0.1:{}; "
      "object-src 'none'; frame-src 'none'; media-src 'none'; form-action 'none'; base-uri 'none'; "
      "frame-ancestors 'none'",
      port);
}

std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// The body as JSON; discarded when it is no JSON. Levels past kMaxBodyDepth
// are dropped while parsing (the parser itself keeps no stack of calls) and
// reported through `too_deep`: copying or dumping such a value would recurse
// once per level.
nlohmann::json parse_body(std::string_view body, bool& too_deep) {
  too_deep = false;
  return nlohmann::json::parse(
      body,
      [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        const bool opens =
            event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
        // `depth` counts the levels around the one that opens.
        if (opens && depth >= kMaxBodyDepth) too_deep = true;
        return !too_deep;
      },
      false);
}

// The values of every header named `name` (any case), trimmed.
std::vector<std::string_view> header_values(const std::vector<hh::HeaderLine>& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& h : headers)
    if (hh::iequals(h.name, name)) out.push_back(hh::trim_http_space(h.value));
  return out;
}

// The one header named `name`; none when it is absent or repeated.
std::optional<std::string_view> single_header(const std::vector<hh::HeaderLine>& headers, std::string_view name) {
  auto values = header_values(headers, name);
  if (values.size() != 1) return std::nullopt;
  return values.front();
}

// The value of `key` in a query ("a=1&t=abc"), undecoded.
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

struct Response {
  int status = 200;
  std::string_view reason = "OK";
  std::vector<std::pair<std::string_view, std::string>> headers;
  std::string body;
};

Response text_response(int status, std::string_view reason, std::string text) {
  Response r{status, reason, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
  return r;
}

Response refused(std::string text) { return text_response(403, "Forbidden", std::move(text)); }

std::string render(const Response& r, bool keep_alive) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, r.reason);
  for (const auto& [name, value] : r.headers) fmt::format_to(std::back_inserter(out), "{}: {}\r\n", name, value);
  fmt::format_to(std::back_inserter(out),
                 "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nCache-Control: no-store\r\n"
                 "Content-Length: {}\r\nConnection: {}\r\n\r\n",
                 r.body.size(), keep_alive ? "keep-alive" : "close");
  out += r.body;
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One accepted connection; bytes read past a request (the next one of a
// keep-alive connection) are served again to the next read.
class Conn final : public koru_common::ProxyStream {
 public:
  explicit Conn(asio::ip::tcp::socket socket) : tcp_(std::move(socket)) {}

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (!carry_.empty()) {
      const std::size_t n = std::min(buf.size(), carry_.size());
      std::copy_n(carry_.begin(), n, buf.begin());
      carry_.erase(carry_.begin(), carry_.begin() + std::ptrdiff_t(n));
      co_return n;
    }
    auto op = tcp_.read(buf);
    co_return co_await std::move(op);
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    return tcp_.write(data);
  }
  asio::awaitable<IoResult<void>> flush() override { return tcp_.flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { return tcp_.shutdown(); }

  // True once the peer has ended its side or the connection broke; what
  // it sent stays to be read.
  bool peer_gone() {
    char byte = 0;
    const ssize_t n = ::recv(tcp_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  void unread(std::vector<std::uint8_t> bytes) { carry_.insert(carry_.begin(), bytes.begin(), bytes.end()); }
  void close() {
    std::error_code ignored;
    tcp_.socket().close(ignored);
  }

  // Since when it waits for the head of its next request; none while a
  // request is read or served.
  std::optional<std::chrono::steady_clock::time_point> waiting_since;

 private:
  koru_common::TcpProxyStream tcp_;
  std::vector<std::uint8_t> carry_;
};

// An open /events stream: what is still to be written, in order.
struct EventStream {
  std::shared_ptr<Conn> conn;
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  bool writing = false;
};

// One batch being answered (main loop only).
struct BatchRun {
  explicit BatchRun(asio::any_io_executor ex) : wake(ex) {}
  std::deque<std::string> ready;  // answers not written yet
  asio::steady_timer wake;        // an answer, a place or the client's going
  std::size_t granted = 0;        // places handed to it, not used yet
  bool gone = false;              // its client has gone
  bool over = false;              // it starts nothing more
};

struct State : std::enable_shared_from_this<State> {
  State(App& a, const CommandTable& t, std::shared_ptr<UiAssetSource> u, DoorLimits l)
      : app(a), table(t), ui(std::move(u)), limits(l), acceptor(a.main_loop) {}

  App& app;
  const CommandTable& table;
  std::shared_ptr<UiAssetSource> ui;
  const DoorLimits limits;
  asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
  // The boot tokens not spent yet (main loop only): the one made at open,
  // and the latest fresh one (the window's); empty once spent. Then those
  // handed to browsers of the user's own, the newest last.
  std::string token;
  std::string fresh_token;
  std::deque<std::string> handed_tokens;
  std::string boot_url;  // with `token`
  std::string cookie;
  std::string host;    // "127.0.0.1:PORT"
  std::string origin;  // "http://127.0.0.1:PORT"
  std::string csp;
  bool closed = false;
  // Main loop only.
  std::unordered_set<std::shared_ptr<Conn>> conns;
  std::vector<std::shared_ptr<EventStream>> streams;
  // Calls of batches that hold a place (running, or answered and the place
  // handed on), and the batches waiting for one, longest first.
  std::size_t batch_calls_running = 0;
  std::deque<std::shared_ptr<BatchRun>> waiting_for_place;
  koru_common::log::WarnWindow accept_errors{kRepeatLogInterval, 1};
  koru_common::log::WarnWindow over_limit{kRepeatLogInterval, 1};

  void shutdown() {
    if (std::exchange(closed, true)) return;
    std::error_code ignored;
    acceptor.close(ignored);
    for (const auto& c : conns) c->close();
    streams.clear();
  }

  void broadcast(const std::string& message) {
    // A page that stops reading loses its stream rather than growing it
    // without end.
    std::vector<std::shared_ptr<EventStream>> stalled;
    for (const auto& s : streams) {
      if (s->queued_bytes + message.size() > kMaxQueuedBytes) {
        stalled.push_back(s);
        continue;
      }
      s->queue.push_back(message);
      s->queued_bytes += message.size();
      if (!s->writing) start_writer(s);
    }
    for (const auto& s : stalled) {
      s->conn->close();
      drop_stream(s);
    }
  }

  void start_writer(std::shared_ptr<EventStream> s) {
    s->writing = true;
    auto self = shared_from_this();
    auto drain = [self, s]() -> asio::awaitable<void> {
      while (!s->queue.empty()) {
        const std::string message = std::move(s->queue.front());
        s->queue.pop_front();
        s->queued_bytes -= message.size();
        auto op = koru_common::write_all(*s->conn, bytes_of(message));
        auto wrote = co_await std::move(op);
        if (!wrote) {
          self->drop_stream(s);
          break;
        }
      }
      s->writing = false;
    };
    asio::co_spawn(app.main_loop, std::move(drain), asio::detached);
  }

  void drop_stream(const std::shared_ptr<EventStream>& s) {
    s->queue.clear();
    s->queued_bytes = 0;
    std::erase(streams, s);
  }

  // ---- checks -------------------------------------------------------------

  bool host_ok(const hh::ParsedRequest& req) const {
    auto h = hh::find_host_header(req.headers);
    return h && *h == host;
  }

  bool cookie_ok(const hh::ParsedRequest& req) const {
    bool ok = false;
    for (std::string_view line : header_values(req.headers, "Cookie")) {
      while (!line.empty()) {
        const std::size_t semi = line.find(';');
        const std::string_view pair = hh::trim_http_space(line.substr(0, semi));
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == kCookieName &&
            same_secret(pair.substr(eq + 1), cookie))
          ok = true;
        if (semi == std::string_view::npos) break;
        line.remove_prefix(semi + 1);
      }
    }
    return ok;
  }

  // No Origin (a same-origin navigation or fetch without one) or ours.
  bool no_foreign_origin(const hh::ParsedRequest& req) const {
    for (std::string_view o : header_values(req.headers, "Origin"))
      if (o != origin) return false;
    return true;
  }

  // Why a page request may not pass, or none.
  std::optional<std::string> page_refusal(const hh::ParsedRequest& req) const {
    if (!host_ok(req)) return "bad host";
    if (!cookie_ok(req)) return "not signed in";
    if (!no_foreign_origin(req)) return "foreign origin";
    return std::nullopt;
  }

  std::optional<std::string> ipc_refusal(const hh::ParsedRequest& req) const {
    if (!host_ok(req)) return "bad host";
    if (!cookie_ok(req)) return "not signed in";
    auto o = single_header(req.headers, "Origin");
    if (!o || *o != origin) return "bad origin";
    auto marker = single_header(req.headers, "X-Pendra-Ipc");
    if (!marker || *marker != "1") return "missing X-Pendra-Ipc";
    return std::nullopt;
  }

  // ---- answers ------------------------------------------------------------

  // A token opens the door once.
  Response boot(std::string_view query) {
    auto t = query_value(query, "t");
    std::string* spent = nullptr;
    for (std::string* live : {&token, &fresh_token})
      if (t && !live->empty() && same_secret(*t, *live)) spent = live;
    auto handed = handed_tokens.end();
    for (auto it = handed_tokens.begin(); it != handed_tokens.end(); ++it)
      if (t && same_secret(*t, *it)) handed = it;
    if (spent == nullptr && handed == handed_tokens.end()) return refused("bad token");
    if (spent != nullptr) spent->clear();
    if (handed != handed_tokens.end()) handed_tokens.erase(handed);
    Response r{303, "See Other", {}, {}};
    r.headers.emplace_back("Location", "/index.html");
    r.headers.emplace_back("Set-Cookie",
                           fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kCookieName, cookie));
    return r;
  }

  Response asset(std::string_view content_type, std::string bytes) const {
    Response r{200, "OK", {}, std::move(bytes)};
    r.headers.emplace_back("Content-Type", std::string(content_type));
    r.headers.emplace_back("Content-Security-Policy", csp);
    return r;
  }

  Response static_file(std::string_view path) const {
    constexpr std::string_view kUiRoot = "/pendra/";
    if (path == "/pendra" || path.starts_with(kUiRoot)) {
      std::string_view rel = path.substr(std::min(path.size(), kUiRoot.size()));
      while (rel.starts_with('/')) rel.remove_prefix(1);
      if (rel.empty()) rel = "index.html";
      // A path that could leave the package folder is never looked up.
      const bool escapes = rel.find("..") != std::string_view::npos || rel.find('\\') != std::string_view::npos ||
                           rel.find(':') != std::string_view::npos;
      if (!escapes && ui)
        if (auto found = ui->find(rel)) return asset(found->content_type, std::move(found->bytes));
      return text_response(404, "Not Found", "not found");
    }
    std::string_view rel = path;
    while (rel.starts_with('/')) rel.remove_prefix(1);
    if (rel.empty()) rel = "index.html";
    for (const auto& a : door::builtin_assets())
      if (a.path == rel) return asset(content_type_for(rel), std::string(a.bytes));
    return text_response(404, "Not Found", "not found");
  }

  // {"ok": value}, or {"err": text} with "kind" beside it when the refusal
  // has one, after `prefix` (the batch's index). A value written as text by
  // its body (a listing of thousands of rows) goes in as it is.
  static std::string answer_object(Answer a, std::string_view prefix = {}) {
    std::string body;
    if (a) {
      auto* written = std::get_if<JsonText>(&*a);
      const std::string value =
          written != nullptr ? std::move(written->text) : dump(std::get<nlohmann::json>(*a));
      body.reserve(prefix.size() + value.size() + 7);
      body += '{';
      body += prefix;
      body += "\"ok\":";
      body += value;
      body += '}';
    } else {
      nlohmann::json refusal{{"err", std::move(a.error().text)}};
      if (!a.error().kind.empty()) refusal["kind"] = std::move(a.error().kind);
      body = dump(refusal);
      if (!prefix.empty()) body.insert(1, prefix);
    }
    return body;
  }
  static Response ipc_answer(Answer a) {
    return Response{200, "OK", {{"Content-Type", "application/json"}}, answer_object(std::move(a))};
  }

  // Runs one call through the table (the arguments move into it); the
  // answer comes back on the main loop.
  asio::awaitable<Answer> call(std::string name, std::optional<nlohmann::json> args) {
    auto self = shared_from_this();
    auto init = [self, name = std::move(name), args = std::move(args)](auto handler) mutable {
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      auto loop = self->app.main_loop;
      auto done = [h, loop](Answer a) {
        asio::post(loop, [h, a = std::move(a)]() mutable { (*h)(std::move(a)); });
      };
      if (!self->table.invoke(self->app, name, std::move(args), done)) done(koru_common::fail(not_found(name)));
    };
    auto op = asio::async_initiate<decltype(asio::use_awaitable), void(Answer)>(std::move(init), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  // The answers of a batch as its calls end, one line each; the connection
  // ends after the last. Every batch draws on the door's room for calls in
  // flight: a call starts only with a place of its own, and a batch that
  // must wait queues behind the others, so batches take turns. A call's place
  // is given back when it answers (to the batch waiting longest, if any).
  // A batch whose client has gone (its connection read to its end, or
  // broken) starts no further call. Main loop only, as are the answers'
  // queue and the room.
  asio::awaitable<void> batch(std::shared_ptr<Conn> conn, std::vector<std::pair<std::string, nlohmann::json>> calls) {
    auto self = shared_from_this();
    auto run = std::make_shared<BatchRun>(app.main_loop);
    // The client sends nothing more; reading tells us when it goes.
    auto watch = [run, conn]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 512> sink{};
      for (;;) {
        auto op = conn->read(sink);
        auto n = co_await std::move(op);
        if (!n || *n == 0) break;
      }
      run->gone = true;
      run->wake.cancel();
    };
    asio::co_spawn(app.main_loop, std::move(watch), asio::detached);

    constexpr std::string_view kHead =
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nConnection: close\r\n\r\n";
    auto head = koru_common::write_all(*conn, bytes_of(kHead));
    bool open = (co_await std::move(head)).has_value();
    std::size_t next = 0;     // the next call to start
    std::size_t running = 0;  // started, not answered yet
    while (open && !closed) {
      // Answers go out before anything new starts: a client that reads
      // slowly holds no more of them than it has calls running.
      if (!run->ready.empty()) {
        const std::string line = std::move(run->ready.front());
        run->ready.pop_front();
        --running;
        auto op = koru_common::write_all(*conn, bytes_of(line));
        open = (co_await std::move(op)).has_value();
        continue;
      }
      if (next == calls.size() && running == 0) break;
      if (run->gone || conn->peer_gone()) break;
      if (next < calls.size() && take_place(run)) {
        const std::size_t i = next++;
        ++running;
        auto done = [self, run, i](Answer a) {
          std::string line = answer_object(std::move(a), fmt::format("\"i\":{},", i)) + "\n";
          asio::post(self->app.main_loop, [self, run, line = std::move(line)]() mutable {
            self->give_back_place();
            run->ready.push_back(std::move(line));
            run->wake.cancel();
          });
        };
        auto& [name, args] = calls[i];
        if (!table.invoke(app, name, std::optional<nlohmann::json>(std::move(args)), done))
          done(koru_common::fail(not_found(name)));
        calls[i] = {};
        continue;
      }
      run->wake.expires_at(asio::steady_timer::time_point::max());
      std::error_code ignored;
      co_await run->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // Calls still running answer into the queue, which they keep alive, and
    // give their places back; the places this batch was given and did not
    // use go on to the next batch, and its calls not started are dropped.
    run->over = true;
    std::erase(waiting_for_place, run);
    for (; run->granted > 0; --run->granted) give_back_place();
  }

  // A place for one more call of `run`: one handed to it, a free one when
  // no batch waits before it, or none (it then waits in line, once).
  bool take_place(const std::shared_ptr<BatchRun>& run) {
    if (run->granted > 0) {
      --run->granted;
      return true;
    }
    if (waiting_for_place.empty() && batch_calls_running < limits.max_batch_calls) {
      ++batch_calls_running;
      return true;
    }
    if (std::find(waiting_for_place.begin(), waiting_for_place.end(), run) == waiting_for_place.end())
      waiting_for_place.push_back(run);
    return false;
  }

  // A call's place, free again: to the batch waiting longest, or to the room.
  void give_back_place() {
    while (!waiting_for_place.empty()) {
      auto run = std::move(waiting_for_place.front());
      waiting_for_place.pop_front();
      if (run->over) continue;
      ++run->granted;
      run->wake.cancel();
      return;
    }
    --batch_calls_running;
  }

  // The calls of a batch body, or the text of the refusal.
  static koru_common::Result<std::vector<std::pair<std::string, nlohmann::json>>, std::string> batch_calls(
      nlohmann::json& calls) {
    if (!calls.is_array()) return koru_common::fail(std::string("\"calls\" must be an array"));
    if (calls.size() > kMaxBatchCalls)
      return koru_common::fail(fmt::format("a batch holds at most {} calls", kMaxBatchCalls));
    std::vector<std::pair<std::string, nlohmann::json>> out;
    out.reserve(calls.size());
    for (auto& c : calls) {
      if (!c.is_object() || !c.contains("cmd") || !c["cmd"].is_string())
        return koru_common::fail(std::string("each call needs a \"cmd\" text"));
      auto it = c.find("args");
      out.emplace_back(c["cmd"].get<std::string>(), it == c.end() ? nlohmann::json::object() : std::move(*it));
    }
    return out;
  }

  // The answer to send, or none when a batch has answered on `conn` itself
  // (the connection then ends).
  asio::awaitable<std::optional<Response>> ipc(std::shared_ptr<Conn> conn, std::string_view query, std::string body) {
    std::string name;
    std::optional<nlohmann::json> args;
    bool too_deep = false;
    auto parsed = parse_body(body, too_deep);
    if (too_deep)
      co_return text_response(400, "Bad Request",
                              fmt::format("the body is nested deeper than {} levels", kMaxBodyDepth));
    if (parsed.is_object() && !parsed.contains("cmd") && parsed.contains("calls")) {
      auto calls = batch_calls(parsed["calls"]);
      if (!calls) co_return text_response(400, "Bad Request", std::move(calls.error()));
      auto op = batch(std::move(conn), std::move(*calls));
      co_await std::move(op);
      co_return std::nullopt;
    }
    if (!parsed.is_discarded()) {
      if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string())
        co_return text_response(400, "Bad Request", "the body needs a \"cmd\" text");
      name = parsed["cmd"].get<std::string>();
      auto it = parsed.find("args");
      args = it == parsed.end() ? nlohmann::json::object() : std::move(*it);
    } else {
      // Raw bytes: the command is named in the address and its payload is
      // no argument object.
      auto cmd = query_value(query, "cmd");
      if (!cmd) co_return text_response(400, "Bad Request", "the body is not JSON and no cmd is named");
      name = std::string(*cmd);
    }
    auto op = call(std::move(name), std::move(args));
    Answer answer = co_await std::move(op);
    co_return ipc_answer(std::move(answer));
  }

  // ---- one connection -----------------------------------------------------

  // By value: the awaitable runs after a temporary argument is gone.
  asio::awaitable<bool> send(Conn& conn, Response r, bool keep_alive) {
    const std::string bytes = render(r, keep_alive);
    auto op = koru_common::write_all(conn, bytes_of(bytes));
    auto wrote = co_await std::move(op);
    co_return wrote.has_value() && keep_alive;
  }

  // Reads exactly `length` body bytes by `deadline`; what follows stays for
  // the next read.
  static asio::awaitable<std::optional<std::string>> read_body(Conn& conn, std::uint64_t length,
                                                               std::chrono::steady_clock::time_point deadline) {
    std::string body(length, '\0');
    std::size_t have = 0;
    while (have < length) {
      auto op = koru_common::read_some_until(
          conn, std::span(reinterpret_cast<std::uint8_t*>(body.data()) + have, length - have), deadline);
      auto n = co_await std::move(op);
      if (!n || *n == 0) co_return std::nullopt;
      have += *n;
    }
    co_return body;
  }

  asio::awaitable<void> events(std::shared_ptr<Conn> conn) {
    auto stream = std::make_shared<EventStream>();
    stream->conn = conn;
    streams.push_back(stream);
    constexpr std::string_view kHead =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nConnection: keep-alive\r\n\r\n";
    stream->queue.emplace_front(kHead);
    stream->queued_bytes = kHead.size();
    start_writer(stream);
    // The stream lasts until the page goes away; what it sends is dropped.
    std::array<std::uint8_t, 512> sink{};
    for (;;) {
      auto op = conn->read(sink);
      auto n = co_await std::move(op);
      if (!n || *n == 0) break;
    }
    drop_stream(stream);
  }

  // One request; false ends the connection.
  asio::awaitable<bool> exchange(std::shared_ptr<Conn> conn) {
    conn->waiting_since = std::chrono::steady_clock::now();
    auto read = koru_common::within(hh::read_request_head(*conn), *conn->waiting_since + limits.head_deadline);
    auto timed = co_await std::move(read);
    conn->waiting_since.reset();
    if (!timed) co_return false;  // no head in time: the connection ends without a word
    auto& head = *timed;
    if (!head) {
      if (head.error().kind() == koru_common::IoErrorKind::InvalidData) {
        const bool too_large = head.error().message().find("too large") != std::string::npos;
        auto r = too_large ? text_response(431, "Request Header Fields Too Large", "request head too large")
                           : text_response(400, "Bad Request", "bad request head");
        auto op = send(*conn, r, false);
        co_await std::move(op);
      }
      co_return false;
    }
    conn->unread(std::move(head->rest));
    auto parsed = hh::parse_request_head(head->head);
    if (!parsed) {
      auto op = send(*conn, text_response(400, "Bad Request", std::string(parsed.error())), false);
      co_await std::move(op);
      co_return false;
    }
    const hh::ParsedRequest& req = *parsed;
    std::optional<std::uint64_t> body_length;  // none: chunked
    if (const auto* cl = std::get_if<hh::ContentLength>(&req.framing))
      body_length = cl->length;
    else if (std::holds_alternative<hh::NoBody>(req.framing))
      body_length = 0;
    bool keep_alive = req.version == "HTTP/1.1" && !hh::connection_has_token(req.headers, "close");
    // A body this server does not read ends the connection after the answer.
    if (body_length != std::uint64_t{0}) keep_alive = false;

    const std::string_view target = req.target;
    const std::size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    const bool get = req.method == "GET";

    Response r;
    if (req.method == "OPTIONS") {
      r = text_response(405, "Method Not Allowed", "preflight refused");
    } else if (path == "/boot") {
      if (!get)
        r = text_response(405, "Method Not Allowed", "method not allowed");
      else if (!host_ok(req))
        r = refused("bad host");
      else if (!no_foreign_origin(req))
        r = refused("foreign origin");
      else
        r = boot(query);
    } else if (path == "/ipc") {
      if (req.method != "POST") {
        r = text_response(405, "Method Not Allowed", "method not allowed");
      } else if (auto why = ipc_refusal(req)) {
        log::debug(kLog, "DOOR: ipc refused", {{"reason", *why}});
        r = refused(*why);
      } else if (!body_length) {
        r = text_response(411, "Length Required", "a Content-Length body is required");
      } else if (*body_length > kMaxBody) {
        r = text_response(413, "Content Too Large", "body too large");
      } else {
        auto body_op = read_body(*conn, *body_length, std::chrono::steady_clock::now() + limits.body_deadline);
        auto body = co_await std::move(body_op);
        if (!body) co_return false;
        keep_alive = req.version == "HTTP/1.1" && !hh::connection_has_token(req.headers, "close");
        auto op = ipc(conn, query, std::move(*body));
        auto answered = co_await std::move(op);
        if (!answered) co_return false;
        r = std::move(*answered);
      }
    } else if (!get) {
      r = text_response(405, "Method Not Allowed", "method not allowed");
    } else if (auto why = page_refusal(req)) {
      r = refused(*why);
    } else if (path == "/events") {
      if (body_length != std::uint64_t{0}) {
        r = text_response(400, "Bad Request", "no body expected");
      } else {
        auto op = events(conn);
        co_await std::move(op);
        co_return false;
      }
    } else {
      r = static_file(path);
    }
    auto op = send(*conn, r, keep_alive);
    co_return co_await std::move(op);
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> conn) {
    for (;;) {
      if (closed) break;
      auto op = exchange(conn);
      const bool more = co_await std::move(op);
      if (!more) break;
    }
    conn->close();
    conns.erase(conn);
  }

  // Room for one more connection past the limit: the one waiting longest
  // for a request head is closed. False when none waits.
  bool make_room() {
    std::shared_ptr<Conn> longest;
    for (const auto& c : conns)
      if (c->waiting_since && (!longest || *c->waiting_since < *longest->waiting_since)) longest = c;
    if (!longest) return false;
    longest->close();
    conns.erase(longest);
    return true;
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    koru_common::backoff::Delay delay = koru_common::backoff::kInitialDelay;
    for (;;) {
      asio::ip::tcp::socket socket(app.main_loop);
      asio::ip::tcp::endpoint peer;
      auto op = koru_common::sole_socket::accept(acceptor, socket, peer);
      const std::error_code ec = co_await std::move(op);
      if (closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      if (ec) {
        // No descriptor left (or the like): the same error again at once,
        // so the loop pauses and the rest of the main loop runs meanwhile.
        const auto err = koru_common::IoError::from_error_code(ec);
        if (auto held = accept_errors.admit("accept", std::chrono::steady_clock::now()))
          log::warn(kLog, "DOOR: accept failed", {{"error", ec.message()}, {"repeated", *held}});
        auto pause = koru_common::backoff::sleep_after_error(delay, err);
        co_await std::move(pause);
        if (closed) break;
        continue;
      }
      delay = koru_common::backoff::kInitialDelay;
      if (conns.size() >= limits.max_connections) {
        const bool room = make_room();
        if (auto held = over_limit.admit("over limit", std::chrono::steady_clock::now()))
          log::warn(kLog, "DOOR: open connections at the limit",
                    {{"limit", limits.max_connections},
                     {"closed", room ? "the one waiting longest for a request" : "the new one"},
                     {"repeated", *held}});
        if (!room) continue;  // the socket closes here
      }
      std::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      auto conn = std::make_shared<Conn>(std::move(socket));
      conn->waiting_since = std::chrono::steady_clock::now();
      conns.insert(conn);
      auto run = [self, conn]() -> asio::awaitable<void> {
        auto served = self->serve(conn);
        co_await std::move(served);
      };
      asio::co_spawn(app.main_loop, std::move(run), asio::detached);
    }
  }
};

class EventSink final : public pendra_service::UiEventSink {
 public:
  EventSink(std::weak_ptr<State> state, asio::any_io_executor loop) : state_(std::move(state)), loop_(loop) {}
  void emit(std::string_view event, const nlohmann::json& payload) override {
    // One line each: an event name never holds a line break, and compact JSON
    // writes none.
    std::string name(event);
    std::erase_if(name, [](char c) { return c == '\r' || c == '\n'; });
    std::string message = fmt::format("event: {}\ndata: {}\n\n", name, dump(payload));
    asio::post(loop_, [state = state_, message = std::move(message)] {
      if (auto s = state.lock(); s && !s->closed) s->broadcast(message);
    });
  }

 private:
  std::weak_ptr<State> state_;
  asio::any_io_executor loop_;
};

class DoorImpl final : public Door {
 public:
  explicit DoorImpl(std::shared_ptr<State> state)
      : state_(std::move(state)), sink_(std::make_shared<EventSink>(state_, state_->app.main_loop)) {}
  ~DoorImpl() override { close(); }

  std::uint16_t port() const override { return state_->port; }
  std::string boot_url() const override { return state_->boot_url; }
  std::string fresh_boot_url() override {
    state_->fresh_token = random_hex(32);
    return boot_address(state_->port, state_->fresh_token);
  }
  std::string handed_boot_url() override {
    auto& handed = state_->handed_tokens;
    if (handed.size() >= kHandedBootTokens) handed.pop_front();
    handed.push_back(random_hex(32));
    return boot_address(state_->port, handed.back());
  }
  std::shared_ptr<pendra_service::UiEventSink> events() override { return sink_; }
  void close() override {
    asio::dispatch(state_->app.main_loop, [s = state_] { s->shutdown(); });
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<EventSink> sink_;
};

}  // namespace

std::string_view content_type_for(std::string_view path) noexcept {
  const std::size_t dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},     {"json", "application/json; charset=utf-8"},
      {"png", "image/png"},                     {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                   {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},                  {"woff", "font/woff"},
      {"woff2", "font/woff2"},                  {"ttf", "font/ttf"},
  };
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

koru_common::Result<std::unique_ptr<Door>, std::string> Door::open(App& app, const CommandTable& table,
                                                                   std::shared_ptr<UiAssetSource> ui,
                                                                   DoorLimits limits) {
  koru_common::runtime::ignore_broken_pipe_signal();
  auto state = std::make_shared<State>(app, table, std::move(ui), limits);
  std::error_code ec;
  const asio::ip::tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  state->acceptor.open(where.protocol(), ec);
  if (!ec) state->acceptor.bind(where, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return koru_common::fail(fmt::format("页面通道无法监听 127.0.0.1: {}", ec.message()));
  state->port = state->acceptor.local_endpoint().port();
  state->token = random_hex(32);
  state->boot_url = boot_address(state->port, state->token);
  state->cookie = random_hex(32);
  state->host = fmt::format("127.0.0.1:{}", state->port);
  state->origin = fmt::format("http://{}", state->host);
  state->csp = content_security_policy(state->port);
  auto run = [state]() -> asio::awaitable<void> {
    auto op = state->accept_loop();
    co_await std::move(op);
  };
  asio::co_spawn(app.main_loop, std::move(run), asio::detached);
  koru_common::log::info(kLog, "DOOR: listening", {{"port", state->port}});
  return std::unique_ptr<Door>(std::make_unique<DoorImpl>(std::move(state)));
}

}  // namespace pendra_app
