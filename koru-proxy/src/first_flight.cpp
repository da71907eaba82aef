#include "first_flight.hpp"

#include <array>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>

namespace koru_proxy {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;

namespace first_flight {

namespace {
bool modern_suite(std::uint16_t s) {
  switch (s) {
    case 0x1301: case 0x1302: case 0x1303: case 0x1304: case 0x1305:  // TLS 1.3
    case 0xC02B: case 0xC02C: case 0xC02F: case 0xC030:                // ECDHE with AES-GCM
    case 0xCCA8: case 0xCCA9:                                          // ECDHE with ChaCha20-Poly1305
      return true;
    default: return false;
  }
}
}  // namespace

ClientHelloCheck classify_client_hello(std::span<const std::uint8_t> b) noexcept {
  using C = ClientHelloCheck;
  if (b.empty()) return C::Incomplete;
  if (b[0] != 22) return C::NotReplayable;
  if (b.size() >= 3 && (b[1] != 3 || b[2] < 1 || b[2] > 3)) return C::NotReplayable;
  if (b.size() < 5) return C::Incomplete;
  const std::size_t record = (static_cast<std::size_t>(b[3]) << 8) | b[4];
  if (record < 45 || record > 16384) return C::NotReplayable;
  if (b.size() > record + 5) return C::NotReplayable;
  // The handshake header and the fixed fields, as far as they are present.
  const auto body = b.subspan(5);
  if (!body.empty() && body[0] != 1) return C::NotReplayable;
  if (body.size() >= 4) {
    const std::size_t len = (static_cast<std::size_t>(body[1]) << 16) | (static_cast<std::size_t>(body[2]) << 8) | body[3];
    if (len != record - 4) return C::NotReplayable;
  }
  if (body.size() >= 6 && (body[4] != 3 || body[5] != 3)) return C::NotReplayable;
  if (body.size() >= 39 && body[38] != 0) return C::NotReplayable;  // session id must be empty
  if (body.size() >= 41) {
    const std::size_t suites = (static_cast<std::size_t>(body[39]) << 8) | body[40];
    if (suites < 2 || suites % 2 != 0 || 41 + suites > record) return C::NotReplayable;
    if (body.size() >= 41 + suites) {
      bool modern = false;
      for (std::size_t i = 0; i < suites; i += 2)
        modern = modern || modern_suite(static_cast<std::uint16_t>((body[41 + i] << 8) | body[42 + i]));
      if (!modern) return C::NotReplayable;
    }
  }
  return b.size() == record + 5 ? C::Complete : C::Incomplete;
}

}  // namespace first_flight

namespace {
constexpr std::string_view kTarget = "koru_proxy::first_flight";

IoError recovery_budget() { return IoError(IoErrorKind::TimedOut, "TLS first-flight recovery budget"); }
IoError unavailable() { return IoError(IoErrorKind::NotConnected, "TLS recovery connection unavailable"); }
}  // namespace

FirstFlightStream::FirstFlightStream(ProxyStreamPtr inner, Connector connector,
                                     std::chrono::steady_clock::duration budget,
                                     std::shared_ptr<koru_common::time::TimeSource> time)
    : budget_(budget),
      time_(time ? std::move(time) : koru_common::time::steady_time_source()),
      connector_(std::move(connector)),
      inner_(std::move(inner)) {}

void FirstFlightStream::stop_keeping() {
  done_ = true;
  first_flight_.clear();
  first_flight_.shrink_to_fit();
  deadline_.reset();
}

asio::awaitable<std::optional<IoResult<void>>> FirstFlightStream::try_redial(std::string_view reason) {
  using namespace asio::experimental::awaitable_operators;
  if (done_ || redialed_ ||
      first_flight::classify_client_hello(first_flight_) != first_flight::ClientHelloCheck::Complete)
    co_return std::nullopt;
  redialed_ = true;
  std::vector<std::uint8_t> kept = std::move(first_flight_);
  first_flight_.clear();
  const auto deadline = koru_common::time::deadline_after(time_->now(), budget_);
  inner_.reset();
  koru_common::log::debug(kTarget, "ss obfs-http: redialing once to replay a fresh TLS ClientHello",
                          {{"reason", std::string(reason)}, {"bytes", std::to_string(kept.size())}});
  deadline_ = deadline;
  auto redial = [](Connector connector, std::vector<std::uint8_t> bytes) -> asio::awaitable<IoResult<ProxyStreamPtr>> {
    auto stream = co_await connector();
    if (!stream) co_return fail(std::move(stream.error()));
    if (auto w = co_await koru_common::write_all(**stream, bytes); !w) co_return fail(std::move(w.error()));
    if (auto f = co_await (*stream)->flush(); !f) co_return fail(std::move(f.error()));
    co_return std::move(*stream);
  };
  auto raced =
      co_await (redial(connector_, std::move(kept)) || koru_common::time::sleep_until(*time_, deadline));
  if (raced.index() == 1) {
    stop_keeping();
    co_return IoResult<void>(fail(IoError(IoErrorKind::TimedOut, "TLS first-flight redial budget")));
  }
  auto stream = std::move(std::get<0>(raced));
  if (!stream) {
    stop_keeping();
    co_return IoResult<void>(fail(std::move(stream.error())));
  }
  inner_ = std::move(*stream);
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> FirstFlightStream::read(std::span<std::uint8_t> buf) {
  using namespace asio::experimental::awaitable_operators;
  if (done_ || shut_) {
    if (!inner_) co_return fail(unavailable());
    co_return co_await inner_->read(buf);
  }
  for (;;) {
    if (!inner_) co_return fail(unavailable());
    IoResult<std::size_t> n = std::size_t{0};
    if (deadline_) {
      if (time_->now() >= *deadline_) {
        inner_.reset();
        stop_keeping();
        co_return fail(recovery_budget());
      }
      auto raced = co_await (inner_->read(buf) || koru_common::time::sleep_until(*time_, *deadline_));
      if (raced.index() == 1) {
        inner_.reset();
        stop_keeping();
        co_return fail(recovery_budget());
      }
      n = std::move(std::get<0>(raced));
    } else {
      n = co_await inner_->read(buf);
    }
    if (n && *n > 0) {
      stop_keeping();
      co_return n;
    }
    if (n) {
      auto redial = co_await try_redial("peer-eof-before-tls-response");
      if (!redial) co_return std::size_t{0};
      if (!*redial) co_return fail(std::move(redial->error()));
      continue;
    }
    const auto kind = n.error().kind();
    if (kind == IoErrorKind::UnexpectedEof || kind == IoErrorKind::ConnectionReset) {
      auto redial = co_await try_redial("peer-error-before-tls-response");
      if (!redial) co_return n;
      if (!*redial) co_return fail(std::move(redial->error()));
      continue;
    }
    co_return n;
  }
}

asio::awaitable<IoResult<std::size_t>> FirstFlightStream::write(std::span<const std::uint8_t> data) {
  const bool keeping = !done_ && !redialed_;
  if (keeping) {
    const std::size_t total = first_flight_.size() + data.size();
    bool stop = first_flight::classify_client_hello(first_flight_) == first_flight::ClientHelloCheck::Complete ||
                total > first_flight::kMaxFirstFlight;
    if (!stop && total >= 5) {
      std::array<std::uint8_t, 5> header{};
      for (std::size_t i = 0; i < 5; ++i)
        header[i] = i < first_flight_.size() ? first_flight_[i] : data[i - first_flight_.size()];
      const std::size_t record = (static_cast<std::size_t>(header[3]) << 8) | header[4];
      if (record + 5 < total) stop = true;
    }
    if (stop) stop_keeping();
  }
  if (!inner_) co_return fail(unavailable());
  IoResult<std::size_t> n = co_await inner_->write(data);
  if (n && !done_ && !redialed_) {
    if ((first_flight_.empty() && *n > 0 && data[0] != 22) || first_flight_.size() + *n > first_flight::kMaxFirstFlight) {
      stop_keeping();
    } else {
      first_flight_.insert(first_flight_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(*n));
      if (first_flight::classify_client_hello(first_flight_) == first_flight::ClientHelloCheck::NotReplayable)
        stop_keeping();
    }
  }
  co_return n;
}

asio::awaitable<IoResult<void>> FirstFlightStream::flush() {
  if (!done_ && deadline_ && time_->now() >= *deadline_) {
    inner_.reset();
    stop_keeping();
    co_return fail(recovery_budget());
  }
  if (!inner_) co_return fail(unavailable());
  co_return co_await inner_->flush();
}

asio::awaitable<IoResult<void>> FirstFlightStream::shutdown() {
  shut_ = true;
  stop_keeping();
  if (!inner_) co_return IoResult<void>{};
  co_return co_await inner_->shutdown();
}

namespace transport_chain {

namespace {
Result<ProxyStreamPtr, ProxyError> lift(koru_transport::StreamResult r) {
  if (!r) return fail(r.error().into_proxy_error());
  return std::move(*r);
}
}  // namespace

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> wrap_stream(const Layers& chain, ProxyStreamPtr stream) {
  for (const auto& layer : chain) {
    auto wrapped = lift(co_await layer->wrap(std::move(stream)));
    if (!wrapped) co_return wrapped;
    stream = std::move(*wrapped);
  }
  co_return std::move(stream);
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> connect_stream(const Layers& chain, ProxyStreamPtr stream) {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const bool last = i + 1 == chain.size();
    koru_transport::StreamResult r = koru_common::fail(koru_transport::TransportError::config("unset"));
    if (last) {
      r = co_await chain[i]->wrap_last(std::move(stream));
    } else {
      r = co_await chain[i]->wrap(std::move(stream));
    }
    auto wrapped = lift(std::move(r));
    if (!wrapped) co_return wrapped;
    stream = std::move(*wrapped);
  }
  co_return std::move(stream);
}

asio::awaitable<std::optional<ProxyStreamPtr>> outer_connect(const Layers& chain) {
  if (chain.empty()) co_return std::nullopt;
  co_return co_await chain.back()->open();
}

}  // namespace transport_chain
}  // namespace koru_proxy
