#include "koru_common/carrier_capture.hpp"

#include <fcntl.h>

namespace koru_common::socket_protect {

void CarrierCapture::record(NativeSocket socket) noexcept {
  if (socket < 0) return;
  std::lock_guard g(mu_);
  if (fd_.valid()) return;
  fd_ = UniqueFd(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
}

NativeSocket CarrierCapture::socket() const noexcept {
  std::lock_guard g(mu_);
  return fd_.get();
}

void capture_carrier(const asio::any_io_executor& ex, NativeSocket socket) noexcept {
  if (const CarrierCapturePtr* cell = kCarrierCapture.find(ex); cell && *cell) (*cell)->record(socket);
}

}  // namespace koru_common::socket_protect
