#pragma once
// The pluggable TCP dialer through which a protocol outbound opens the
// connections to its own server. The plain dialer connects directly; a chained
// dialer reaches the server through another proxy (an entry's
// `dialer-proxy`). The configuration parsers only ask which of the two a
// dialer is; the connect operation arrives with the outbounds that use it.

#include <memory>

namespace koru_common {

class TcpDialer {
 public:
  virtual ~TcpDialer() = default;
  // True when the dialer's connections go through another proxy.
  virtual bool is_chained() const noexcept = 0;
};

using TcpDialerPtr = std::shared_ptr<TcpDialer>;

// A new plain dialer: holds nothing, connects directly, is not chained.
TcpDialerPtr make_plain_tcp_dialer();

}  // namespace koru_common
