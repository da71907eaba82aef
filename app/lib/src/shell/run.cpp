#include "pendra_app/run.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <koru_common/heap.hpp>
#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <pendra_service/app_settings.hpp>
#include <pendra_service/service.hpp>
#include <pendra_service/startup.hpp>
#include <pendra_service/rooms/settings.hpp>
#include <tarvo_runtime/paths.hpp>
#include <tarvo_runtime/sysproxy.hpp>

#include "pendra_app/app.hpp"
#include "pendra_app/command_table.hpp"
#include "pendra_app/door.hpp"
#include "pendra_app/headless.hpp"
#include "desktop/desktop.hpp"
#include "shell/deeplink.hpp"
#include "shell/exit.hpp"
#include "shell/instance_channel.hpp"
#include "shell/logging.hpp"
#include "shell/setup.hpp"
#include "shell/single_instance.hpp"
#include "tray/desktop_tray.hpp"
#include "ui/ui_loader.hpp"
#include "window/chromium_window.hpp"

namespace pendra_app {
namespace {

namespace log = koru_common::log;
constexpr std::string_view kTarget = "pendra_lib";

struct Options {
  bool headless = false;
  bool help = false;
  bool version = false;
  std::optional<std::filesystem::path> data_dir;
  std::vector<std::string> allow_fetch_from;
};

constexpr std::string_view kUsage =
    "usage: pendra [--headless] [--data-dir DIR] [--allow-fetch-from HOST:PORT]... [pendra://LINK]\n"
    "       pendra -h | --help | --version\n";

constexpr std::string_view kHelp =
    "\n"
    "Pendra, a desktop proxy client. On a display it shows its window and a tray\n"
    "icon; without one (neither DISPLAY nor WAYLAND_DISPLAY set), or with\n"
    "--headless, it runs without them and prints the boot address to open in a\n"
    "browser. SIGINT (Ctrl-C) or SIGTERM stops it.\n"
    "\n"
    "A boot address opens the page once. Started again on the same data folder,\n"
    "pendra prints a fresh one from the running Pendra and ends.\n"
    "\n"
    "  --headless                    no window, tray icon or hotkeys\n"
    "  --data-dir DIR                the data folder (default: Pendra in\n"
    "                                $XDG_CONFIG_HOME, else in ~/.config)\n"
    "  --allow-fetch-from HOST:PORT  admit this loopback address to subscription\n"
    "                                fetches (repeatable)\n"
    "  pendra://LINK                 a link for the page (a running Pendra gets it)\n"
    "  -h, --help                    this text\n"
    "  --version                     the program's version\n";

// The options, or the mistake. Arguments that are not options (a deep link
// among them) are left to the deep-link scan.
koru_common::Result<Options, std::string> parse_options(std::span<const char* const> argv) {
  Options o;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argv.size();
    if (arg == "--headless") {
      o.headless = true;
    } else if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--version") {
      o.version = true;
    } else if (arg == "--data-dir") {
      if (!has_value) return koru_common::fail(std::string("--data-dir needs a folder"));
      o.data_dir = argv[++i];
    } else if (arg == "--allow-fetch-from") {
      if (!has_value) return koru_common::fail(std::string("--allow-fetch-from needs HOST:PORT"));
      o.allow_fetch_from.emplace_back(argv[++i]);
    } else if (arg.starts_with("-")) {
      return koru_common::fail("unknown option " + std::string(arg));
    }
  }
  return o;
}

// A display the window and the tray can open: X11's or Wayland's.
bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// The program's restore at exit: the user's system proxy first, then the
// engine's stop.
asio::awaitable<Done> restore(std::shared_ptr<pendra_service::PendraService> svc) {
  auto restored = svc->rooms().connection.restore_system_proxy();
  auto stop = svc->rooms().connection.disconnect();
  co_await std::move(stop);
  co_return restored;
}

}  // namespace

int run(int argc, char** argv) {
  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  auto options = parse_options(args);
  if (!options) {
    std::fprintf(stderr, "pendra: %s\n%.*s", options.error().c_str(), static_cast<int>(kUsage.size()),
                 kUsage.data());
    return 2;
  }
  // Answered before anything else: no instance lock, no log, no data folder.
  if (options->help || options->version) {
    if (options->help)
      std::printf("%.*s%.*s", static_cast<int>(kUsage.size()), kUsage.data(), static_cast<int>(kHelp.size()),
                  kHelp.data());
    else
      std::printf("pendra %.*s\n", static_cast<int>(kAppVersion.size()), kAppVersion.data());
    return 0;
  }
  // Without a display there is nothing to show a window or a tray icon on:
  // the program runs as headless from the start.
  const bool no_display = !options->headless && !has_display();
  if (no_display) options->headless = true;
  const auto data_dir = options->data_dir.value_or(tarvo_runtime::paths::app_data_dir());
  const auto link = find_deeplink_arg(args);

  // The data folder holds the user's nodes, keys and the log of where they
  // went: its owner's alone. The lock of the one instance lives in it.
  make_private_folder(data_dir);
  const auto lock = single_instance_lock_path(data_dir);

  // A second start hands over what it carries and ends before it logs;
  // started by hand (no link) it prints a fresh boot address of the running
  // instance, for a browser the first one never let in.
  if (!acquire_single_instance(lock)) {
    if (link) {
      (void)write_pending_deeplink(data_dir, *link);
    } else {
      (void)write_show_request(data_dir);
      const auto boot = ask_boot_address(instance_socket_path(data_dir));
      if (boot) std::printf("boot %s\n", boot->c_str());
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", running_instance_text(lock, boot).c_str());
    }
    return 0;
  }

  install_logging(data_dir, read_log_settings(pendra_service::read_app_settings_value(data_dir)));
  if (no_display) log::info(kTarget, "APP_START: no display (neither DISPLAY nor WAYLAND_DISPLAY): running headless");
  koru_common::runtime::ignore_broken_pipe_signal();
  // A large document's text, tree and rule indexes (the engine's, and a big
  // subscription's) are megabytes each: they go back to the system as soon
  // as they are freed, as in the core's own program.
  koru_common::heap::map_large_blocks(std::size_t{1} << 20);
  // Every idle connection to the door holds a descriptor.
  const std::size_t files = koru_common::runtime::raise_open_file_limit();
  log::debug(kTarget, "APP_START: open file limit", {{"limit", files}});

  asio::io_context main_loop(1);
  // The core's I/O threads, one per hardware thread, serve the connections
  // through the engine alone; the application's work (command bodies,
  // profile saves, subscription parsing, the background loops) runs on a
  // runtime of its own, so that none of it holds up a relay.
  auto core_threads = std::make_unique<koru_common::runtime::Runtime>();
  auto tasks = std::make_unique<koru_common::runtime::Runtime>(1);
  const auto time = koru_common::time::steady_time_source();
  pendra_service::StartupOptions start;
  start.engine_executor = core_threads->executor();
  start.clock = time;
  start.registry = pendra_service::host_registry_if_usable();
  auto loaded = pendra_service::load_service_inputs(data_dir, start);
  auto svc = std::make_shared<pendra_service::PendraService>(std::move(loaded.inputs));

  // A run that ended without its exit (killed, a crash, the end of the
  // session) left the system proxy on its dead port: the user's own
  // settings come back from where that run saved them.
  if (start.registry != nullptr && tarvo_runtime::sysproxy::left_behind(*start.registry)) {
    if (auto restored = svc->rooms().connection.restore_system_proxy(); restored)
      log::info(kTarget, "APP_START: system proxy left by an earlier run restored");
    else
      log::warn(kTarget, "APP_START: system proxy left by an earlier run not restored", {{"error", restored.error()}});
  }

  if (link) {
    if (auto stored = write_pending_deeplink(data_dir, *link); stored)
      log::info(kTarget, "DEEPLINK: pending url captured from argv");
    else
      log::warn(kTarget, "DEEPLINK: write pending failed", {{"error", stored.error()}});
  }
  // The pendra:// handler is checked at every start, so that a link starts
  // the program that ran last; its files are written only when they are
  // missing or say something else. The start does not wait for it (the
  // thread is joined at the end, so that it never outlives the log).
  std::jthread scheme_registration([data = options->data_dir] {
    if (auto registered = desktop::register_scheme(data); !registered)
      log::warn(kTarget, "DEEPLINK: register scheme failed", {{"error", registered.error()}});
  });

  Exit exit(main_loop, tasks->executor(), time, [svc] { return restore(svc); });
  App app;
  app.data_dir = data_dir;
  app.tasks = tasks->executor();
  app.main_loop = main_loop.get_executor();
  app.time = time;
  app.service = svc;
  app.allow_fetch_from = std::move(options->allow_fetch_from);
  app.headless = options->headless;
  app.request_exit = [&exit](int code) { exit.request(code); };
  exit.on_begin = [&app] { app.leaving = true; };

  ui_loader::UiLoaderOptions ui_options;
  ui_options.endpoint = [svc] {
    const auto s = svc->rooms().settings.snapshot();
    return ui_loader::UpdateEndpoint{s.ui_update_base_url, s.ui_update_ca_file};
  };
  app.ui = std::make_shared<ui_loader::UiLoader>(data_dir, std::move(ui_options));

  const CommandTable table = make_command_table();
  auto door = Door::open(app, table, app.ui);
  if (!door) {
    log::error(kTarget, "APP_START: the page's door did not open", {{"error", door.error()}});
    std::fprintf(stderr, "pendra: the page's door did not open: %s\n", door.error().c_str());
    (void)svc->rooms().connection.restore_system_proxy();
    return 1;
  }
  app.events = (*door)->events();
  const std::string page = "http://127.0.0.1:" + std::to_string((*door)->port()) + "/index.html";
  note_instance_page(lock, page);
  // What the window shows once /boot has let it in: a token of its own at
  // each start of its browser (the tokens stay out of the log).
  auto window = make_main_window(
      app.main_loop, options->headless, data_dir, [&door] { return (*door)->fresh_boot_url(); }, page);
  // Without a display (or a tray that could not take the keys) no key is
  // grabbed: asking for the hotkeys fails.
  HeadlessShortcutOptions no_keys;
  no_keys.unavailable = true;
  HeadlessShortcuts shortcuts(std::move(no_keys));
  app.window = window.get();
  app.shortcuts = &shortcuts;
  // The tray icon and the hotkeys on a display; without one, as headless.
  std::unique_ptr<DesktopTray> desktop;
  if (!options->headless) desktop = DesktopTray::open(app);
  if (desktop && desktop->shortcuts() != nullptr) app.shortcuts = desktop->shortcuts();
  // On a display without a browser of our own, the tray's open action
  // opens the page in the user's browser, with a boot address of its own.
  if (!options->headless && dynamic_cast<HeadlessWindow*>(window.get()) != nullptr)
    app.open_page = [&door] {
      if (auto opened = desktop::open_in_browser((*door)->handed_boot_url()); !opened)
        log::warn(kTarget, "TRAY: the page could not be opened in the browser", {{"error", opened.error()}});
    };
  // A second start on this data folder asks here for a boot address.
  auto channel = InstanceChannel::open(app.main_loop, instance_socket_path(data_dir),
                                       [&door] { return (*door)->handed_boot_url(); });
  if (!channel)
    log::warn(kTarget, "APP_START: no channel for a second start; it prints no boot address",
              {{"error", channel.error()}});
  exit.on_done = [&door, &channel] {
    if (channel) (*channel)->close();
    (*door)->close();
  };

  // A hang-up (the terminal or the session gone) ends the program as the
  // others do: its exit puts the user's system proxy back.
  asio::signal_set signals(main_loop, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&exit](const std::error_code& ec, int) {
    if (!ec) exit.request(0);
  });

  std::printf("boot %s\n", (*door)->boot_url().c_str());
  std::fflush(stdout);
  // The boot line stays alone on the standard output, for scripts; the
  // reader is told on the standard error what to do with it.
  if (no_display)
    std::fprintf(stderr, "pendra: no display (neither DISPLAY nor WAYLAND_DISPLAY), running without a window\n");
  if (options->headless)
    std::fprintf(stderr, "pendra: open the boot address above in a browser to reach the page; Ctrl-C stops Pendra\n");

  SetupTasks setup;
  setup.time = time;
  if (desktop) setup.tray = [&desktop] { return desktop->build_tray(); };
  asio::post(main_loop, [&app, &setup, &data_dir] {
    setup_app(app, pendra_service::read_app_settings_value(data_dir), std::move(setup));
  });
  main_loop.run();
  app.window = nullptr;
  window.reset();  // ends the browser

  signals.cancel();
  if (exit.timed_out()) {
    // An engine that did not stop cannot be torn down safely: the process
    // ends here, and the system takes its sockets and children's pipes.
    std::fflush(stdout);
    std::_Exit(exit.code());
  }
  // The application's tasks wait on the core's sockets and timers, and the
  // core's tasks post back to the application's: both end together before
  // either is destroyed.
  koru_common::runtime::end_together({tasks.get(), core_threads.get()});
  tasks.reset();  // ends the background tasks and every command still running
  core_threads.reset();
  return exit.code();
}

}  // namespace pendra_app
