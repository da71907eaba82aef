#include <koru_dns/answer_hook.hpp>

#include <mutex>
#include <shared_mutex>

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>

namespace koru_dns::answer_hook {
namespace {

std::shared_mutex g_mu;
HookPtr g_hook;  // guarded by g_mu

}  // namespace

void install(HookPtr hook) {
  std::unique_lock lock(g_mu);
  g_hook = std::move(hook);
}

HookPtr current() {
  std::shared_lock lock(g_mu);
  return g_hook;
}

void invoke(AnswerHookEvent event) noexcept {
  try {
    if (event.hook && *event.hook) (*event.hook)(event.name, event.address, event.ttl);
  } catch (...) {
    koru_common::log::error("koru_dns::answer_hook", "dns answer hook failed unexpectedly");
  }
  // The event (its name and its hook reference) is released here, on the
  // thread that ran the hook.
  AnswerHookEvent released = std::move(event);
  (void)released;
}

asio::awaitable<void> run_tunnel(AnswerHookEvent event) {
  // The event goes to the pool behind a pointer: with GCC 12, moving the
  // coroutine's parameter into a lambda capture inside the co_await freed
  // the name's inline buffer (found under ASan by the TCP hosts-with-hook
  // test).
  auto moved = std::make_shared<AnswerHookEvent>(std::move(event));
  auto job = [moved]() noexcept { invoke(std::move(*moved)); };
  co_await koru_common::runtime::run_blocking(std::move(job));
}

}  // namespace koru_dns::answer_hook
