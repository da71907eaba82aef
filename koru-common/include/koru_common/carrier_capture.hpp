#pragma once
// The carrier capture: a cell that a dial fills with the TCP socket it
// connects, so that code above the streams the dial wraps around that socket
// (TLS, WebSocket, a proxy handshake) can still reach it afterwards.
//
//   auto cell = std::make_shared<CarrierCapture>();
//   auto carrier = co_await with_carrier_capture(cell, dial());
//   tcp_opts::set_brutal(*cell, rate);
//
// connect_protected records into the cell of the running task. The first
// connected socket is kept (the one a candidate race hands on, or the first
// hop of a chain); the cell holds its own duplicate of the descriptor, so it
// stays valid whatever becomes of the stream, and closes it when dropped.

#include <memory>
#include <mutex>

#include "koru_common/outbound_iface.hpp"
#include "koru_common/task_local.hpp"
#include "koru_common/unique_fd.hpp"

namespace koru_common::socket_protect {

class CarrierCapture {
 public:
  CarrierCapture() = default;
  CarrierCapture(const CarrierCapture&) = delete;
  CarrierCapture& operator=(const CarrierCapture&) = delete;

  // Keeps a duplicate of `socket` unless one is kept already.
  void record(NativeSocket socket) noexcept;
  // The captured socket, or -1 when the dial connected none.
  NativeSocket socket() const noexcept;

 private:
  mutable std::mutex mu_;
  UniqueFd fd_;
};

using CarrierCapturePtr = std::shared_ptr<CarrierCapture>;

inline const TaskLocal<CarrierCapturePtr> kCarrierCapture;

// Runs `op` (a dial) with `cell` as the running task's capture cell.
template <class R>
asio::awaitable<R> with_carrier_capture(CarrierCapturePtr cell, asio::awaitable<R> op) {
  return kCarrierCapture.scope(std::move(cell), std::move(op));
}

// Records `socket` into the capture cell visible from `ex`, if there is one.
void capture_carrier(const asio::any_io_executor& ex, NativeSocket socket) noexcept;

}  // namespace koru_common::socket_protect
