// The X11 CLIPBOARD selection through libxcb: ask its owner for UTF8_STRING
// on a window of our own, read the answer's property (in pieces when the
// owner sends it incrementally) and hand the page the text. The waits for
// the owner are a task's: they take their time from the clock they are
// given and park on it, never holding a thread.

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>

#include <koru_common/sync/wake.hpp>
#include <koru_common/unicode_text.hpp>
#include <pendra_service/background.hpp>

#include "desktop/desktop.hpp"

namespace pendra_app::desktop {
namespace {

using koru_common::time::TimeSource;

constexpr std::string_view kNoText = "剪贴板里没有文本";
constexpr std::string_view kBusy = "剪贴板正被其他程序占用";
constexpr std::string_view kEmpty = "剪贴板数据为空";
constexpr std::string_view kNoLock = "无法锁定剪贴板内存";
constexpr int kAttempts = 5;
constexpr std::chrono::milliseconds kBetweenAttempts{20};
// 1,000,001 UTF-16 units take at most four bytes each.
constexpr std::size_t kMaxBytes = 4 * 1000001;

struct Free {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

struct Disconnect {
  void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.data()), nullptr));
  return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The X connection's socket as the task waits for it: each wait for data
// raises `wake`, which the task's clock wait also ends on. The descriptor
// is xcb's and stays open when the watch goes.
class Readable {
 public:
  Readable(const asio::any_io_executor& ex, int fd) : socket_(ex, fd), ready_(std::make_shared<Ready>()) {}
  ~Readable() { (void)socket_.release(); }
  Readable(const Readable&) = delete;
  Readable& operator=(const Readable&) = delete;

  // Until data arrives on the socket or `at` comes on `time`; the caller
  // looks again at what it waits for, whatever ended the wait.
  asio::awaitable<void> wait(TimeSource& time, TimeSource::Clock::time_point at) {
    if (!ready_->armed.exchange(true)) {
      socket_.async_wait(asio::posix::stream_descriptor::wait_read, [ready = ready_](const std::error_code&) {
        ready->armed = false;
        (void)ready->wake.notify();
      });
    }
    auto waiting = time.wait_until(at, ready_->wake);
    co_await std::move(waiting);
  }

 private:
  // Shared with a wait still in flight when the watch goes.
  struct Ready {
    koru_common::sync::Notify wake;
    std::atomic<bool> armed{false};
  };
  asio::posix::stream_descriptor socket_;
  std::shared_ptr<Ready> ready_;
};

// The next event that `want` accepts, waiting at most `limit` on `time` for it.
template <class Want>
asio::awaitable<Reply<xcb_generic_event_t>> next_event(xcb_connection_t* c, Readable& socket, TimeSource& time,
                                                       std::chrono::milliseconds limit, Want want) {
  const auto deadline = time.now() + limit;
  for (;;) {
    while (Reply<xcb_generic_event_t> e{xcb_poll_for_event(c)})
      if (want(*e)) co_return e;
    if (xcb_connection_has_error(c)) co_return nullptr;
    if (time.now() >= deadline) co_return nullptr;
    auto waiting = socket.wait(time, deadline);
    co_await std::move(waiting);
  }
}

std::uint8_t kind(const xcb_generic_event_t& e) { return e.response_type & 0x7f; }

}  // namespace

std::string clipboard_text(std::string_view bytes) {
  namespace ut = koru_common::unicode_text;
  constexpr std::size_t kMaxUnits = 1000001;
  std::string out;
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < bytes.size() && units < kMaxUnits) {
    char32_t cp = 0;
    std::size_t len = ut::decode_utf8(bytes, i, cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    if (cp == 0) break;
    const std::size_t need = cp >= 0x10000 ? 2 : 1;
    // Only the high half of a pair fits: alone it is no character.
    if (units + need > kMaxUnits) cp = 0xFFFD;
    ut::append_utf8(out, cp);
    units += need;
    i += len;
  }
  return out;
}

struct ClipboardRead::State {
  std::unique_ptr<xcb_connection_t, Disconnect> conn;
  xcb_window_t window = 0;
  xcb_atom_t clipboard = XCB_ATOM_NONE;
  xcb_atom_t utf8 = XCB_ATOM_NONE;
  xcb_atom_t incr = XCB_ATOM_NONE;
  xcb_atom_t target = XCB_ATOM_NONE;
};

ClipboardRead::ClipboardRead(std::unique_ptr<State> s) : s_(std::move(s)) {}
ClipboardRead::ClipboardRead(ClipboardRead&&) noexcept = default;
ClipboardRead& ClipboardRead::operator=(ClipboardRead&&) noexcept = default;
ClipboardRead::~ClipboardRead() = default;

koru_common::Result<ClipboardRead, std::string> ClipboardRead::start() {
  auto fail = [](std::string_view text) { return koru_common::fail(std::string(text)); };
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') return fail(kNoText);
  auto s = std::make_unique<State>();
  int screen_no = 0;
  s->conn.reset(xcb_connect(nullptr, &screen_no));
  xcb_connection_t* c = s->conn.get();
  if (xcb_connection_has_error(c)) return fail(kNoText);

  s->clipboard = intern(c, "CLIPBOARD");
  s->utf8 = intern(c, "UTF8_STRING");
  s->incr = intern(c, "INCR");
  s->target = intern(c, "PENDRA_CLIPBOARD");
  if (s->clipboard == XCB_ATOM_NONE || s->utf8 == XCB_ATOM_NONE || s->target == XCB_ATOM_NONE) return fail(kNoText);
  {
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, s->clipboard), nullptr));
    if (!owner || owner->owner == XCB_WINDOW_NONE) return fail(kNoText);
  }

  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_no && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return fail(kNoText);
  s->window = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, s->window, it.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, it.data->root_visual, XCB_CW_EVENT_MASK, &mask);
  return ClipboardRead(std::move(s));
}

asio::awaitable<koru_common::Result<std::string, std::string>> ClipboardRead::finish(
    ClipboardRead read, std::shared_ptr<TimeSource> time, ClipboardWaits waits) {
  auto fail = [](std::string_view text) { return koru_common::fail(std::string(text)); };
  const State& s = *read.s_;
  xcb_connection_t* c = s.conn.get();
  const xcb_window_t window = s.window;
  const xcb_atom_t target = s.target;
  const xcb_atom_t incr = s.incr;

  Readable socket(co_await asio::this_coro::executor, xcb_get_file_descriptor(c));
  // Asked up to five times, 20 ms apart, while the owner does not answer.
  Reply<xcb_generic_event_t> answer;
  for (int attempt = 0; attempt < kAttempts && !answer; ++attempt) {
    if (attempt > 0) {
      auto pause = koru_common::time::sleep_until(*time, time->now() + kBetweenAttempts);
      co_await std::move(pause);
    }
    xcb_convert_selection(c, window, s.clipboard, s.utf8, target, XCB_CURRENT_TIME);
    xcb_flush(c);
    auto waiting = next_event(c, socket, *time, waits.answer, [](const xcb_generic_event_t& e) {
      return kind(e) == XCB_SELECTION_NOTIFY;
    });
    answer = co_await std::move(waiting);
  }
  if (!answer) co_return fail(kBusy);
  const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(answer.get());
  if (notify->property == XCB_ATOM_NONE) co_return fail(kNoText);

  auto take = [&](std::string& into) -> koru_common::Result<std::pair<xcb_atom_t, std::size_t>, std::string> {
    Reply<xcb_get_property_reply_t> prop(xcb_get_property_reply(
        c, xcb_get_property(c, 1, window, target, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxBytes / 4 + 1), nullptr));
    if (!prop) return fail(kEmpty);
    const int length = xcb_get_property_value_length(prop.get());
    if (prop->type != incr && prop->format != 8 && length > 0) return fail(kNoLock);
    if (prop->type != incr)
      into.append(static_cast<const char*>(xcb_get_property_value(prop.get())), std::size_t(length));
    return std::pair{prop->type, std::size_t(length)};
  };

  std::string bytes;
  auto first = take(bytes);
  if (!first) co_return koru_common::fail(first.error());
  if (first->first == incr) {
    // Incremental: each new value of the property is the next piece, the
    // empty one ends it.
    for (;;) {
      auto waiting = next_event(c, socket, *time, waits.answer, [&](const xcb_generic_event_t& e) {
        if (kind(e) != XCB_PROPERTY_NOTIFY) return false;
        const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        return p.atom == target && p.state == XCB_PROPERTY_NEW_VALUE;
      });
      auto piece_ready = co_await std::move(waiting);
      if (!piece_ready) co_return fail(kEmpty);
      std::string piece;
      auto got = take(piece);
      if (!got) co_return koru_common::fail(got.error());
      if (got->second == 0) break;
      if (bytes.size() < kMaxBytes) bytes += piece;
    }
  }
  xcb_destroy_window(c, window);
  xcb_flush(c);
  co_return clipboard_text(bytes);
}

}  // namespace pendra_app::desktop
