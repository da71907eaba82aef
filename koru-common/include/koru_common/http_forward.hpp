#pragma once
// Forwarding one plain (non-CONNECT) request from a local proxy client: the
// head sent upstream, and the two sides of the copy loop around the client.
//
//   ClientSide reads the request body up to its framing boundary, holds the
//   client's early bytes while an upgrade is undecided (and the client's
//   end behind them, which follows them after a 101), and drains and drops
//   what comes after the request; as a writer it collects the upstream's
//   response head, checks and rewrites it (interim 1xx heads pass, a 101
//   switches both directions to plain passthrough), then passes the body.
//   UpstreamSide only flushes at the end of the request unless an upgrade
//   (or a refused one) made the end real, or the client ended its side
//   after the request (its FIN then goes on upstream).
//
// Both sides share one HttpRelayState and must run on one strand.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "koru_common/http_head.hpp"
#include "koru_common/io_error.hpp"
#include "koru_common/stream.hpp"

namespace koru_common::http_forward {

inline constexpr std::string_view kReply502 =
    "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kReply400 =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

inline constexpr std::size_t kMaxHeld = 65536;
inline constexpr std::size_t kResponseHeadRoom = 8213;

// The path sent upstream: the target after its scheme and authority, from
// the first "/" (or "?", then behind a "/") to the end; "/" when nothing
// follows the authority.
std::string origin_form_path(std::string_view target);

// Whether the request may be forwarded in clear: an https absolute-form
// target may not (the proxy answers 400).
bool forwardable_in_clear(const http_head::ParsedRequest& request) noexcept;

// The head for the upstream: request line with `path`, the client's headers
// verbatim minus hop-by-hop ones, a Host line for an absolute-form target
// (the target's authority replaces the client's Host headers), one
// Content-Length for a counted body, then "Connection: close" (or
// "Connection: upgrade").
std::string rewrite_request_head(const http_head::ParsedRequest& request, std::string_view path);

enum class RelayPhase : std::uint8_t {
  ReadingHead,
  InterimPending,
  FinalPending,
  SwitchPending,
  Passthrough,
  Upgraded
};
enum class ResponseHeadKind : std::uint8_t { Interim, Final, Switching };

// Rewrites a complete response head in place; the new length.
IoResult<std::size_t> rewrite_upstream_head(std::span<std::uint8_t> head, std::size_t len,
                                            ResponseHeadKind kind);
// Checks a complete 101 head as received.
IoResult<void> check_upstream_101(std::string_view head);

class HttpRelayState {
 public:
  HttpRelayState(ProxyStream& client, const http_head::ParsedRequest& request,
                 std::vector<std::uint8_t> early);
  ~HttpRelayState();

  RelayPhase phase() const noexcept { return phase_; }
  // A byte of a response head has reached the client (no 502 then).
  bool response_started() const noexcept { return response_started_; }
  // No byte of an answer has come from the server.
  bool nothing_answered() const noexcept {
    return !response_started_ && phase_ == RelayPhase::ReadingHead && head_len_ == 0;
  }
  // Set when the end of the request must be a real half-close upstream:
  // after an upgrade or a refused one, and once the client's own end has
  // come behind a complete request.
  bool relay_flag() const noexcept { return relay_flag_; }
  std::uint64_t discarded() const noexcept { return discarded_; }

  // The client side's read, write, flush and shutdown.
  asio::awaitable<IoResult<std::size_t>> read_request_body_bounded(std::span<std::uint8_t> buf);
  asio::awaitable<IoResult<std::size_t>> check_upstream_head(std::span<const std::uint8_t> data);
  asio::awaitable<IoResult<void>> write_all_client();
  asio::awaitable<IoResult<void>> shutdown_client_write();
  IoResult<void> count_discarded(std::uint64_t n);
  // The client side has been read to its end: when that end was the
  // client's own, the client is told (ProxyStream::read_ended), as a tunnel's
  // client is.
  void client_side_ended() noexcept;

 private:
  IoResult<void> parse_upstream_head();
  // The phase after a pending head has reached the client whole.
  void head_written();
  // A client read that a change of state interrupts: none when interrupted.
  asio::awaitable<std::optional<IoResult<std::size_t>>> client_read_or_wake(std::span<std::uint8_t> buf);
  void wake();
  // Waits for the next wake() without reading the client.
  asio::awaitable<IoResult<void>> wait_for_change();
  bool undecided() const noexcept;
  // Client bytes are held for the upgrade's answer.
  bool holding_for_upgrade() const noexcept;

  ProxyStream& client_;
  http_head::BodyBoundary boundary_;
  std::vector<std::uint8_t> leftover_;
  std::size_t leftover_pos_ = 0;
  std::vector<std::uint8_t> pre_upgrade_;
  std::size_t pre_upgrade_pos_ = 0;
  std::uint64_t discarded_ = 0;
  // Both buffers are written before they are read: not zeroed per request.
  std::array<std::uint8_t, 1024> scratch_;
  bool client_eof_ = false;
  bool response_finished_ = false;
  bool response_started_ = false;
  bool upgrade_requested_ = false;
  bool upgrade_refused_ = false;
  bool relay_flag_ = false;
  RelayPhase phase_ = RelayPhase::ReadingHead;
  std::array<std::uint8_t, kResponseHeadRoom> head_;
  std::size_t head_len_ = 0;
  std::size_t head_pos_ = 0;
  struct Waker;
  std::unique_ptr<Waker> waker_;
};

// The client's side of the copy loop.
class ClientSide final : public ProxyStream {
 public:
  explicit ClientSide(HttpRelayState& state) : state_(state) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<IoResult<void>> flush() override;
  asio::awaitable<IoResult<void>> shutdown() override;
  void read_ended() noexcept override { state_.client_side_ended(); }

 private:
  HttpRelayState& state_;
};

// The upstream's side: a shutdown is only a flush until the state's relay
// flag is set.
class UpstreamSide final : public ProxyStream {
 public:
  UpstreamSide(ProxyStream& upstream, const HttpRelayState& state) : upstream_(upstream), state_(state) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<IoResult<void>> flush() override;
  asio::awaitable<IoResult<void>> shutdown() override;

 private:
  ProxyStream& upstream_;
  const HttpRelayState& state_;
};

}  // namespace koru_common::http_forward
