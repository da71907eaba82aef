#pragma once
// The global shortcuts on X11: a connection of its own to the display, each
// shortcut a passive grab (XGrabKey) on the root window, taken with every
// combination of CapsLock and NumLock so that the locks do not hide it. A
// grab another client holds answers BadAccess: the registration fails and
// nothing of it stays. The key events are read on the main loop and handed
// to the handler with their state (down, up).
//
//   auto shortcuts = X11Shortcuts::open(loop, [&](std::string_view key, KeyState s) { on_hotkey(app, key, s); });
//   if (shortcuts) (*shortcuts)->register_shortcut("Ctrl+Shift+R");

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "pendra_app/app.hpp"
#include "tray/tray_actions.hpp"

namespace pendra_app {

class X11Shortcuts final : public GlobalShortcuts {
 public:
  using Handler = std::function<void(std::string_view shortcut, KeyState state)>;

  // Connects to the display named by DISPLAY; the error when it cannot.
  static koru_common::Result<std::unique_ptr<X11Shortcuts>, std::string> open(asio::any_io_executor loop,
                                                                             Handler handler);
  ~X11Shortcuts() override;

  // "Ctrl+Shift+P" and the like: modifiers Ctrl, Shift, Alt, Super and one
  // letter or digit. Fails for a text it cannot read, a shortcut already
  // ours, or one another program grabbed.
  Done register_shortcut(std::string_view shortcut) override;
  Done unregister_shortcut(std::string_view shortcut) override;

  struct State;

 private:
  explicit X11Shortcuts(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace pendra_app
