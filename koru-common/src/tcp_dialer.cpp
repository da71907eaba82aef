#include "koru_common/tcp_dialer.hpp"

namespace koru_common {
namespace {

class PlainTcpDialer final : public TcpDialer {
 public:
  bool is_chained() const noexcept override { return false; }
};

}  // namespace

TcpDialerPtr make_plain_tcp_dialer() { return std::make_shared<PlainTcpDialer>(); }

}  // namespace koru_common
