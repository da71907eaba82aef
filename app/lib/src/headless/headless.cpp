#include "pendra_app/headless.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <koru_common/log.hpp>

namespace pendra_app {
namespace {

constexpr std::string_view kLog = "pendra_app";

Done logged(std::string_view request) {
  koru_common::log::info(kLog, fmt::format("WINDOW: {}", request));
  return {};
}

}  // namespace

Done HeadlessWindow::show() {
  shows_.fetch_add(1);
  visible_.store(true);
  return logged("show");
}
Done HeadlessWindow::hide() {
  visible_.store(false);
  return logged("hide");
}
Done HeadlessWindow::minimize() { return logged("minimize"); }
Done HeadlessWindow::unminimize() { return logged("unminimize"); }
Done HeadlessWindow::focus() { return logged("focus"); }
Done HeadlessWindow::resize(std::uint32_t width, std::uint32_t height) {
  return logged(fmt::format("resize {}x{}", width, height));
}
Done HeadlessWindow::center() { return logged("center"); }
Done HeadlessWindow::navigate(const std::string& url) {
  {
    std::lock_guard g(mu_);
    url_ = url;
  }
  page_changed();
  return logged(fmt::format("navigate {}", url));
}
std::string HeadlessWindow::current_url() const {
  std::lock_guard g(mu_);
  return url_;
}

Done HeadlessShortcuts::register_shortcut(std::string_view shortcut) {
  if (options_.unavailable) return koru_common::fail(std::string(kNoHotkeysText));
  if (options_.taken.contains(shortcut))
    return koru_common::fail(fmt::format("{} is already registered by another program", shortcut));
  std::lock_guard g(mu_);
  if (std::ranges::find(registered_, shortcut) != registered_.end())
    return koru_common::fail(fmt::format("{} is already registered", shortcut));
  registered_.emplace_back(shortcut);
  return {};
}

Done HeadlessShortcuts::unregister_shortcut(std::string_view shortcut) {
  std::lock_guard g(mu_);
  auto it = std::ranges::find(registered_, shortcut);
  if (it == registered_.end()) return koru_common::fail(fmt::format("{} is not registered", shortcut));
  registered_.erase(it);
  return {};
}

std::vector<std::string> HeadlessShortcuts::registered() const {
  std::lock_guard g(mu_);
  return registered_;
}

}  // namespace pendra_app
