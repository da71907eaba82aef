#include "tun/task_list.hpp"

#include <algorithm>

namespace koru_listener::tun {

void TunTaskList::track(koru_common::task::TaskPtr task, List list) {
  auto& tasks = list == List::Awaited ? awaited_ : background_;
  std::erase_if(tasks, [](const auto& t) { return t->finished(); });
  tasks.push_back(std::move(task));
}

void TunTaskList::abort_all() {
  for (auto& t : background_) t->abort();
  for (auto& t : awaited_) t->abort();
}

asio::awaitable<void> TunTaskList::join_awaited() {
  // Connection tasks may still be added while this waits (they are not: the
  // accept loop has ended), so walk by index.
  for (std::size_t i = 0; i < awaited_.size(); ++i) (void)co_await awaited_[i]->join();
}

}  // namespace koru_listener::tun
