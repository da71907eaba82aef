#pragma once
// TransportError: the error of every stream layer (TLS front and disguises,
// WebSocket, gRPC, HTTP/2, HTTP upgrade, XHTTP) while it builds its stream.
// Once a layer has yielded its stream, that stream reports I/O errors only.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include <koru_common/io_error.hpp>
#include <koru_common/proxy_error.hpp>

namespace koru_transport {

enum class TransportErrorKind : std::uint8_t {
  Io = 0,
  Tls,
  WebSocket,
  Grpc,
  H2,
  HttpUpgrade,
  Xhttp,
  Config,
};

class TransportError {
 public:
  static TransportError io(koru_common::IoError error) { return TransportError(std::move(error)); }
  static TransportError tls(std::string text) {
    return TransportError(TransportErrorKind::Tls, std::move(text));
  }
  static TransportError websocket(std::string text) {
    return TransportError(TransportErrorKind::WebSocket, std::move(text));
  }
  static TransportError grpc(std::string text) {
    return TransportError(TransportErrorKind::Grpc, std::move(text));
  }
  static TransportError h2(std::string text) {
    return TransportError(TransportErrorKind::H2, std::move(text));
  }
  static TransportError http_upgrade(std::string text) {
    return TransportError(TransportErrorKind::HttpUpgrade, std::move(text));
  }
  static TransportError xhttp(std::string text) {
    return TransportError(TransportErrorKind::Xhttp, std::move(text));
  }
  static TransportError config(std::string text) {
    return TransportError(TransportErrorKind::Config, std::move(text));
  }

  TransportErrorKind kind() const noexcept { return kind_; }
  // The I/O error of Io (its source), else nullptr.
  const koru_common::IoError* io_error() const noexcept {
    return std::get_if<koru_common::IoError>(&payload_);
  }
  // The text of every case but Io (empty for Io).
  std::string_view text() const noexcept;

  // "tls handshake: <text>", "io: <io text>", "invalid config: <text>", ...
  std::string message() const;
  // The case name and its payload: Tls("text"), Io(<io text>).
  std::string debug() const;

  // Io keeps its I/O error; every other case becomes a generic proxy error
  // whose text is this error's display text.
  koru_common::ProxyError into_proxy_error() const;
  // An I/O error of kind Other that carries this error; its text is the
  // display text. carried() gets the error back from it.
  koru_common::IoError into_io_error() const;
  static const TransportError* carried(const koru_common::IoError& error) noexcept;

  friend bool operator==(const TransportError& a, const TransportError& b) {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  explicit TransportError(koru_common::IoError error)
      : kind_(TransportErrorKind::Io), payload_(std::move(error)) {}
  TransportError(TransportErrorKind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

  TransportErrorKind kind_;
  std::variant<koru_common::IoError, std::string> payload_;
};

// The case prefix of the display text ("tls handshake: ").
std::string_view prefix_of(TransportErrorKind kind) noexcept;
// The case name of the debug form ("Tls").
std::string_view name_of(TransportErrorKind kind) noexcept;

}  // namespace koru_transport

template <>
struct fmt::formatter<koru_transport::TransportError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const koru_transport::TransportError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
