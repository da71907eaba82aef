#pragma once
// Task-local values for coroutines.
//
// A connection's task carries a few values that code deep inside it reads
// without them being passed down: the dial context, the dial deadline, the
// resolver markers, the connection notes. A plain thread_local cannot hold
// them, since coroutines move between threads and many interleave on one.
//
// The values travel with the executor instead. `TaskLocal<T>::scope(v, op)`
// runs `op` as a child coroutine whose executor is a TaskExecutor carrying
// the parent's values plus `v`; everything `op` awaits (and every socket or
// timer it creates from its executor) sees them through
// `co_await TaskLocal<T>::get()`. When `op` finishes the parent continues
// with its own executor, so the value is gone. Tasks started with
// `task::spawn` begin with no values: a task spawned from inside a scope
// does not inherit it. (Structured helpers such as asio's parallel groups run
// their branches on the awaiting coroutine's executor and therefore do see the
// values: they are part of the operation that set them.)
//
//   inline const koru_common::TaskLocal<DialContext> kDialScope;
//   co_await kDialScope.scope(ctx, dial(...));
//   if (const DialContext* c = co_await kDialScope.get()) ...

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace koru_common {

namespace task_detail {
// An immutable linked list of (slot, value); a scope pushes a new head.
struct Node {
  const void* slot;
  std::shared_ptr<const void> value;
  std::shared_ptr<const Node> next;
};
}  // namespace task_detail

// An executor that forwards everything to an inner executor and carries the
// task-local values of the coroutine running on it.
template <class Inner>
class BasicTaskExecutor {
 public:
  BasicTaskExecutor(Inner inner, std::shared_ptr<const task_detail::Node> locals) noexcept
      : inner_(std::move(inner)), locals_(std::move(locals)) {}

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<const task_detail::Node>& locals() const noexcept { return locals_; }

  template <class F>
  void execute(F&& f) const {
    asio::execution::execute(inner_, std::forward<F>(f));
  }

  template <class P>
  auto query(const P& p) const noexcept -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <class P>
  auto require(const P& p) const noexcept
      -> BasicTaskExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), locals_};
  }

  friend bool operator==(const BasicTaskExecutor& a, const BasicTaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.locals_ == b.locals_;
  }
  friend bool operator!=(const BasicTaskExecutor& a, const BasicTaskExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  std::shared_ptr<const task_detail::Node> locals_;
};

// Over an io_context, where the runtime's tasks run: small enough to sit
// inside any_io_executor's inline storage, so copying it never allocates.
using TaskExecutor = BasicTaskExecutor<asio::io_context::executor_type>;
// Over any other executor (the blocking pool, a strand): the same values,
// held by the executor it wraps whatever that executor's context is.
using AnyTaskExecutor = BasicTaskExecutor<asio::any_io_executor>;

namespace task_detail {
// any_io_executor::target<T>() in this asio does not check the type; this does.
template <class T>
const T* target_as(const asio::any_io_executor& ex) noexcept {
  if (!ex || ex.target_type() != typeid(T)) return nullptr;
  return ex.target<T>();
}

// The task-local values an executor carries, or nullptr.
inline const std::shared_ptr<const Node>* locals_of(const asio::any_io_executor& ex) noexcept {
  if (const auto* te = target_as<TaskExecutor>(ex)) return &te->locals();
  if (const auto* ae = target_as<AnyTaskExecutor>(ex)) return &ae->locals();
  return nullptr;
}

// The executor beneath the task-local values, as it was before any scope.
inline asio::any_io_executor without_locals(const asio::any_io_executor& ex) {
  if (const auto* te = target_as<TaskExecutor>(ex)) return te->inner();
  if (const auto* ae = target_as<AnyTaskExecutor>(ex)) return ae->inner();
  return ex;
}

// The child executor of a scope: the caller's values plus (slot, value), over
// the caller's own executor. Only an executor whose type says it runs on an
// io_context takes the allocation-free form; any other keeps its type
// behind any_io_executor.
inline asio::any_io_executor child_executor(const asio::any_io_executor& ex, const void* slot,
                                            std::shared_ptr<const void> value) {
  std::shared_ptr<const Node> base;
  if (const auto* locals = locals_of(ex)) base = *locals;
  auto node = std::make_shared<const Node>(Node{slot, std::move(value), std::move(base)});
  asio::any_io_executor inner = without_locals(ex);
  if (const auto* io = target_as<asio::io_context::executor_type>(inner)) {
    return TaskExecutor(*io, std::move(node));
  }
  return AnyTaskExecutor(std::move(inner), std::move(node));
}

// co_spawn hands a default-made value to its handler on the exception path,
// so a result type without a default constructor travels in an optional.
template <class R>
asio::awaitable<std::optional<R>> as_optional(asio::awaitable<R> op) {
  R r = co_await std::move(op);
  co_return std::optional<R>(std::move(r));
}

template <class R>
asio::awaitable<R> run_scoped(const void* slot, std::shared_ptr<const void> value, asio::awaitable<R> op) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::any_io_executor child = child_executor(ex, slot, std::move(value));
  if constexpr (std::is_default_constructible_v<R>) {
    auto spawned = asio::co_spawn(child, std::move(op), asio::use_awaitable);
    R r = co_await std::move(spawned);
    co_return r;
  } else {
    auto spawned = asio::co_spawn(child, as_optional(std::move(op)), asio::use_awaitable);
    std::optional<R> r = co_await std::move(spawned);
    co_return std::move(*r);
  }
}

inline asio::awaitable<void> run_scoped_void(const void* slot, std::shared_ptr<const void> value,
                                             asio::awaitable<void> op) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::any_io_executor child = child_executor(ex, slot, std::move(value));
  co_await asio::co_spawn(child, std::move(op), asio::use_awaitable);
}

template <>
inline asio::awaitable<void> run_scoped<void>(const void* slot, std::shared_ptr<const void> value,
                                              asio::awaitable<void> op) {
  return run_scoped_void(slot, std::move(value), std::move(op));
}
}  // namespace task_detail

namespace task {

// The executor without task-local values.
inline asio::any_io_executor plain(const asio::any_io_executor& ex) {
  return task_detail::without_locals(ex);
}

// Starts a detached task that begins with no task-local values.
template <class Awaitable>
void spawn(const asio::any_io_executor& ex, Awaitable&& op) {
  asio::co_spawn(plain(ex), std::forward<Awaitable>(op), asio::detached);
}

// The task-local values of the running coroutine.
inline asio::awaitable<std::shared_ptr<const task_detail::Node>> current_locals() {
  auto ex = co_await asio::this_coro::executor;
  if (const auto* locals = task_detail::locals_of(ex)) co_return *locals;
  co_return nullptr;
}

}  // namespace task

// One task-local slot. Declare each slot once, as an inline constant; its
// address identifies it.
template <class T>
class TaskLocal {
 public:
  constexpr TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  // The value visible to the running coroutine, or nullptr. The pointee lives
  // as long as the scope that set it.
  asio::awaitable<const T*> get() const {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    co_return find(ex);
  }

  // The same from an executor (for code that has one at hand).
  const T* find(const asio::any_io_executor& ex) const {
    const auto* locals = task_detail::locals_of(ex);
    if (locals == nullptr) return nullptr;
    for (const task_detail::Node* n = locals->get(); n != nullptr; n = n->next.get())
      if (n->slot == this) return n->value ? static_cast<const T*>(n->value.get()) : nullptr;
    return nullptr;
  }

  // Runs `op` with this slot holding `value`; the other slots keep what the
  // caller sees.
  template <class R>
  asio::awaitable<R> scope(T value, asio::awaitable<R> op) const {
    return task_detail::run_scoped<R>(this, std::make_shared<const T>(std::move(value)), std::move(op));
  }

  // Runs `op` with this slot empty.
  template <class R>
  asio::awaitable<R> without(asio::awaitable<R> op) const {
    return task_detail::run_scoped<R>(this, nullptr, std::move(op));
  }
};

}  // namespace koru_common
