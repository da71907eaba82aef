#pragma once
// ProxyError: the error of every outbound operation, with its display texts
// and the two bridges to and from the I/O error type that streams use.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "koru_common/io_error.hpp"

namespace koru_common {

enum class ProxyErrorKind : std::uint8_t {
  Io = 0,
  Config,
  Dns,
  Proxy,
  NotSupported,
  AuthFailed,
  HttpConnect,
  Socks5Reply,
  Socks5NoAcceptableMethod,
  NoProxyAvailable,
  RelayHop,
  UdpNotSupportedByRelay,
  Other,
};

class ProxyError {
 public:
  static ProxyError io(IoError error);
  static ProxyError config(std::string text) { return with_text(ProxyErrorKind::Config, std::move(text)); }
  static ProxyError dns(std::string text) { return with_text(ProxyErrorKind::Dns, std::move(text)); }
  static ProxyError proxy(std::string text) { return with_text(ProxyErrorKind::Proxy, std::move(text)); }
  static ProxyError not_supported(std::string text) {
    return with_text(ProxyErrorKind::NotSupported, std::move(text));
  }
  static ProxyError other(std::string text) { return with_text(ProxyErrorKind::Other, std::move(text)); }
  static ProxyError auth_failed() { return ProxyError(ProxyErrorKind::AuthFailed); }
  static ProxyError http_connect(std::uint16_t status);
  static ProxyError socks5_reply(std::uint8_t reply);
  static ProxyError socks5_no_acceptable_method() {
    return ProxyError(ProxyErrorKind::Socks5NoAcceptableMethod);
  }
  static ProxyError no_proxy_available() { return ProxyError(ProxyErrorKind::NoProxyAvailable); }
  static ProxyError relay_hop(std::size_t hop, ProxyError inner);
  static ProxyError udp_not_supported_by_relay() {
    return ProxyError(ProxyErrorKind::UdpNotSupportedByRelay);
  }

  ProxyErrorKind kind() const noexcept { return kind_; }
  // The text of Config, Dns, Proxy, NotSupported and Other (empty otherwise).
  const std::string& text() const noexcept { return text_; }
  // The I/O error of Io, else nullptr.
  const IoError* io_error() const noexcept { return kind_ == ProxyErrorKind::Io ? &io_ : nullptr; }
  // The HTTP status of HttpConnect, the reply code of Socks5Reply.
  std::uint16_t status() const noexcept { return code_; }
  std::uint8_t reply_code() const noexcept { return static_cast<std::uint8_t>(code_); }
  // The hop index and inner error of RelayHop (inner() is nullptr otherwise).
  std::size_t hop() const noexcept { return hop_; }
  const ProxyError* inner() const noexcept { return inner_.get(); }
  // The error itself, or for RelayHop the innermost error of its inner error.
  const ProxyError& innermost() const noexcept;

  // The display text ("IO error: ...", "relay chain failed at hop 1: ...").
  std::string message() const;

  // Raw: the innermost error is Io and that I/O error carries an OS error
  // code or is out-of-memory.
  bool is_raw() const noexcept;

  // The I/O error a stream layer surfaces for this error: an unsupported
  // cause gives a new Unsupported error "<context>: <message>"; an Io cause
  // gives that I/O error unchanged; anything else a new Other error
  // "<context>: <message>".
  IoError into_io_error(std::string_view context) const;

  // Keeps an I/O error as Io when it carries an OS code, is OutOfMemory or
  // Unsupported, or carries a ProxyError (see carry_in_io_error); every other
  // one becomes Proxy "<context>: <io message>".
  static ProxyError from_io_error(std::string_view context, IoError error);

  // Of the failures of two alternative attempts keeps one: the later one,
  // unless the earlier is raw and the later is not.
  static ProxyError merge_preferring(std::optional<ProxyError> earlier, ProxyError later);

  // An I/O error that carries this error whole (its text is this error's
  // display text); from_io_error keeps such an error as Io, and
  // carried_proxy_error gets this error back from it.
  IoError carry_in_io_error(IoErrorKind kind = IoErrorKind::Other) const;
  static const ProxyError* carried_proxy_error(const IoError& error) noexcept;

  friend bool operator==(const ProxyError& a, const ProxyError& b);

 private:
  explicit ProxyError(ProxyErrorKind kind) : kind_(kind) {}
  static ProxyError with_text(ProxyErrorKind kind, std::string text) {
    ProxyError e(kind);
    e.text_ = std::move(text);
    return e;
  }

  ProxyErrorKind kind_;
  std::uint16_t code_ = 0;
  std::size_t hop_ = 0;
  std::string text_;
  IoError io_;
  std::shared_ptr<const ProxyError> inner_;
};

// The payload type by which an I/O error carries a ProxyError.
class ProxyErrorPayload final : public IoErrorPayload {
 public:
  explicit ProxyErrorPayload(ProxyError error) : error_(std::move(error)) {}
  std::string text() const override { return error_.message(); }
  const ProxyError& error() const noexcept { return error_; }

 private:
  ProxyError error_;
};

// The short class of an outbound error text for health reports: "timed out",
// "connection refused", "connection reset", "unexpected HTTP status", "TLS
// handshake failed", "closed before any reply", "name resolution failed",
// "network unreachable" or "connection failed".
std::string_view classify_outbound_error(std::string_view text) noexcept;

}  // namespace koru_common

template <>
struct fmt::formatter<koru_common::ProxyError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const koru_common::ProxyError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
