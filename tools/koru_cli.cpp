// koru-cli: the developer's door to the core.
//
//   koru-cli check FILE   loads FILE as a core configuration; prints every
//                         warning of the load on its own line and then "ok"
//                         (exit 0), or the load's error (exit 1).
//   koru-cli run [--threads N] FILE
//                         loads FILE the same way (the data folder is the
//                         core's configuration folder), starts the core
//                         (koru_core::Core) on N I/O threads (default: one
//                         per core), prints one line per bound address
//                         ("dns udp 127.0.0.1:53") and then "ready", serves
//                         until SIGINT, SIGTERM or SIGHUP, stops every
//                         service and ends with "stopped" (exit 0).
//   koru-cli --help       this usage (exit 0); --version the core's version.

#include <charconv>
#include <csignal>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_future.hpp>

#include <koru_common/data_folder.hpp>
#include <koru_common/fs.hpp>
#include <koru_common/heap.hpp>
#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/user_agent.hpp>
#include <koru_config/load_config.hpp>
#include <koru_core/core.hpp>

namespace {

constexpr std::string_view kUsage =
    "usage: koru-cli check FILE   read a core configuration document, print its warnings, then ok or the error\n"
    "       koru-cli run FILE     serve it: print each bound address, then ready; stop on Ctrl-C, SIGTERM or SIGHUP\n"
    "       koru-cli run --threads N FILE\n"
    "                             the same on N I/O threads (default: one per core)\n"
    "       koru-cli --version    print the core's version\n"
    "       koru-cli --help       print this text\n";

constexpr std::size_t kMaxThreads = 1024;

int usage() {
  std::cerr << kUsage;
  return 2;
}

// "koru/0.30.0" names the core and its version.
std::string_view core_version() {
  const std::string_view agent = koru_common::user_agent::kBuiltinUserAgent;
  return agent.substr(agent.find('/') + 1);
}

// Loads the document, printing the load's warnings; none after printing the
// reason it failed.
std::optional<koru_config::RuntimeConfig> load(const char* path, std::optional<std::filesystem::path> data_folder) {
  // A regular file only: a folder would otherwise read as an empty document.
  auto text = koru_common::fs::read_regular_file(path);
  if (!text) {
    std::cout << "cannot read " << path << ": " << text.error() << "\n";
    return std::nullopt;
  }
  // Warnings are gathered and printed as plain lines rather than through the
  // log sink, so that the output is only what the load reports.
  koru_common::log::Capture capture;
  auto loaded = koru_config::load_config(*text, std::move(data_folder));
  for (const auto& record : capture.records()) {
    if (record.level == koru_common::log::Level::Warn) std::cout << record.message << "\n";
  }
  if (!loaded) {
    std::cout << loaded.error().message << "\n";
    return std::nullopt;
  }
  return std::move(*loaded);
}

int check(const char* path) {
  koru_common::log::set_level(koru_common::log::Level::Error);
  if (!load(path, std::nullopt)) return 1;
  std::cout << "ok\n";
  return 0;
}

int run(const char* path, std::size_t threads) {
  koru_common::log::set_level(koru_common::log::Level::Error);
  // Declared before the runtime, and released once the core has stopped but
  // before the runtime goes: what the configuration still holds (the
  // resolver's connections, an outbound's sessions) ends on a runtime that
  // runs.
  std::optional<koru_config::RuntimeConfig> config = load(path, koru_common::data_folder::config_dir());
  if (!config) return 1;
  // From here on the document's "log-level" holds (on standard error).
  koru_common::log::Level level = koru_common::log::Level::Warn;
  if (!koru_common::log::parse_level(config->general.log_level, level)) level = koru_common::log::Level::Warn;
  koru_common::log::set_level(level);

  koru_common::runtime::Runtime runtime(threads);
  // The signals are caught from here on, before anything is announced. A hang-up
  // (the terminal closed) stops the core as cleanly as SIGTERM, so that the
  // TUN routes, the resolver file and the fake-IP names are given back.
  asio::signal_set signals(runtime.context(), SIGINT, SIGTERM, SIGHUP);
  auto caught = std::make_shared<std::promise<int>>();
  signals.async_wait([caught](const asio::error_code& ec, int signal) { caught->set_value(ec ? 0 : signal); });

  auto started =
      asio::co_spawn(runtime.executor(), koru_core::Core::start(*config, {}, runtime.executor()), asio::use_future)
          .get();
  if (!started) {
    const koru_core::CoreError& e = started.error();
    std::cout << (e.kind == koru_core::CoreError::Kind::Tun ? "tun: " : "") << e.message << "\n";
    return 1;
  }
  std::unique_ptr<koru_core::Core> core = std::move(*started);
  for (const auto& bound : core->addresses()) std::cout << bound.service << " " << bound.address << "\n";
  std::cout << "ready" << std::endl;

  caught->get_future().wait();
  const bool clean = asio::co_spawn(runtime.executor(), core->stop(), asio::use_future).get();
  core.reset();
  config.reset();
  std::cout << "stopped" << std::endl;
  return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // No write of the core may end the process: a client that resets a
  // download mid-splice gives EPIPE, not SIGPIPE.
  koru_common::runtime::ignore_broken_pipe_signal();
  // A large document's text, tree and rule indexes are megabytes each: they
  // go back to the system as soon as they are freed.
  koru_common::heap::map_large_blocks(std::size_t{1} << 20);
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "koru-cli " << core_version() << "\n";
    return 0;
  }
  const std::string_view command = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  std::size_t threads = 0;  // one per core
  if (command == "run" && argc == 5 && std::string_view(argv[2]) == "--threads") {
    const std::string_view n(argv[3]);
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), threads);
    if (ec != std::errc{} || end != n.data() + n.size() || threads == 0 || threads > kMaxThreads) {
      std::cerr << "koru-cli: --threads takes a number from 1 to " << kMaxThreads << ", not '" << n << "'\n";
      return 2;
    }
    argv[2] = argv[4];
    argc = 3;
  }
  if (argc != 3) return usage();
  // The outbounds this build has, before any document is read.
  koru_core::register_builds();
  if (command == "check") return check(argv[2]);
  if (command == "run") return run(argv[2], threads);
  return usage();
}
