// The kept wake-up.
#include "koru_common/sync/wake.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>

namespace koru_common::sync {

namespace {

using SteadyClock = asio::steady_timer::clock_type;

// A wait that started and has not ended, as the context it resumes on knows
// it. Counted: the wait's lists hold one reference while it is pending, its
// cancellation handler and its timer one each.
class PendingWait {
 public:
  PendingWait(const PendingWait&) = delete;
  PendingWait& operator=(const PendingWait&) = delete;

  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // The context shuts down: a wait still pending leaves every list and its
  // completion is destroyed without running.
  virtual void abandon() noexcept = 0;

  // The context's list, under its mutex.
  PendingWait* context_prev = nullptr;
  PendingWait* context_next = nullptr;

 protected:
  PendingWait() = default;
  virtual ~PendingWait() = default;

 private:
  std::atomic<std::uint32_t> refs_{1};
};

// What an execution context knows of the waits on it. Its shutdown marks
// the context ended, so that a raise touches nothing there any more (the
// frames destroyed during the shutdown may still raise: a stream that goes
// ends its request), and destroys the waits still pending, as the context's
// own services destroy their operations: each one holds its coroutine.
class ContextEnding final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ContextEnding(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), ended_(std::make_shared<std::atomic<bool>>(false)) {}
  const std::shared_ptr<std::atomic<bool>>& ended() const noexcept { return ended_; }

  void add(PendingWait* w) noexcept {
    std::lock_guard lock(mu_);
    w->context_prev = nullptr;
    w->context_next = head_;
    if (head_) head_->context_prev = w;
    head_ = w;
  }
  void remove(PendingWait* w) noexcept {
    std::lock_guard lock(mu_);
    if (w->context_prev)
      w->context_prev->context_next = w->context_next;
    else
      head_ = w->context_next;
    if (w->context_next) w->context_next->context_prev = w->context_prev;
    w->context_prev = w->context_next = nullptr;
  }

 private:
  void shutdown() override {
    ended_->store(true, std::memory_order_release);
    for (;;) {
      PendingWait* w = nullptr;
      {
        std::lock_guard lock(mu_);
        if (!head_) return;
        w = head_;
        w->add_ref();
      }
      // Whoever ends it (this or a raise on another thread) takes it off the
      // list under its wake-up's mutex, so the list shrinks every turn.
      w->abandon();
      w->release();
    }
  }

  std::mutex mu_;
  PendingWait* head_ = nullptr;
  std::shared_ptr<std::atomic<bool>> ended_;
};

}  // namespace

// Each wait keeps its completion in a Wait on the wake-up's list (and on its
// context's). Whoever ends a pending wait (a raise, a close, a cancel, its
// timer, the context's shutdown) takes it off both lists under the mutex and
// resumes it once the mutex is released: posted to the waiter's executor, or
// for a wait with a moment run by its timer's completion, which the ending
// cancels. Several may wait at once (the tasks waiting for room in one
// queue): a raise ends every wait in progress, and each woken waiter looks
// at the raise again under the mutex.
struct Notify::State {
  enum class Phase {
    Pending,  // on the lists
    Ending,   // off them; its timer's completion resumes it
    Ended,    // resumed, or to be resumed by whoever took it off
  };

  struct Wait : PendingWait {
    explicit Wait(std::shared_ptr<State> state) : owner(std::move(state)) {}
    void abandon() noexcept override { owner->abandon(this); }
    // Once ended, by the one that ended it: posts the completion to the
    // waiter's executor; runs it (already on that executor); destroys it.
    virtual void resume_later() noexcept = 0;
    virtual void resume_here() = 0;
    virtual void drop() noexcept = 0;

    const std::shared_ptr<State> owner;
    ContextEnding* context = nullptr;
    // A wait that lowers the raise as its waiter resumes (wait(),
    // wait_until()), which awaits it without a frame around it.
    bool lowers = false;
    // The rest under the owner's mutex.
    Phase phase = Phase::Pending;
    Wait* prev = nullptr;
    Wait* next = nullptr;  // also the chain of the waits one raise ended
    // A wait until a moment has one, made for it alone: most waits (an
    // idle connection's among them) have none.
    std::unique_ptr<asio::steady_timer> timer;
  };

  template <class Handler>
  struct WaitFor;

  // The wait's cancellation handler: ends it when it is still pending.
  struct CancelWait {
    explicit CancelWait(Wait* wait) noexcept : w(wait) { w->add_ref(); }
    CancelWait(const CancelWait&) = delete;
    CancelWait& operator=(const CancelWait&) = delete;
    ~CancelWait() { w->release(); }
    void operator()(asio::cancellation_type_t type) const noexcept {
      if (type == asio::cancellation_type::none) return;
      // The waiter clears its slot, and with it this handler, once it
      // resumes, which may be before this call returns.
      Wait* wait = w;
      wait->add_ref();
      wait->owner->cancel(wait);
      wait->release();
    }
    Wait* w;
  };

  // The completion of a wait's timer: the moment came, or an ending
  // cancelled it; either way it resumes the wait unless the shutdown took it.
  // Destroyed unrun, when the context shuts down, it destroys the wait's
  // completion in turn: nothing else would once an ending handed it over.
  struct TimerDone {
    explicit TimerDone(Wait* wait) noexcept : w(wait) { w->add_ref(); }
    TimerDone(TimerDone&& other) noexcept : w(std::exchange(other.w, nullptr)) {}
    TimerDone& operator=(TimerDone&&) = delete;
    ~TimerDone() {
      if (!w) return;
      w->owner->abandon(w);
      w->release();
    }
    void operator()(const asio::error_code&) {
      struct Keep {
        Wait* w;
        ~Keep() { w->release(); }
      } const keep{std::exchange(w, nullptr)};
      Wait* wait = keep.w;
      bool resume = false;
      bool was_pending = false;
      {
        std::lock_guard lock(wait->owner->mu);
        if (wait->phase == Phase::Pending) {
          wait->owner->unlink(wait);
          was_pending = true;
          resume = true;
        } else if (wait->phase == Phase::Ending) {
          resume = true;
        }
        wait->phase = Phase::Ended;
      }
      if (was_pending) wait->release();  // the lists' reference, `keep` still holds one
      if (resume) wait->resume_here();
    }
    Wait* w;
  };

  // `lowers`: a raise found at the start is taken at once, and one that
  // came meanwhile is lowered as the waiter resumes.
  template <class Handler>
  static void start(const std::shared_ptr<State>& state, SteadyClock::time_point at, Handler handler,
                    bool lowers = false);
  // Lowers the raise: the waiter looks again at what it waits for.
  void lower() noexcept {
    std::lock_guard lock(mu);
    raised = false;
  }

  // Under the mutex.
  void attach(asio::execution_context& ctx) {
    if (context == &ctx && !ended->load(std::memory_order_acquire)) return;
    // A context made where an ended one was is another context.
    ContextEnding& ending = asio::use_service<ContextEnding>(ctx);
    context = &ctx;
    context_ending = &ending;
    ended = ending.ended();
  }
  void link(Wait* w) noexcept {
    w->context = context_ending;
    w->prev = tail;
    w->next = nullptr;
    if (tail)
      tail->next = w;
    else
      head = w;
    tail = w;
    w->context->add(w);
  }
  void unlink(Wait* w) noexcept {
    if (w->prev)
      w->prev->next = w->next;
    else
      head = w->next;
    if (w->next)
      w->next->prev = w->prev;
    else
      tail = w->prev;
    w->prev = w->next = nullptr;
    w->context->remove(w);
  }
  // Under the mutex: takes a pending wait off the lists. One with a timer is
  // resumed by the timer's completion, which this brings forward.
  void finish(Wait* w) noexcept {
    unlink(w);
    if (w->timer) {
      w->phase = Phase::Ending;
      w->timer->cancel();
    } else {
      w->phase = Phase::Ended;
    }
  }
  // Under the mutex: ends every pending wait, handing back their chain in
  // the order they started.
  Wait* finish_all() noexcept {
    Wait* first = head;
    for (Wait* w = head; w;) {
      Wait* next = w->next;
      finish(w);
      w->next = next;  // the chain, which no list uses any more
      w = next;
    }
    return first;
  }
  // Outside the mutex: resumes the waits finish_all() ended and drops the
  // lists' references to them.
  static void resume_all(Wait* w) noexcept {
    while (w) {
      Wait* next = w->next;
      if (!w->timer) w->resume_later();
      w->release();
      w = next;
    }
  }

  void cancel(Wait* w) noexcept {
    {
      std::lock_guard lock(mu);
      if (w->phase != Phase::Pending) return;
      finish(w);
    }
    if (!w->timer) w->resume_later();
    w->release();
  }

  // The context shuts down: the wait, pending or waiting for its timer's
  // completion, is destroyed unrun.
  void abandon(Wait* w) noexcept {
    bool was_pending = false;
    {
      std::lock_guard lock(mu);
      if (w->phase == Phase::Ended) return;
      was_pending = w->phase == Phase::Pending;
      if (was_pending) unlink(w);
      w->phase = Phase::Ended;
      if (w->timer) w->timer->cancel();
    }
    w->drop();
    if (was_pending) w->release();
  }

  std::mutex mu;
  bool raised = false;
  bool closed = false;
  // The pending waits, in the order they started.
  Wait* head = nullptr;
  Wait* tail = nullptr;
  // The context of the last wait, which the waits are registered with.
  asio::execution_context* context = nullptr;
  ContextEnding* context_ending = nullptr;
  std::shared_ptr<std::atomic<bool>> ended;
};

template <class Handler>
struct Notify::State::WaitFor final : Wait {
  using Work = std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                                  asio::execution::outstanding_work.tracked))>;

  WaitFor(Handler h, std::shared_ptr<State> state)
      : Wait(std::move(state)),
        // A pending wait keeps its context's run() going, as a pending
        // operation of the context's own would.
        work(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
        handler(std::move(h)) {}

  void resume_later() noexcept override {
    if (lowers) {
      const auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), state = owner]() mutable {
        state->lower();
        std::move(h)();
      });
    } else {
      asio::post(std::move(handler));
    }
    work.reset();
  }
  void resume_here() override {
    Handler h = std::move(handler);
    work.reset();
    if (lowers) owner->lower();
    std::move(h)();
  }
  void drop() noexcept override {
    Handler h = std::move(handler);
    work.reset();
  }

  std::optional<Work> work;
  Handler handler;
};

template <class Handler>
void Notify::State::start(const std::shared_ptr<State>& state, SteadyClock::time_point at, Handler handler,
                          bool lowers) {
  const auto ex = asio::get_associated_executor(handler);
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  const bool timed = at != SteadyClock::time_point::max();
  const bool past = timed && at <= SteadyClock::now();
  auto* w = new WaitFor<Handler>(std::move(handler), state);
  w->lowers = lowers;
  // Before the wait can end: once it has, the waiter may run on another thread.
  auto slot = asio::get_associated_cancellation_slot(w->handler);
  if (slot.is_connected()) slot.template emplace<CancelWait>(w);
  if (timed && !past) w->timer = std::make_unique<asio::steady_timer>(ex, at);
  bool now = past;
  {
    std::lock_guard lock(state->mu);
    if (state->raised || state->closed) now = true;
    // The raise that ends the wait at its start is taken with it, as one
    // that comes before the waiter resumes will be.
    if (lowers) state->raised = false;
    if (now) {
      w->phase = Phase::Ended;
    } else {
      state->attach(ctx);
      state->link(w);
      if (w->timer) w->timer->async_wait(TimerDone(w));
    }
  }
  if (now) {
    w->resume_later();
    w->release();
  }
}

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() { close(); }

bool Notify::notify() noexcept {
  State::Wait* ended_waits = nullptr;
  {
    std::lock_guard lock(state_->mu);
    if (state_->ended && state_->ended->load(std::memory_order_acquire)) return false;
    state_->raised = true;
    ended_waits = state_->finish_all();
  }
  State::resume_all(ended_waits);
  return true;
}

void Notify::close() noexcept {
  State::Wait* ended_waits = nullptr;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    ended_waits = state_->finish_all();
  }
  State::resume_all(ended_waits);
}

bool Notify::has_waiter() const noexcept {
  std::lock_guard lock(state_->mu);
  return state_->head != nullptr;
}

namespace {

asio::awaitable<void> ready_now() { co_return; }

}  // namespace

template <class Took>
asio::awaitable<Took> Notify::wait_raised(std::shared_ptr<State> state, std::chrono::steady_clock::time_point at) {
  constexpr bool kTells = !std::is_void_v<Took>;
  {
    std::lock_guard lock(state->mu);
    if (std::exchange(state->raised, false)) {
      if constexpr (kTells) co_return true;
      else co_return;
    }
    if (state->closed) {
      if constexpr (kTells) co_return false;
      else co_return;
    }
  }
  // Whatever ended the wait, a raise, a close, a cancel or the moment, it
  // completes without an error: the raise itself is looked at below.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&state, at](auto handler) { State::start(state, at, std::move(handler)); }, asio::use_awaitable);
  std::lock_guard lock(state->mu);
  if constexpr (kTells) {
    co_return std::exchange(state->raised, false);
  } else {
    state->raised = false;
  }
}

// Not coroutines themselves, nor a frame of their own around the
// operation: a waiting task keeps only the operation's.
asio::awaitable<void> Notify::wait() { return wait_until(SteadyClock::time_point::max()); }

asio::awaitable<void> Notify::wait_until(std::chrono::steady_clock::time_point at) {
  {
    // Raised or closed already: done at once, without a wait or a post.
    std::lock_guard lock(state_->mu);
    if (std::exchange(state_->raised, false) || state_->closed) return ready_now();
  }
  // The wait takes the raise itself (wait_raised does for take()).
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [state = state_, at](auto handler) { State::start(state, at, std::move(handler), true); },
      asio::use_awaitable);
}

asio::awaitable<bool> Notify::take() { return wait_raised<bool>(state_, SteadyClock::time_point::max()); }

}  // namespace koru_common::sync
