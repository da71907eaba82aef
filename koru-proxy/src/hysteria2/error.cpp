#include "hysteria2/error.hpp"

namespace koru_proxy::hysteria2 {

Hysteria2Error Hysteria2Error::io(koru_common::IoError error) {
  Hysteria2Error e(Kind::Io, {});
  e.io_ = std::move(error);
  return e;
}

std::string Hysteria2Error::display() const {
  switch (kind_) {
    case Kind::Io:
      return io_ ? io_->message() : std::string();
    case Kind::Config:
      return "config: " + text_;
    case Kind::Resolve:
      return "resolve: " + text_;
    case Kind::Tls:
      return "tls: " + text_;
    case Kind::Quic:
      return "quic: " + text_;
    case Kind::Http3:
      return "http3: " + text_;
    case Kind::Auth:
      return "auth: " + text_;
    case Kind::Protocol:
      return "protocol: " + text_;
    case Kind::Closed:
      return "closed";
  }
  return "closed";
}

koru_common::ProxyError Hysteria2Error::into_proxy_error(std::string_view context) const {
  if (kind_ == Kind::Io && io_) return koru_common::ProxyError::io(*io_);
  return koru_common::ProxyError::proxy("hysteria2 " + std::string(context) + ": " + display());
}

}  // namespace koru_proxy::hysteria2
