#pragma once
// The task-local values of an outbound dial. They are set by wrappers
// (socket_protect::with_dial_context, dial::dial_via, the resolver) for the
// operation they wrap and read by the socket layer underneath; tasks spawned
// from inside do not inherit them.

#include <chrono>
#include <memory>

#include "koru_common/dial_context.hpp"
#include "koru_common/task_local.hpp"

namespace koru_common {

namespace time {
class TimeSource;
}

namespace socket_protect {
// A task-local flag: present or absent, no value.
struct Marker {};

// The DialContext of the dial the current task is performing.
inline const TaskLocal<DialContext> kDialScope;
// Present while the resolver hook's lookup runs on behalf of resolve().
inline const TaskLocal<Marker> kInResolver;
// Present while the DNS client dials an upstream through a proxy.
inline const TaskLocal<Marker> kDnsProxyDial;
}  // namespace socket_protect

namespace dial {
// The moment by which the current outbound dial must have produced a stream,
// and the time the dial that set it had in all (for its timeout message).
// `enforced`: the dial that set it cancels what it wraps at `at` by itself
// (dial::dial_via does), so a single connect beneath needs no timer of its own.
// `at` is a moment on `time` (null: the steady clock), which the waits
// beneath that reach for the deadline run on.
struct DialDeadline {
  std::chrono::steady_clock::time_point at;
  std::chrono::steady_clock::duration budget;
  bool enforced = false;
  std::shared_ptr<time::TimeSource> time = nullptr;
};
inline const TaskLocal<DialDeadline> kDialDeadline;
}  // namespace dial

}  // namespace koru_common
