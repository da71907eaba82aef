#pragma once
// The desktop side of the shell on an X display: GTK on the main loop (its
// GLib context pumped by GlibPump), the tray icon with its seven items
// (an AppIndicator: a StatusNotifierItem with its menu over dbusmenu on the
// session bus) and the X11 global shortcuts. Every handler runs on the main
// loop and goes to the actions of tray_actions.hpp.
//
//   auto desktop = DesktopTray::open(app);     // null: no display, the start goes on without
//   if (desktop) app.shortcuts = desktop->shortcuts();
//   ... set-up: desktop->build_tray();

#include <memory>

#include "pendra_app/app.hpp"

namespace pendra_app {

class GlibPump;
class X11Shortcuts;

class DesktopTray {
 public:
  // Null, with a warning logged, when DISPLAY is unset or the display does
  // not open. Runs on the main loop's thread before the loop runs.
  static std::unique_ptr<DesktopTray> open(App& app);
  ~DesktopTray();
  DesktopTray(const DesktopTray&) = delete;
  DesktopTray& operator=(const DesktopTray&) = delete;

  GlobalShortcuts* shortcuts();
  // The icon (tooltip "Pendra") and its menu; the error of a builder.
  Done build_tray();

  struct Menu;

 private:
  explicit DesktopTray(App& app);
  App& app_;
  std::unique_ptr<GlibPump> pump_;
  std::unique_ptr<X11Shortcuts> shortcuts_;
  std::unique_ptr<Menu> menu_;
};

}  // namespace pendra_app
