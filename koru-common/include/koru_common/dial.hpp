#pragma once
// The deadline of one outbound dial. The tunnel dials the outbound chosen for
// a connection through dial_via, which bounds the dial (5 seconds unless an
// enclosing dial already set a deadline) and publishes the deadline to the
// socket layer underneath, whose candidate race spreads it over the
// candidate addresses.
//
//   auto stream = co_await dial::dial_via(adapter->name(), adapter->dial_tcp(metadata));

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "koru_common/dial_scope.hpp"
#include "koru_common/io_error.hpp"
#include "koru_common/result.hpp"

namespace koru_common::dial {

// The deadline of a dial that is not nested in another.
inline constexpr std::chrono::seconds kDefaultDialDeadline{5};

// The deadline of the dial the running task is inside, if any.
asio::awaitable<std::optional<std::chrono::steady_clock::time_point>> current_deadline();

// "5", "2.5": a duration in seconds, to the tenth.
std::string format_seconds(std::chrono::steady_clock::duration d);
// A dial deadline in whole seconds, as its timeout names it: "2.5" to the
// tenth reads 3, and any positive deadline at least 1.
std::string format_whole_seconds(std::chrono::steady_clock::duration d);

namespace detail {
// How a dial under the deadline ended when its own result is not taken: the
// deadline came first (the dial was cancelled), or the dial left no result.
struct DeadlineOutcome {
  bool deadline_first = false;
  IoError error;  // what to report instead of the dial's result
};

// Runs `op` under the dial deadline (the enclosing one on its clock, else
// now + 5 s on `time`, null: the steady clock) with the deadline scope set;
// `op` is cancelled when the deadline passes first.
asio::awaitable<DeadlineOutcome> run_under_deadline(std::string name, asio::awaitable<void> op,
                                                    std::shared_ptr<time::TimeSource> time);

template <class R>
asio::awaitable<void> store_result(asio::awaitable<R> op, std::optional<R>* out) {
  R r = co_await std::move(op);
  out->emplace(std::move(r));
}

template <class E>
E error_from_io(IoError error) {
  if constexpr (std::is_same_v<E, IoError>) {
    return error;
  } else if constexpr (requires { E::io(std::move(error)); }) {
    return E::io(std::move(error));  // an error type with an I/O variant
  } else {
    static_assert(std::is_constructible_v<E, IoError>,
                  "the dial's error type must be constructible from IoError");
    return E(std::move(error));
  }
}
}  // namespace detail

// Runs an outbound's dial under the dial deadline. The dial's own result is
// passed on unchanged; when the deadline passes first the dial is cancelled
// and the result is a timed-out error "dial via <name> exceeded the <n>s
// deadline", <n> being the time this dial had (5 unless it inherited an
// enclosing dial's deadline, then what was left of it). A dial not nested in
// another runs its deadline on `time` (null: the steady clock); a nested one
// on the enclosing deadline's.
template <class T, class E>
asio::awaitable<Result<T, E>> dial_via(std::string name, asio::awaitable<Result<T, E>> dial,
                                       std::shared_ptr<time::TimeSource> time = nullptr) {
  std::optional<Result<T, E>> out;
  asio::awaitable<void> stored = detail::store_result(std::move(dial), &out);
  asio::awaitable<detail::DeadlineOutcome> bounded =
      detail::run_under_deadline(std::move(name), std::move(stored), std::move(time));
  detail::DeadlineOutcome ended = co_await std::move(bounded);
  if (out && !ended.deadline_first) co_return std::move(*out);
  co_return fail(detail::error_from_io<E>(std::move(ended.error)));
}

}  // namespace koru_common::dial
