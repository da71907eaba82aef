#include "hotkeys/x11_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>

namespace pendra_app {
namespace {

namespace log = koru_common::log;
constexpr std::string_view kTarget = "pendra_lib";

// Set by the error handler while a grab is synchronised (main loop only).
bool g_bad_access = false;
bool g_other_error = false;
int note_error(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess)
    g_bad_access = true;
  else
    g_other_error = true;
  return 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Combo {
  unsigned int modifiers = 0;
  KeySym keysym = NoSymbol;
};

koru_common::Result<Combo, std::string> parse(std::string_view text) {
  Combo c;
  std::size_t at = 0;
  while (true) {
    const auto plus = text.find('+', at);
    const std::string part = lower(text.substr(at, plus == std::string_view::npos ? std::string_view::npos : plus - at));
    if (plus == std::string_view::npos) {
      if (part.size() != 1 || !std::isalnum(static_cast<unsigned char>(part[0])))
        return koru_common::fail(fmt::format("{}: the key must be one letter or digit", text));
      c.keysym = XStringToKeysym(part.c_str());
      break;
    }
    if (part == "ctrl" || part == "control")
      c.modifiers |= ControlMask;
    else if (part == "shift")
      c.modifiers |= ShiftMask;
    else if (part == "alt")
      c.modifiers |= Mod1Mask;
    else if (part == "super")
      c.modifiers |= Mod4Mask;
    else
      return koru_common::fail(fmt::format("{}: unknown modifier {}", text, part));
    at = plus + 1;
  }
  if (c.keysym == NoSymbol) return koru_common::fail(fmt::format("{}: no such key", text));
  return c;
}

}  // namespace

struct X11Shortcuts::State : std::enable_shared_from_this<X11Shortcuts::State> {
  State(asio::any_io_executor ex, Display* d, Handler h)
      : display(d), root(DefaultRootWindow(d)), events(ex, ConnectionNumber(d)), handler(std::move(h)) {}
  ~State() {
    events.cancel();
    (void)events.release();  // Xlib closes its own socket
    XCloseDisplay(display);
  }

  struct Grab {
    std::string shortcut;
    KeyCode keycode;
    unsigned int modifiers;
  };

  Display* display;
  Window root;
  asio::posix::stream_descriptor events;
  Handler handler;
  unsigned int numlock = Mod2Mask;
  std::vector<Grab> grabs;
  std::vector<Grab> pressed;  // down, not yet up

  // The modifier the Num_Lock key sets on this display (Mod2 on most).
  void find_numlock() {
    const KeyCode nl = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr || nl == 0) {
      if (map) XFreeModifiermap(map);
      return;
    }
    for (int mod = 0; mod < 8; ++mod)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (map->modifiermap[mod * map->max_keypermod + k] == nl) numlock = 1U << mod;
    XFreeModifiermap(map);
  }

  std::vector<unsigned int> lock_variants(unsigned int mods) const {
    return {mods, mods | LockMask, mods | numlock, mods | LockMask | numlock};
  }

  void read_soon() {
    auto self = shared_from_this();
    events.async_wait(asio::posix::stream_descriptor::wait_read, [self](const std::error_code& ec) {
      if (ec) return;
      self->drain();
      self->read_soon();
    });
  }

  void drain() {
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
      if (e.type != KeyPress && e.type != KeyRelease) continue;
      if (e.type == KeyRelease) {
        // The modifiers may already be up when the key is: the release of a
        // shortcut that went down is its key's release, whatever the state.
        auto it = std::ranges::find(pressed, static_cast<KeyCode>(e.xkey.keycode), &Grab::keycode);
        if (it == pressed.end()) continue;
        const std::string shortcut = it->shortcut;
        pressed.erase(it);
        if (handler) handler(shortcut, KeyState::Up);
        continue;
      }
      const unsigned int mods = e.xkey.state & ~(LockMask | numlock) & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask);
      for (const Grab& g : grabs) {
        if (g.keycode != e.xkey.keycode || g.modifiers != mods) continue;
        if (std::ranges::find(pressed, g.keycode, &Grab::keycode) == pressed.end()) pressed.push_back(g);
        if (handler) handler(g.shortcut, KeyState::Down);
        break;
      }
    }
  }
};

koru_common::Result<std::unique_ptr<X11Shortcuts>, std::string> X11Shortcuts::open(asio::any_io_executor loop,
                                                                                 Handler handler) {
  const char* name = std::getenv("DISPLAY");
  Display* d = XOpenDisplay(name);
  if (d == nullptr)
    return koru_common::fail(fmt::format("cannot open the X display {}", name != nullptr ? name : "(unset)"));
  auto state = std::make_shared<State>(loop, d, std::move(handler));
  state->find_numlock();
  state->read_soon();
  return std::unique_ptr<X11Shortcuts>(new X11Shortcuts(std::move(state)));
}

X11Shortcuts::~X11Shortcuts() {
  for (const auto& g : state_->grabs)
    for (unsigned int m : state_->lock_variants(g.modifiers)) XUngrabKey(state_->display, g.keycode, m, state_->root);
  XSync(state_->display, False);
}

Done X11Shortcuts::register_shortcut(std::string_view shortcut) {
  auto combo = parse(shortcut);
  if (!combo) return koru_common::fail(std::move(combo.error()));
  auto& s = *state_;
  const KeyCode code = XKeysymToKeycode(s.display, combo->keysym);
  if (code == 0) return koru_common::fail(fmt::format("{}: the key is not on this keyboard", shortcut));
  if (std::ranges::any_of(s.grabs, [&](const State::Grab& g) { return g.keycode == code && g.modifiers == combo->modifiers; }))
    return koru_common::fail(fmt::format("{} is already registered", shortcut));

  XSync(s.display, False);
  g_bad_access = g_other_error = false;
  auto* previous = XSetErrorHandler(note_error);
  for (unsigned int m : s.lock_variants(combo->modifiers))
    XGrabKey(s.display, code, m, s.root, False, GrabModeAsync, GrabModeAsync);
  XSync(s.display, False);
  const bool taken = g_bad_access, failed = g_other_error;
  if (taken || failed) {
    // Whatever variants did go through are given back.
    for (unsigned int m : s.lock_variants(combo->modifiers)) XUngrabKey(s.display, code, m, s.root);
    XSync(s.display, False);
  }
  XSetErrorHandler(previous);
  if (taken) return koru_common::fail(fmt::format("{} is already registered by another program", shortcut));
  if (failed) return koru_common::fail(fmt::format("{}: the X server refused the grab", shortcut));
  s.grabs.push_back({std::string(shortcut), code, combo->modifiers});
  log::debug(kTarget, "HOTKEY: registered", {{"key", shortcut}});
  auto self = state_;
  asio::post(s.events.get_executor(), [self] { self->drain(); });  // events XSync queued
  return {};
}

Done X11Shortcuts::unregister_shortcut(std::string_view shortcut) {
  auto& s = *state_;
  auto it = std::ranges::find(s.grabs, shortcut, &State::Grab::shortcut);
  if (it == s.grabs.end()) return koru_common::fail(fmt::format("{} is not registered", shortcut));
  for (unsigned int m : s.lock_variants(it->modifiers)) XUngrabKey(s.display, it->keycode, m, s.root);
  XSync(s.display, False);
  s.grabs.erase(it);
  return {};
}

}  // namespace pendra_app
