#pragma once
// The hosts of `pendra --headless`: a window that is never drawn and a
// shortcut facility that grabs no key. Both log and record what they are
// asked, so the program and the tests can see it.
//
//   HeadlessWindow window(door->boot_url());
//   HeadlessShortcuts shortcuts({.taken = {"Ctrl+Shift+T"}});   // tests: held elsewhere
//   HeadlessShortcuts none({.taken = {}, .unavailable = true});  // the program's: no keys at all

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pendra_app/app.hpp"

namespace pendra_app {

class HeadlessWindow final : public WebViewHost {
 public:
  explicit HeadlessWindow(std::string url) : url_(std::move(url)) {}

  // Each request logs "WINDOW: <request>" and succeeds.
  Done show() override;
  Done hide() override;
  Done minimize() override;
  Done unminimize() override;
  Done focus() override;
  Done resize(std::uint32_t width, std::uint32_t height) override;
  Done center() override;
  Done navigate(const std::string& url) override;  // another page: the listener hears of it
  std::string current_url() const override;

  std::uint64_t show_requests() const noexcept { return shows_.load(); }
  bool visible() const noexcept { return visible_.load(); }

 private:
  mutable std::mutex mu_;
  std::string url_;
  std::atomic<std::uint64_t> shows_{0};
  std::atomic<bool> visible_{true};
};

inline constexpr std::string_view kNoHotkeysText = "无界面运行，没有可注册的全局快捷键";

struct HeadlessShortcutOptions {
  // Shortcuts another program holds: registering one fails.
  std::set<std::string, std::less<>> taken;
  // No key can be grabbed at all (the program's own, without a display):
  // every registration fails with kNoHotkeysText.
  bool unavailable = false;
};

class HeadlessShortcuts final : public GlobalShortcuts {
 public:
  HeadlessShortcuts() = default;
  explicit HeadlessShortcuts(HeadlessShortcutOptions options) : options_(std::move(options)) {}

  // Fails for a shortcut that is taken or already ours.
  Done register_shortcut(std::string_view shortcut) override;
  // Fails for a shortcut that is not registered.
  Done unregister_shortcut(std::string_view shortcut) override;

  // The registered shortcuts, in the order they were registered.
  std::vector<std::string> registered() const;

 private:
  HeadlessShortcutOptions options_;
  mutable std::mutex mu_;
  std::vector<std::string> registered_;
};

}  // namespace pendra_app
