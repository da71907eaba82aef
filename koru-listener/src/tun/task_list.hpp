#pragma once
// The tasks a TUN listener spawned: those whose end it waits for at its stop
// (the loopback DNS server, the UDP dispatcher, every TCP connection) and
// those it only aborts (the packet pumps). Dropping the list aborts every task
// still in it.

#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/task.hpp>

namespace koru_listener::tun {

class TunTaskList {
 public:
  enum class List { Awaited, Background };

  TunTaskList() = default;
  TunTaskList(const TunTaskList&) = delete;
  TunTaskList& operator=(const TunTaskList&) = delete;
  ~TunTaskList() { abort_all(); }

  // Forgets the finished tasks of that list, then keeps `task` at its end.
  void track(koru_common::task::TaskPtr task, List list);
  void abort_all();
  // Waits for every task of the awaited list, in order, dropping results.
  asio::awaitable<void> join_awaited();

  std::size_t size(List list) const { return list == List::Awaited ? awaited_.size() : background_.size(); }

 private:
  std::vector<koru_common::task::TaskPtr> awaited_;
  std::vector<koru_common::task::TaskPtr> background_;
};

}  // namespace koru_listener::tun
