#include "support/clipboard_owner.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace pendra_test {

struct ClipboardOwner::Request {
  xcb_selection_request_event_t event;
};

namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = r != nullptr ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return atom;
}

}  // namespace

std::unique_ptr<ClipboardOwner> ClipboardOwner::take(const std::string& display) {
  std::unique_ptr<ClipboardOwner> o(new ClipboardOwner);
  o->c_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(o->c_)) return nullptr;
  xcb_connection_t* c = o->c_;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  o->window_ = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, o->window_, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, nullptr);
  const xcb_atom_t clipboard = intern(c, "CLIPBOARD");
  o->utf8_ = intern(c, "UTF8_STRING");
  xcb_set_selection_owner(c, o->window_, clipboard, XCB_CURRENT_TIME);
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr);
  const bool ours = owner != nullptr && owner->owner == o->window_;
  std::free(owner);
  if (!ours) return nullptr;
  return o;
}

ClipboardOwner::~ClipboardOwner() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

bool ClipboardOwner::next_request(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      const bool request = (e->response_type & 0x7f) == XCB_SELECTION_REQUEST;
      if (request) {
        last_ = std::make_unique<Request>();
        std::memcpy(&last_->event, e, sizeof last_->event);
        ++requests_;
      }
      std::free(e);
      if (request) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || xcb_connection_has_error(c_)) return false;
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    (void)::poll(&p, 1, int(left.count()));
  }
}

void ClipboardOwner::answer_last(const std::string& text) {
  if (!last_) return;
  const xcb_selection_request_event_t& r = last_->event;
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, r.property, utf8_, 8, std::uint32_t(text.size()),
                      text.data());
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = r.time;
  notify.requestor = r.requestor;
  notify.selection = r.selection;
  notify.target = r.target;
  notify.property = r.property;
  xcb_send_event(c_, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  xcb_flush(c_);
}

}  // namespace pendra_test
