// The X11 CLIPBOARD selection through libxcb: ask its owner for UTF8_STRING
// on a window of our own, read the answer's property (in pieces when the
// owner sends it incrementally) and hand the page the text.

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include <koru_common/unicode_text.hpp>

#include "desktop/desktop.hpp"

namespace pendra_app::desktop {
namespace {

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

// The next event that `want` accepts, waiting at most `limit` for it.
template <class Want>
Reply<xcb_generic_event_t> next_event(xcb_connection_t* c, std::chrono::milliseconds limit, Want want) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (Reply<xcb_generic_event_t> e{xcb_poll_for_event(c)})
      if (want(*e)) return e;
    if (xcb_connection_has_error(c)) return nullptr;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) < 0 && errno != EINTR) return nullptr;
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

koru_common::Result<std::string, std::string> read_clipboard(const ClipboardWaits& waits) {
  auto fail = [](std::string_view text) { return koru_common::fail(std::string(text)); };
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') return fail(kNoText);
  int screen_no = 0;
  std::unique_ptr<xcb_connection_t, Disconnect> conn(xcb_connect(nullptr, &screen_no));
  xcb_connection_t* c = conn.get();
  if (xcb_connection_has_error(c)) return fail(kNoText);

  const xcb_atom_t clipboard = intern(c, "CLIPBOARD");
  const xcb_atom_t utf8 = intern(c, "UTF8_STRING");
  const xcb_atom_t incr = intern(c, "INCR");
  const xcb_atom_t target = intern(c, "PENDRA_CLIPBOARD");
  if (clipboard == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE || target == XCB_ATOM_NONE) return fail(kNoText);
  {
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
    if (!owner || owner->owner == XCB_WINDOW_NONE) return fail(kNoText);
  }

  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_no && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return fail(kNoText);
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    it.data->root_visual, XCB_CW_EVENT_MASK, &mask);

  // Asked up to five times, 20 ms apart, while the owner does not answer.
  Reply<xcb_generic_event_t> answer;
  for (int attempt = 0; attempt < kAttempts && !answer; ++attempt) {
    if (attempt > 0) {
      if (waits.pause)
        waits.pause(kBetweenAttempts);
      else
        std::this_thread::sleep_for(kBetweenAttempts);
    }
    xcb_convert_selection(c, window, clipboard, utf8, target, XCB_CURRENT_TIME);
    xcb_flush(c);
    answer = next_event(c, waits.answer, [](const xcb_generic_event_t& e) {
      return kind(e) == XCB_SELECTION_NOTIFY;
    });
  }
  if (!answer) return fail(kBusy);
  const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(answer.get());
  if (notify->property == XCB_ATOM_NONE) return fail(kNoText);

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
  if (!first) return koru_common::fail(first.error());
  if (first->first == incr) {
    // Incremental: each new value of the property is the next piece, the
    // empty one ends it.
    for (;;) {
      auto piece_ready = next_event(c, waits.answer, [&](const xcb_generic_event_t& e) {
        if (kind(e) != XCB_PROPERTY_NOTIFY) return false;
        const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        return p.atom == target && p.state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!piece_ready) return fail(kEmpty);
      std::string piece;
      auto got = take(piece);
      if (!got) return koru_common::fail(got.error());
      if (got->second == 0) break;
      if (bytes.size() < kMaxBytes) bytes += piece;
    }
  }
  xcb_destroy_window(c, window);
  xcb_flush(c);
  return clipboard_text(bytes);
}

}  // namespace pendra_app::desktop
