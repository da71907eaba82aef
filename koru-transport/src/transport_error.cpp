#include "koru_transport/transport_error.hpp"

#include <memory>

#include <koru_common/unicode_text.hpp>

namespace koru_transport {

namespace {

class TransportErrorPayload final : public koru_common::IoErrorPayload {
 public:
  explicit TransportErrorPayload(TransportError error) : error_(std::move(error)) {}
  std::string text() const override { return error_.message(); }
  const TransportError& error() const noexcept { return error_; }

 private:
  TransportError error_;
};

std::string quoted(std::string_view text) { return koru_common::unicode_text::debug_quoted(text); }

}  // namespace

std::string_view prefix_of(TransportErrorKind kind) noexcept {
  switch (kind) {
    case TransportErrorKind::Io:
      return "io: ";
    case TransportErrorKind::Tls:
      return "tls handshake: ";
    case TransportErrorKind::WebSocket:
      return "websocket handshake: ";
    case TransportErrorKind::Grpc:
      return "grpc framing: ";
    case TransportErrorKind::H2:
      return "h2: ";
    case TransportErrorKind::HttpUpgrade:
      return "http upgrade: ";
    case TransportErrorKind::Xhttp:
      return "xhttp: ";
    case TransportErrorKind::Config:
      return "invalid config: ";
  }
  return "";
}

std::string_view name_of(TransportErrorKind kind) noexcept {
  switch (kind) {
    case TransportErrorKind::Io:
      return "Io";
    case TransportErrorKind::Tls:
      return "Tls";
    case TransportErrorKind::WebSocket:
      return "WebSocket";
    case TransportErrorKind::Grpc:
      return "Grpc";
    case TransportErrorKind::H2:
      return "H2";
    case TransportErrorKind::HttpUpgrade:
      return "HttpUpgrade";
    case TransportErrorKind::Xhttp:
      return "Xhttp";
    case TransportErrorKind::Config:
      return "Config";
  }
  return "";
}

std::string_view TransportError::text() const noexcept {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return {};
}

std::string TransportError::message() const {
  std::string out(prefix_of(kind_));
  if (const auto* io = io_error())
    out += io->message();
  else
    out += text();
  return out;
}

std::string TransportError::debug() const {
  std::string out(name_of(kind_));
  out += '(';
  if (const auto* io = io_error())
    out += io->message();
  else
    out += quoted(text());
  out += ')';
  return out;
}

koru_common::ProxyError TransportError::into_proxy_error() const {
  if (const auto* io = io_error()) return koru_common::ProxyError::io(*io);
  return koru_common::ProxyError::proxy(message());
}

koru_common::IoError TransportError::into_io_error() const {
  return koru_common::IoError::with_payload(koru_common::IoErrorKind::Other,
                                            std::make_shared<const TransportErrorPayload>(*this));
}

const TransportError* TransportError::carried(const koru_common::IoError& error) noexcept {
  const auto* payload = dynamic_cast<const TransportErrorPayload*>(error.payload());
  return payload ? &payload->error() : nullptr;
}

}  // namespace koru_transport
