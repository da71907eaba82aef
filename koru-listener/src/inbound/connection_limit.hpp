#pragma once
// A listener's connection limit ("max-connections"). A connection holds a
// place from the end of its handshake, when the inbound is about to answer
// the client, until it ends or its client has ended its side; a handshake
// still under way holds none, so clients that connect and say nothing, or say
// it slowly, keep nobody out. A client that finds every place taken waits in
// line, first come first served, for at most the limit's wait (the
// listener's `admission_wait`); one still waiting then is refused (the inbound answers SOCKS5
// general failure or HTTP 503). The listener warns once as it becomes
// saturated, says at debug when a place is free again, and warns of
// refusals once per 30 seconds, naming the limit and the key that raises it
// and counting those refused meanwhile.
//
// No one node takes every place: from the start of the tunnel's dial of a
// node for a connection until the first byte of that node's server reaches
// the relay (or the connection ends), the connection's place counts against
// the node's share, three quarters of the places (at least one). The count
// outlasts the dial because many protocols (Shadowsocks, with or without a
// multiplexer) send no answer of their own: their dials end at once, and a
// server that accepts and never answers would otherwise hold every place
// with connections waiting on it. DIRECT's connections count only while
// they dial: each one's server is its own destination. A connection whose node's unanswered
// connections already hold its share waits, first come first served, at
// most 2 s (`kDialShareWait`) for one of them to be answered or end, and is
// otherwise ended before it dials, which gives its place back: a node whose
// dials hang or whose server never answers leaves a quarter of the places
// to DIRECT and the other nodes, while a burst of connections to a node
// that answers only waits a moment, and connections already answered, however
// long they last, hold no share. The ends are warned of once per 30
// seconds, as the refusals are.
//
// A connection's claim on a place is its Admission (client_stream.hpp),
// which the client stream keeps once the tunnel has the connection:
//
//   Admission admission(context.limit);                  // one per connection
//   if (!co_await admission.take(peer)) refuse the client; // else it holds a place
//   if (!co_await admission.dial_starting(node)) end it;  // else it dials
//   auto count = admission.keep_dial();                  // the dial is over; the
//   ... relay ...; count.reset();                        // server's first byte
//   admission.release();                                 // its client has ended

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include <koru_common/log_window.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/time/clock.hpp>

#include "koru_listener/client_stream.hpp"

namespace koru_listener {

class ConnectionLimit {
 public:
  // `listener` names the listener in the log lines; `wait` bounds a
  // client's wait for a place; `time` is the wait's and the warnings' clock
  // (null: the steady clock).
  ConnectionLimit(std::string listener, std::size_t max, std::chrono::nanoseconds wait,
                  std::shared_ptr<koru_common::time::TimeSource> time = nullptr);

  std::size_t max() const noexcept { return max_; }
  std::size_t in_use() const;
  std::size_t waiting() const;
  // How long a connection past its node's share waits for one of that
  // node's counted connections to be answered or end.
  static constexpr std::chrono::seconds kDialShareWait{2};
  // How many places one node's connections not answered yet may hold.
  std::size_t node_share() const noexcept { return share_; }
  // The node's counted connections (dialling or not answered yet), and the
  // connections waiting to dial it.
  std::size_t dialing(std::string_view node) const;
  std::size_t waiting_to_dial(std::string_view node) const;

 private:
  friend class Admission;
  struct Waiter {
    koru_common::sync::Notify wake;
    bool granted = false;  // handed a place by give_back(), or a dial share by end_dial()
  };
  // Counted places and the line of those waiting for one, first come first
  // served; a place given back goes to the first in line. Used under mu_.
  struct Line {
    std::size_t held = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;
    // Takes a place when one of `cap` is free and nobody waits (true), or
    // puts `waiter` in line.
    bool take_or_join(std::size_t cap, const std::shared_ptr<Waiter>& waiter);
    // Hands a place given back to the first in line (true), or frees it.
    bool hand_on();
    // Takes `waiter` out of line.
    void leave(const std::shared_ptr<Waiter>& waiter);
    bool idle() const noexcept { return held == 0 && waiting.empty(); }
  };
  // A place for the client at `peer`, waited for in line; false, with the
  // warning, when the wait ran out or was cancelled.
  asio::awaitable<bool> take(const koru_common::SocketAddr& peer);
  // Hands the place to the first in line, or frees it.
  void give_back() noexcept;
  void refused(const koru_common::SocketAddr& peer);
  // A share for one more of `node`'s dials, waited for in the node's line;
  // false, with the warning, when the wait ran out or was cancelled.
  asio::awaitable<bool> start_dial(std::string node);
  // Hands the share to the first in the node's line, or frees it.
  void end_dial(const std::string& node) noexcept;
  enum class Wait { Granted, RanOut, Cancelled };
  // Waits in line for `waiter` to be handed what it waits for, until
  // `deadline`. On every way out but Granted it leaves the line: `unqueue`
  // (run under mu_) takes it out, or, when a place was handed to it
  // meanwhile, `pass_on` (run outside mu_) hands that on, so none is lost to
  // a waiter that left.
  asio::awaitable<Wait> wait_in_line(std::shared_ptr<Waiter> waiter,
                                     koru_common::time::TimeSource::Clock::time_point deadline,
                                     std::function<void()> unqueue, std::function<void()> pass_on);

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  const std::string listener_;
  const std::size_t max_;
  const std::size_t share_;
  const std::chrono::nanoseconds wait_;
  std::shared_ptr<koru_common::time::TimeSource> time_;
  mutable std::mutex mu_;
  Line places_;  // the connections' places
  bool saturated_ = false;
  // By node: its counted connections (dialling or not answered yet), each
  // holding a share, and the connections waiting for one.
  std::unordered_map<std::string, Line, TextHash, std::equal_to<>> dialing_;
  koru_common::log::WarnWindow refusals_;
  koru_common::log::WarnWindow node_refusals_;
};

}  // namespace koru_listener
