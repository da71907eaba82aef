#pragma once
// The answer hook: an optional process-wide callback that the DNS server
// tells about each address it answers (never about fake-IP addresses), so
// that an embedding program can learn which addresses a name was given. The
// program itself installs none; the slot then stays empty and nothing runs.
//
// The hook is outside code that may block: the server runs it on the blocking
// pool and sends the reply once it has returned. A hook that throws is
// contained and logged ("dns answer hook failed unexpectedly", target
// koru_dns::answer_hook); the reply goes out in every case.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

namespace koru_dns::answer_hook {

using Hook = std::function<void(std::string_view name, const asio::ip::address& address,
                                std::chrono::nanoseconds ttl)>;
using HookPtr = std::shared_ptr<const Hook>;

// Replaces the installed hook; nullptr empties the slot.
void install(HookPtr hook);
// The installed hook (a new reference taken under the slot's read lock), or
// nullptr.
HookPtr current();

// One answer to report: a copy of the question name, the answered address,
// its TTL and the hook that was installed when the event was made.
struct AnswerHookEvent {
  std::string name;
  std::chrono::nanoseconds ttl{0};
  asio::ip::address address;
  HookPtr hook;
};

// Calls the event's hook, catching whatever it throws; then releases the
// event. Blocks for as long as the hook does.
void invoke(AnswerHookEvent event) noexcept;

// Runs `invoke` on the blocking pool and completes when it has finished.
asio::awaitable<void> run_tunnel(AnswerHookEvent event);

}  // namespace koru_dns::answer_hook
