#include "tray/desktop_tray.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <koru_common/log.hpp>

#include "hotkeys/x11_shortcuts.hpp"
#include "tray/glib_pump.hpp"
#include "tray/tray_actions.hpp"

namespace pendra_app {
namespace {

namespace log = koru_common::log;
constexpr std::string_view kTarget = "pendra_lib";
// A themed icon every desktop has; the indicator's id names the item.
constexpr const char* kIconName = "network-transmit-receive";

}  // namespace

struct DesktopTray::Menu {
  struct Item {
    App* app;
    std::string id;
  };
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::unique_ptr<Item>> items;

  ~Menu() {
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  }
};

DesktopTray::DesktopTray(App& app) : app_(app) {}
DesktopTray::~DesktopTray() {
  menu_.reset();
  shortcuts_.reset();
  pump_.reset();
}

std::unique_ptr<DesktopTray> DesktopTray::open(App& app) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    log::warn(kTarget, "APP_START: no display (DISPLAY unset): no tray icon, no hotkeys");
    return nullptr;
  }
  // The program's number and text formats stay the C locale's (the engine's
  // documents, JSON): GTK is not to switch it to the user's.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) {
    log::warn(kTarget, "APP_START: the display does not open: no tray icon, no hotkeys", {{"display", display}});
    return nullptr;
  }
  std::unique_ptr<DesktopTray> d(new DesktopTray(app));
  d->pump_ = std::make_unique<GlibPump>(app.main_loop);
  if (!d->pump_->start()) {
    log::warn(kTarget, "APP_START: GLib's main context belongs to another thread: no tray icon, no hotkeys");
    return nullptr;
  }
  App* a = &app;
  auto shortcuts = X11Shortcuts::open(app.main_loop, [a](std::string_view key, KeyState state) {
    if (state == KeyState::Down) log::info(kTarget, "HOTKEY: pressed", {{"key", key}});
    on_hotkey(*a, key, state);
  });
  if (shortcuts)
    d->shortcuts_ = std::move(*shortcuts);
  else
    log::warn(kTarget, "HOTKEY: no X connection for the hotkeys", {{"error", shortcuts.error()}});
  return d;
}

GlobalShortcuts* DesktopTray::shortcuts() { return shortcuts_.get(); }

Done DesktopTray::build_tray() {
  if (menu_) return {};
  auto m = std::make_unique<Menu>();
  m->menu = gtk_menu_new();
  if (m->menu == nullptr) return koru_common::fail(std::string("the tray menu could not be made"));
  g_object_ref_sink(m->menu);
  for (const TrayItem& item : kTrayItems) {
    const std::string label(item.label);
    GtkWidget* entry = gtk_menu_item_new_with_label(label.c_str());
    if (entry == nullptr) return koru_common::fail("the tray item " + std::string(item.id) + " could not be made");
    auto& data = m->items.emplace_back(std::make_unique<Menu::Item>(Menu::Item{&app_, std::string(item.id)}));
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                       auto* it = static_cast<Menu::Item*>(p);
                       log::info(kTarget, "TRAY: menu item", {{"id", it->id}});
                       on_tray_menu(*it->app, it->id);
                     }),
                     data.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(m->menu), entry);
    gtk_widget_show(entry);
  }
  m->indicator = app_indicator_new("pendra", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (m->indicator == nullptr) return koru_common::fail(std::string("the tray icon could not be made"));
  const std::string tooltip(kTrayTooltip);
  app_indicator_set_title(m->indicator, tooltip.c_str());
  app_indicator_set_status(m->indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(m->indicator, GTK_MENU(m->menu));
  menu_ = std::move(m);
  return {};
}

}  // namespace pendra_app
