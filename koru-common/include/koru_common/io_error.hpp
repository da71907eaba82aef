#pragma once
// The one I/O error type of every layer: a kind, an optional operating-system
// error code and a message. Messages of the socket layer name the operation
// first ("bind_udp: no address resolved"); a wrapping message keeps the kind
// of the error it wraps (see IoError::wrap).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "koru_common/result.hpp"

namespace koru_common {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// The short description of a kind ("connection refused", "timed out"), used as
// the text of an error made from a kind alone.
std::string_view to_string(IoErrorKind kind) noexcept;

// The kind that an errno value stands for (ECONNREFUSED -> ConnectionRefused).
IoErrorKind kind_from_errno(int err) noexcept;

// Something an I/O error can carry besides its text, recognised by its type
// (dynamic_cast) by those who know it.
class IoErrorPayload {
 public:
  virtual ~IoErrorPayload() = default;
  virtual std::string text() const = 0;
};

class IoError {
 public:
  IoError() : kind_(IoErrorKind::Other) {}
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // An error from a kind alone; its text is the kind's description.
  static IoError from_kind(IoErrorKind kind) { return IoError(kind, std::string(to_string(kind))); }
  // An operating-system error; its text is "<description> (os error N)".
  static IoError from_os(int err);
  // The current errno.
  static IoError last_os_error();
  static IoError from_error_code(const std::error_code& ec);
  // An error carrying a payload; its text is the payload's text.
  static IoError with_payload(IoErrorKind kind, std::shared_ptr<const IoErrorPayload> payload);

  IoErrorKind kind() const noexcept { return kind_; }
  // The operating-system error code, 0 when the error has none.
  int raw_os_error() const noexcept { return os_code_; }
  bool has_os_error() const noexcept { return os_code_ != 0; }
  const IoErrorPayload* payload() const noexcept { return payload_.get(); }

  // The display text.
  const std::string& message() const noexcept { return message_; }

  // A new error of the same kind whose text is prefix ": " this error's text.
  // The OS code is not kept: the result is a message error like any other.
  IoError wrap(std::string_view prefix) const;

  friend bool operator==(const IoError& a, const IoError& b) {
    return a.kind_ == b.kind_ && a.os_code_ == b.os_code_ && a.message_ == b.message_;
  }

 private:
  IoErrorKind kind_;
  int os_code_ = 0;
  std::string message_;
  std::shared_ptr<const IoErrorPayload> payload_;
};

template <class T>
using IoResult = Result<T, IoError>;

}  // namespace koru_common
