// The engine's embedded start as a program, for the end-to-end tests: the
// same document that `koru-cli run` serves, started through
// tarvo_engine::start_embedded_engine (its config-loader thread, its
// preferred-port rules, its readiness probe) and stopped through
// stop_engine. It speaks as koru-cli run does: one line per bound address,
// then "ready"; "stopped" at the end of SIGINT, SIGTERM or SIGHUP.
//
//   koru_engine_door run FILE

#include <csignal>
#include <future>
#include <iostream>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_future.hpp>

#include <koru_common/data_folder.hpp>
#include <koru_common/fs.hpp>
#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_config/runtime_config.hpp>
#include <koru_core/core.hpp>
#include <tarvo_engine/engine.hpp>

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "run") {
    std::cerr << "usage: koru_engine_door run FILE\n";
    return 2;
  }
  auto text = koru_common::fs::read_regular_file(argv[2]);
  if (!text) {
    std::cout << "cannot read " << argv[2] << ": " << text.error() << "\n";
    return 1;
  }
  koru_common::log::set_level(koru_common::log::Level::Warn);
  koru_common::runtime::Runtime runtime;  // one I/O thread per core
  asio::signal_set signals(runtime.context(), SIGINT, SIGTERM, SIGHUP);
  auto caught = std::make_shared<std::promise<int>>();
  signals.async_wait([caught](const asio::error_code& ec, int signal) { caught->set_value(ec ? 0 : signal); });

  tarvo_engine::Engine engine(runtime.executor());
  engine.data_folder = koru_common::data_folder::config_dir();
  auto started = asio::co_spawn(runtime.executor(),
                                tarvo_engine::start_embedded_engine(engine, *text,
                                                                    tarvo_engine::StartReason::InitialStart),
                                asio::use_future)
                     .get();
  if (!started) {
    std::cout << started.error().message() << "\n";
    return 1;
  }
  for (const auto& bound : engine.core->addresses()) std::cout << bound.service << " " << bound.address << "\n";
  std::cout << "ready" << std::endl;

  caught->get_future().wait();
  auto stopped = asio::co_spawn(runtime.executor(), tarvo_engine::stop_engine(engine), asio::use_future).get();
  std::cout << "stopped" << std::endl;
  return stopped ? 0 : 1;
}
