#pragma once
// The simple-obfs client: a connection disguised as an HTTP upgrade (HTTP
// mode) or a TLS session (TLS mode) in the simple-obfs server's format. The
// first write carries the caller's first bytes inside the disguise (the body
// of the request, or the session ticket of a ClientHello); afterwards HTTP
// mode passes bytes through and TLS mode frames them as application data.
// Nothing is encrypted: the disguise is the whole job.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>

#include "koru_transport/transport_error.hpp"

namespace koru_transport::simple_obfs {

// The request of the first HTTP-mode write, with `payload` as its body.
// `ua_major` (0 to 53), `ua_minor` (0 or 1) and `key` are the random parts.
std::vector<std::uint8_t> build_http_request(std::string_view host, std::uint16_t port,
                                             std::span<const std::uint8_t> payload, unsigned ua_major,
                                             unsigned ua_minor, std::span<const std::uint8_t, 16> key);

// The ClientHello of the first TLS-mode write carrying `payload` (at most
// 16384 bytes) in its session ticket; `random` is the 28 random bytes,
// `session_id` the 32 bytes of the session id, `now` the seconds since 1970.
std::vector<std::uint8_t> build_client_hello(std::string_view server, std::span<const std::uint8_t> payload,
                                             std::uint32_t now, std::span<const std::uint8_t, 28> random,
                                             std::span<const std::uint8_t, 32> session_id);

class HttpObfsStream final : public koru_common::ProxyStream {
 public:
  HttpObfsStream(koru_common::ProxyStreamPtr inner, std::string host, std::uint16_t port)
      : host_(std::move(host)), inner_(std::move(inner)), port_(port) {}

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

 private:
  asio::awaitable<koru_common::IoResult<void>> write_pending();

  std::string host_;
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> head_;
  std::vector<std::uint8_t> leftover_;
  std::size_t leftover_pos_ = 0;
  koru_common::ProxyStreamPtr inner_;
  std::size_t pending_pos_ = 0;
  std::size_t first_len_ = 0;
  std::uint16_t port_;
  bool request_pending_ = true;
  bool head_pending_ = true;
};

class TlsObfsStream final : public koru_common::ProxyStream {
 public:
  // The server name must be 1 to 253 bytes, each 0x21 to 0x7E or 0x80 up.
  static koru_common::Result<std::unique_ptr<TlsObfsStream>, TransportError> create(
      koru_common::ProxyStreamPtr inner, std::string server);

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

 private:
  TlsObfsStream(koru_common::ProxyStreamPtr inner, std::string server)
      : server_(std::move(server)), inner_(std::move(inner)) {}
  asio::awaitable<koru_common::IoResult<void>> write_pending();

  enum class ReadState : std::uint8_t { Skip, Length, Payload };
  ReadState state_ = ReadState::Skip;
  std::size_t count_ = 105;
  std::string server_;
  std::vector<std::uint8_t> pending_;
  koru_common::ProxyStreamPtr inner_;
  std::uint8_t length_bytes_[2] = {0, 0};
  std::size_t length_have_ = 0;
  std::size_t pending_pos_ = 0;
  std::size_t reported_ = 0;
  bool hello_pending_ = true;
};

// The HTTP-mode stream for `host` and `port`: the host must be 1 to 253
// bytes with no byte below 0x21 and none equal to 0x7F, else Config
// "simple-obfs: invalid host (...)" and the inner stream is dropped.
koru_common::Result<std::unique_ptr<HttpObfsStream>, TransportError> validate_host(
    koru_common::ProxyStreamPtr inner, std::string host, std::uint16_t port);

}  // namespace koru_transport::simple_obfs
