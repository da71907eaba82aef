#pragma once
// The interface through which the traffic controller drives the program's own
// TUN adapter, and the snapshot every operation reports.
//
//   auto st = co_await backend->create();   // Inactive -> Creating -> Created
//   st = co_await backend->start();         // Created -> Starting -> Running
//   st = co_await backend->stop();          // Running -> Stopping -> Inactive

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "koru_common/result.hpp"
#include "tarvo_tunnel/tun_error.hpp"

namespace tarvo_tunnel {

struct TunStatus {
  std::optional<std::string> driver_version;  // the running driver's "major.minor"; absent when unknown
  std::optional<std::string> adapter_name;    // the adapter this object created; absent when it holds none
  bool library_loaded = false;                // the platform's TUN driver is there
  AdapterState state = AdapterState::Inactive;
  friend bool operator==(const TunStatus&, const TunStatus&) = default;
};

template <class T>
using TunResult = koru_common::Result<T, TunError>;

// Operations run from tasks on any thread; each awaitable keeps the object
// alive for as long as it runs (hold the backend through a shared_ptr).
class TunBackend {
 public:
  virtual ~TunBackend() = default;
  // True when the driver is there ("loaded").
  virtual bool is_available() const = 0;
  virtual asio::awaitable<TunResult<TunStatus>> create() = 0;
  virtual asio::awaitable<TunResult<TunStatus>> start() = 0;
  virtual asio::awaitable<TunResult<TunStatus>> stop() = 0;
  virtual asio::awaitable<TunStatus> status() = 0;  // never fails
  virtual asio::awaitable<TunResult<void>> destroy() = 0;
};

}  // namespace tarvo_tunnel
