#pragma once
// The first-flight stream keeps a copy of the client's TLS ClientHello while
// it is written; when the peer ends or resets the connection before any
// response byte, it opens a fresh connection once (through its connector),
// replays the ClientHello there and carries on, so the TLS client above never
// notices. The redial, and the wait for the first answer after it, are each
// bounded by the budget (4 seconds for the Shadowsocks HTTP obfuscation).
//
// The transport chain helpers apply an outbound's stream layers (innermost
// first) to a stream.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <koru_common/stream.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_transport/stream_layer.hpp>

namespace koru_proxy {

namespace first_flight {

// One TLS record plus its header.
inline constexpr std::size_t kMaxFirstFlight = 16389;

enum class ClientHelloCheck : std::uint8_t { Incomplete, Complete, NotReplayable };

// Whether the kept bytes are one whole TLS record holding one whole
// ClientHello that can be replayed, may still become one, or cannot.
ClientHelloCheck classify_client_hello(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace first_flight

class FirstFlightStream final : public koru_common::ProxyStream {
 public:
  using Connector = std::function<asio::awaitable<koru_common::IoResult<koru_common::ProxyStreamPtr>>()>;

  // The budget runs on `time` (nullptr: the steady clock).
  FirstFlightStream(koru_common::ProxyStreamPtr inner, Connector connector,
                    std::chrono::steady_clock::duration budget = std::chrono::seconds(4),
                    std::shared_ptr<koru_common::time::TimeSource> time = nullptr);

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

  bool redialed() const noexcept { return redialed_; }

 private:
  void stop_keeping();
  // nullopt: no redial allowed; otherwise the redial's outcome.
  asio::awaitable<std::optional<koru_common::IoResult<void>>> try_redial(std::string_view reason);

  std::vector<std::uint8_t> first_flight_;
  std::chrono::steady_clock::duration budget_;
  std::shared_ptr<koru_common::time::TimeSource> time_;
  Connector connector_;
  koru_common::ProxyStreamPtr inner_;
  bool done_ = false;
  bool redialed_ = false;
  bool shut_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

namespace transport_chain {

using Layers = std::vector<koru_transport::StreamLayerPtr>;

// Every layer's wrap in order; an empty chain gives the stream back.
asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> wrap_stream(
    const Layers& chain, koru_common::ProxyStreamPtr stream);
// wrap for all but the last layer, then the last layer's wrap_last.
asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_stream(
    const Layers& chain, koru_common::ProxyStreamPtr stream);
// The outermost layer's own connection, if it opens one; none for an empty chain.
asio::awaitable<std::optional<koru_common::ProxyStreamPtr>> outer_connect(const Layers& chain);

}  // namespace transport_chain
}  // namespace koru_proxy
