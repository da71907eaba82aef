#include "koru_transport/ws.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <koru_common/base64.hpp>
#include <koru_common/log.hpp>

#include "http1_head.hpp"
#include <koru_common/sync/wake.hpp>
#include <koru_common/task.hpp>
#include <koru_common/time/clock.hpp>
#include "ws_conn.hpp"

namespace koru_transport {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::ProxyStreamPtr;
using koru_common::Result;

namespace ws {

namespace {

constexpr std::string_view kDefaultEarlyName = "Sec-WebSocket-Protocol";
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kMaxHead = 16384;

bool valid_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7F);
  });
}

bool uri_byte(unsigned char c) { return c > 0x20 && c != 0x7F && c != '#'; }

// The name as written on the wire: lower case, but for two that servers
// commonly expect in their usual spelling.
std::string wire_name(std::string_view name) {
  std::string lower = http1_head::to_lower(name);
  if (lower == "sec-websocket-protocol") return "Sec-WebSocket-Protocol";
  if (lower == "origin") return "Origin";
  return lower;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = value.find(',');
    const std::string_view item = trim(value.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<UpgradeRequest, std::string> build_upgrade_request(
    std::string_view uri, std::string_view host,
    const std::vector<std::pair<std::string, std::string>>& extra_headers, std::string_view early_name,
    std::string_view early_value) {
  std::string_view rest = uri;
  if (rest.starts_with("ws://"))
    rest.remove_prefix(5);
  else if (rest.starts_with("wss://"))
    rest.remove_prefix(6);
  else
    return fail(std::string("invalid uri scheme"));
  const auto cut = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, cut);
  if (authority.empty()) return fail(std::string("empty uri authority"));
  for (char c : authority) {
    const auto u = static_cast<unsigned char>(c);
    if (!(http1_head::is_token_char(u) ||
          std::string_view(":[]@!$&'()*+,;=%").find(c) != std::string_view::npos))
      return fail(std::string("invalid uri character"));
  }
  std::string target = cut == std::string_view::npos ? std::string("/") : std::string(rest.substr(cut));
  if (target.front() == '?') target.insert(target.begin(), '/');
  if (!std::all_of(target.begin(), target.end(),
                   [](char c) { return uri_byte(static_cast<unsigned char>(c)); }))
    return fail(std::string("invalid uri character"));
  if (!valid_value(host)) return fail(std::string("failed to parse header value"));

  UpgradeRequest out;
  std::uint8_t key[16];
  RAND_bytes(key, sizeof key);
  out.key = koru_common::base64::encode_standard(key);
  std::string& t = out.text;
  t.reserve(256 + early_value.size());
  t += "GET " + target + " HTTP/1.1\r\nHost: ";
  t += host;
  t += "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
  t += out.key;
  t += "\r\n";
  auto add = [&](std::string_view name, std::string_view value) -> Result<void, std::string> {
    if (!http1_head::is_token(name)) return fail(std::string("invalid HTTP header name"));
    if (!valid_value(value)) return fail(std::string("failed to parse header value"));
    t += wire_name(name);
    t += ": ";
    t += value;
    t += "\r\n";
    if (http1_head::equals_ignore_case(name, "sec-websocket-protocol")) {
      out.asks_protocol = true;
      for (auto& p : split_list(value)) out.protocols.push_back(std::move(p));
    }
    return {};
  };
  for (const auto& [name, value] : extra_headers)
    if (auto r = add(name, value); !r) return fail(std::move(r.error()));
  if (!early_value.empty())
    if (auto r = add(early_name, early_value); !r) return fail(std::move(r.error()));
  t += "\r\n";
  return out;
}

std::vector<std::pair<std::string, std::string>> headers_without_host(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : headers)
    if (!http1_head::equals_ignore_case(h.first, "host")) out.push_back(h);
  return out;
}

namespace {

// A handshake failure: an io error of the stream below, or the client's text.
struct HandshakeError {
  std::optional<IoError> io;
  std::string text;
};

Result<void, std::string> check_answer(const http1_head::Response& r, const UpgradeRequest& req) {
  if (r.status != 101)
    return fail("unexpected HTTP status " + std::to_string(r.status) + ", expected 101 Switching Protocols");
  const auto* upgrade = r.find("upgrade");
  if (!upgrade || !http1_head::equals_ignore_case(trim(upgrade->value), "websocket"))
    return fail(std::string("missing or invalid Upgrade header"));
  const auto* connection = r.find("connection");
  bool has_upgrade_token = false;
  if (connection)
    for (const auto& token : split_list(connection->value))
      has_upgrade_token |= http1_head::equals_ignore_case(token, "upgrade");
  if (!has_upgrade_token) return fail(std::string("missing or invalid Connection header"));
  const std::string joined = req.key + std::string(kGuid);
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size(), digest);
  const auto* accept = r.find("sec-websocket-accept");
  if (!accept || trim(accept->value) != koru_common::base64::encode_standard(digest))
    return fail(std::string("Sec-WebSocket-Accept mismatch"));
  const auto* protocol = r.find("sec-websocket-protocol");
  if (req.asks_protocol) {
    if (!protocol) return fail(std::string("server answered without the requested subprotocol"));
    const std::string_view chosen = trim(protocol->value);
    if (std::find(req.protocols.begin(), req.protocols.end(), chosen) == req.protocols.end())
      return fail(std::string("server chose a subprotocol that was not requested"));
  } else if (protocol) {
    return fail(std::string("server chose a subprotocol although none was requested"));
  }
  return {};
}

asio::awaitable<Result<std::unique_ptr<WsConn>, HandshakeError>> handshake(ProxyStreamPtr inner,
                                                                           UpgradeRequest req) {
  auto w = co_await koru_common::write_all(
      *inner, std::span(reinterpret_cast<const std::uint8_t*>(req.text.data()), req.text.size()));
  if (!w) co_return fail(HandshakeError{std::move(w.error()), {}});
  if (auto f = co_await inner->flush(); !f) co_return fail(HandshakeError{std::move(f.error()), {}});
  std::vector<std::uint8_t> head;
  std::size_t searched = 0;
  for (;;) {
    const std::size_t at = head.size();
    head.resize(at + 4096);
    auto n = co_await inner->read(std::span(head.data() + at, 4096));
    head.resize(at + (n ? *n : 0));
    if (!n) co_return fail(HandshakeError{std::move(n.error()), {}});
    if (*n == 0) co_return fail(HandshakeError{std::nullopt, "connection closed during the handshake"});
    if (auto end = http1_head::find_terminator(head, searched)) {
      auto parsed = http1_head::parse_response(std::span(head.data(), *end), 64);
      if (!parsed) co_return fail(HandshakeError{std::nullopt, "invalid HTTP response: " + parsed.error()});
      if (auto ok = check_answer(*parsed, req); !ok) co_return fail(HandshakeError{std::nullopt, ok.error()});
      head.erase(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(*end));
      co_return std::make_unique<WsConn>(std::move(inner), std::move(head));
    }
    if (head.size() > kMaxHead) co_return fail(HandshakeError{std::nullopt, "HTTP response head too large"});
    searched = head.size() >= 3 ? head.size() - 3 : 0;
  }
}

std::string timeout_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return "ws upgrade timed out after " + std::to_string(ms / 1000) + "s";
  return "ws upgrade timed out after " + std::to_string(ms) + "ms";
}

asio::awaitable<Result<std::unique_ptr<WsConn>, HandshakeError>> handshake_within(
    ProxyStreamPtr inner, UpgradeRequest req, std::chrono::milliseconds deadline,
    std::shared_ptr<koru_common::time::TimeSource> time) {
  using namespace asio::experimental::awaitable_operators;
  if (!time) time = koru_common::time::steady_time_source();
  const auto at = koru_common::time::deadline_after(time->now(), deadline);
  auto outcome =
      co_await (handshake(std::move(inner), std::move(req)) || koru_common::time::sleep_until(*time, at));
  if (outcome.index() == 1) co_return fail(HandshakeError{std::nullopt, timeout_text(deadline)});
  co_return std::move(std::get<0>(outcome));
}

// The upgrade of the early-data path, run as a task of its own: its result
// and a channel that is closed (waking every waiter) once it is in.
struct Upgrade {
  explicit Upgrade(const asio::any_io_executor& ex) : done(ex) {}
  koru_common::sync::Event done;
  std::mutex mutex;
  std::optional<IoResult<std::unique_ptr<WsConn>>> result;
};

asio::awaitable<void> upgrade_task(std::shared_ptr<Upgrade> up, ProxyStreamPtr inner, UpgradeRequest req,
                                   std::chrono::milliseconds deadline,
                                   std::shared_ptr<koru_common::time::TimeSource> time) {
  auto r = co_await handshake_within(std::move(inner), std::move(req), deadline, std::move(time));
  IoResult<std::unique_ptr<WsConn>> out = fail(IoError());
  if (r) {
    out = std::move(*r);
  } else if (r.error().io) {
    out = fail(std::move(*r.error().io));
  } else {
    const bool timed_out = r.error().text.starts_with("ws upgrade timed out");
    out = fail(IoError(timed_out ? IoErrorKind::TimedOut : IoErrorKind::Other, std::move(r.error().text)));
  }
  {
    std::lock_guard lock(up->mutex);
    up->result = std::move(out);
  }
  up->done.set();
}

}  // namespace

// The stream of the transport: early data buffered, upgrade running, or open.
class WsStream final : public koru_common::ProxyStream {
 public:
  struct Pending {
    std::string uri, host, early_name;
    std::vector<std::pair<std::string, std::string>> headers;
    ProxyStreamPtr inner;
    std::vector<std::uint8_t> early;
    std::size_t limit = 0;
    std::chrono::milliseconds deadline;
    std::shared_ptr<koru_common::time::TimeSource> time;
  };

  WsStream(Pending pending, asio::any_io_executor executor)
      : pending_(std::move(pending)), executor_(std::move(executor)), state_(State::AwaitingEarlyData) {}
  explicit WsStream(std::unique_ptr<WsConn> conn) : conn_(std::move(conn)), state_(State::Open) {}
  // A stream dropped while its upgrade runs takes the upgrade with it (and
  // the inner stream the upgrade holds).
  ~WsStream() override {
    if (upgrade_task_) upgrade_task_->abort();
  }

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (auto o = co_await ensure_open(); !o) co_return fail(std::move(o.error()));
    for (;;) {
      if (pos_ < payload_.size()) {
        const std::size_t n = std::min(buf.size(), payload_.size() - pos_);
        std::copy_n(payload_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        if (pos_ == payload_.size()) {
          payload_.clear();
          pos_ = 0;
        }
        co_return n;
      }
      auto m = co_await conn_->next_message(payload_);
      pos_ = 0;
      if (!m) co_return fail(std::move(m.error()));
      if (*m == MessageKind::End) co_return std::size_t{0};
    }
  }

  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (state_ == State::AwaitingEarlyData) {
      const std::size_t n = std::min(data.size(), pending_.limit - pending_.early.size());
      pending_.early.insert(pending_.early.end(), data.begin(),
                            data.begin() + static_cast<std::ptrdiff_t>(n));
      if (pending_.early.size() == pending_.limit) start_upgrade();
      co_return n;
    }
    if (auto o = co_await ensure_open(); !o) co_return fail(std::move(o.error()));
    const std::size_t n = std::min(data.size(), kMaxPayloadPerMessage);
    auto s = co_await conn_->send_binary(data.first(n));
    if (!s) co_return fail(std::move(s.error()));
    co_return n;
  }

  asio::awaitable<IoResult<void>> flush() override {
    if (auto o = co_await ensure_open(); !o) co_return o;
    co_return co_await conn_->flush();
  }

  asio::awaitable<IoResult<void>> shutdown() override {
    if (auto o = co_await ensure_open(); !o) co_return o;
    co_return co_await conn_->close();
  }

 private:
  enum class State : std::uint8_t { AwaitingEarlyData, Upgrading, Open };

  void start_upgrade() {
    std::string value;
    if (!pending_.early.empty()) value = koru_common::base64::encode_url_nopad(pending_.early);
    auto req =
        build_upgrade_request(pending_.uri, pending_.host, pending_.headers, pending_.early_name, value);
    upgrade_ = std::make_shared<Upgrade>(executor_);
    if (!req) {
      // WsLayer::create checked the configuration; this cannot happen.
      upgrade_->result = fail(IoError(IoErrorKind::Other, "WsConfig produces a valid HTTP upgrade request"));
      upgrade_->done.set();
    } else {
      upgrade_task_ = koru_common::task::spawn(
          executor_, upgrade_task(upgrade_, std::move(pending_.inner), std::move(*req), pending_.deadline,
                                   pending_.time));
    }
    pending_ = Pending{};
    state_ = State::Upgrading;
  }

  asio::awaitable<IoResult<void>> ensure_open() {
    for (;;) {
      switch (state_) {
        case State::Open:
          co_return IoResult<void>{};
        case State::AwaitingEarlyData:
          start_upgrade();
          break;
        case State::Upgrading: {
          if (resolved_) co_return fail(IoError(IoErrorKind::Other, "ws upgrade task already resolved"));
          auto up = upgrade_;
          co_await up->done.wait();
          if (state_ != State::Upgrading) break;  // another operation took the result meanwhile
          if (resolved_) co_return fail(IoError(IoErrorKind::Other, "ws upgrade task already resolved"));
          resolved_ = true;
          std::optional<IoResult<std::unique_ptr<WsConn>>> r;
          {
            std::lock_guard lock(up->mutex);
            r = std::move(up->result);
          }
          if (!r) co_return fail(IoError(IoErrorKind::Other, "ws upgrade task ended without a result"));
          if (!*r) co_return fail(std::move(r->error()));
          conn_ = std::move(**r);
          upgrade_task_.reset();
          state_ = State::Open;
          break;
        }
      }
    }
  }

  Pending pending_;
  std::shared_ptr<Upgrade> upgrade_;
  koru_common::task::TaskPtr upgrade_task_;
  asio::any_io_executor executor_;
  std::unique_ptr<WsConn> conn_;
  std::vector<std::uint8_t> payload_;
  std::size_t pos_ = 0;
  State state_;
  bool resolved_ = false;
};

}  // namespace ws

Result<std::shared_ptr<WsLayer>, TransportError> WsLayer::create(
    WsConfig config, std::chrono::milliseconds deadline, std::shared_ptr<koru_common::time::TimeSource> time) {
  if (!config.host_header)
    return fail(TransportError::config(
        "ws: host_header must be set; fall back to the proxy server address in the config layer"));
  const std::string uri = "ws://" + *config.host_header + config.path;
  auto trial =
      ws::build_upgrade_request(uri, *config.host_header, config.extra_headers,
                                config.early_data_header_name.value_or(std::string(ws::kDefaultEarlyName)),
                                config.max_early_data != 0 ? "ZWFybHk" : "");
  if (!trial) return fail(TransportError::config("ws: invalid request config: " + trial.error()));
  for (const auto& h : config.extra_headers) {
    if (http1_head::equals_ignore_case(h.first, "host")) {
      koru_common::log::warn(ws::kTarget,
                             "ws: both host_header and extra_headers[\"Host\"] are set; host_header wins "
                             "(extra Host entry dropped)");
      break;
    }
  }
  return std::shared_ptr<WsLayer>(new WsLayer(std::move(config), deadline, std::move(time)));
}

asio::awaitable<StreamResult> WsLayer::wrap(ProxyStreamPtr inner) const {
  if (!config_.host_header) co_return fail(TransportError::config("host_header validated at WsLayer::new"));
  ws::WsStream::Pending p;
  p.host = *config_.host_header;
  p.uri = "ws://" + p.host + config_.path;
  p.headers = ws::headers_without_host(config_.extra_headers);
  std::size_t limit = config_.max_early_data;
  if (limit > ws::kEarlyDataCeiling) {
    koru_common::log::warn(ws::kTarget,
                           fmt::format("ws max-early-data {} exceeds the {}-byte ceiling; clamped", limit,
                                       ws::kEarlyDataCeiling));
    limit = ws::kEarlyDataCeiling;
  }
  p.early_name = config_.early_data_header_name.value_or(std::string(ws::kDefaultEarlyName));
  p.deadline = deadline_;
  p.time = time_;
  if (limit != 0) {
    p.inner = std::move(inner);
    p.limit = limit;
    auto stream = std::make_unique<ws::WsStream>(std::move(p), co_await asio::this_coro::executor);
    co_return ProxyStreamPtr(std::move(stream));
  }
  auto req = ws::build_upgrade_request(p.uri, p.host, p.headers, p.early_name, "");
  if (!req) co_return fail(TransportError::config(req.error()));
  auto conn = co_await ws::handshake_within(std::move(inner), std::move(*req), deadline_, time_);
  if (!conn) {
    if (conn.error().io) co_return fail(TransportError::io(std::move(*conn.error().io)));
    co_return fail(TransportError::websocket(std::move(conn.error().text)));
  }
  co_return ProxyStreamPtr(std::make_unique<ws::WsStream>(std::move(*conn)));
}

}  // namespace koru_transport
