#pragma once
// The config-loader thread: the core YAML is loaded on an operating-system
// thread of its own (16 MiB stack, never joined), which hands its one answer
// back over a channel. A loader that outlives its start's deadline is still
// counted: the engine waits for its loaders before it is destroyed, so none
// runs on while the process tears down what it uses. The load builds and runs its own single-threaded
// runtime inside koru_config::load_config, so nothing it starts survives it.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/experimental/concurrent_channel.hpp>

#include <koru_common/result.hpp>
#include <koru_config/config_error.hpp>
#include <koru_config/runtime_config.hpp>

namespace tarvo_engine::config_loader {

using LoadOutcome = koru_common::Result<koru_config::RuntimeConfig, koru_config::ConfigError>;

}  // namespace tarvo_engine::config_loader

namespace tarvo_engine::detail {

// The load the loader thread runs in place of koru_config::load_config (the
// tests hold one back to see the start's deadline pass).
struct ConfigLoad {
  std::function<config_loader::LoadOutcome(const std::string& yaml,
                                           const std::optional<std::filesystem::path>& data_folder)>
      load;
};

}  // namespace tarvo_engine::detail

namespace tarvo_engine::config_loader {
// One message at most: the outcome, or null when the loader ended without one.
using AnswerChannel =
    asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<LoadOutcome>)>;

inline constexpr std::size_t kLoaderStack = 16 * 1024 * 1024;

// The thread body: loads, then sends the outcome (a receiver that is gone
// makes it drop the outcome silently).
void run_config_loader(std::string yaml, std::shared_ptr<AnswerChannel> answer,
                       std::optional<std::filesystem::path> data_folder,
                       std::shared_ptr<const detail::ConfigLoad> load = nullptr);

// The loader threads of one engine that have not ended yet.
class LiveLoaders {
 public:
  void add();
  // Called by a loader as the last thing it does.
  void done();
  // Whether every loader ended within `limit`.
  bool wait_for_none(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  std::size_t live_ = 0;
};

// Starts the detached loader thread, counted in `live` until it ends; the
// error is the system's text.
koru_common::Result<void, std::string> spawn_config_loader(
    std::string yaml, std::shared_ptr<AnswerChannel> answer, std::optional<std::filesystem::path> data_folder,
    std::shared_ptr<const detail::ConfigLoad> load, std::shared_ptr<LiveLoaders> live);

}  // namespace tarvo_engine::config_loader
