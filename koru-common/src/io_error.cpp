#include "koru_common/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <asio/error.hpp>
#include <fmt/format.h>

namespace koru_common {

std::string_view to_string(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "entity not found";
    case IoErrorKind::PermissionDenied:
      return "permission denied";
    case IoErrorKind::ConnectionRefused:
      return "connection refused";
    case IoErrorKind::ConnectionReset:
      return "connection reset";
    case IoErrorKind::HostUnreachable:
      return "host unreachable";
    case IoErrorKind::NetworkUnreachable:
      return "network unreachable";
    case IoErrorKind::ConnectionAborted:
      return "connection aborted";
    case IoErrorKind::NotConnected:
      return "not connected";
    case IoErrorKind::AddrInUse:
      return "address in use";
    case IoErrorKind::AddrNotAvailable:
      return "address not available";
    case IoErrorKind::BrokenPipe:
      return "broken pipe";
    case IoErrorKind::AlreadyExists:
      return "entity already exists";
    case IoErrorKind::WouldBlock:
      return "operation would block";
    case IoErrorKind::InvalidInput:
      return "invalid input parameter";
    case IoErrorKind::InvalidData:
      return "invalid data";
    case IoErrorKind::TimedOut:
      return "timed out";
    case IoErrorKind::WriteZero:
      return "write zero";
    case IoErrorKind::Interrupted:
      return "operation interrupted";
    case IoErrorKind::Unsupported:
      return "unsupported";
    case IoErrorKind::UnexpectedEof:
      return "unexpected end of file";
    case IoErrorKind::OutOfMemory:
      return "out of memory";
    case IoErrorKind::Other:
      return "other error";
  }
  return "other error";
}

IoErrorKind kind_from_errno(int err) noexcept {
  switch (err) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EPERM:
    case EACCES:
      return IoErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case EHOSTUNREACH:
      return IoErrorKind::HostUnreachable;
    case ENETUNREACH:
      return IoErrorKind::NetworkUnreachable;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
    case ENOPROTOOPT:
    case EAFNOSUPPORT:
      return IoErrorKind::Unsupported;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    default:
      return IoErrorKind::Other;
  }
}

IoError IoError::from_os(int err) {
  char buf[256];
  const char* text = ::strerror_r(err, buf, sizeof buf);  // GNU variant
  IoError e(kind_from_errno(err), fmt::format("{} (os error {})", text, err));
  e.os_code_ = err;
  return e;
}

IoError IoError::last_os_error() { return from_os(errno); }

IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_os(ec.value());
  }
  if (ec == asio::error::eof) return from_kind(IoErrorKind::UnexpectedEof);
  // asio's own system category carries errno values too: keep its text, and
  // take the kind from the value so a reset reads as a reset.
  if (ec.category() == asio::error::get_system_category()) return IoError(kind_from_errno(ec.value()), ec.message());
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data) {
    return IoError(IoErrorKind::NotFound, ec.message());
  }
  return IoError(IoErrorKind::Other, ec.message());
}

IoError IoError::with_payload(IoErrorKind kind, std::shared_ptr<const IoErrorPayload> payload) {
  IoError e(kind, payload ? payload->text() : std::string(to_string(kind)));
  e.payload_ = std::move(payload);
  return e;
}

IoError IoError::wrap(std::string_view prefix) const {
  return IoError(kind_, fmt::format("{}: {}", prefix, message_));
}

}  // namespace koru_common
