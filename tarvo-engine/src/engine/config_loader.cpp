#include "engine/config_loader.hpp"

#include <pthread.h>

#include <cstring>

#include <koru_config/load_config.hpp>
#include <koru_core/core.hpp>

namespace tarvo_engine::config_loader {

void run_config_loader(std::string yaml, std::shared_ptr<AnswerChannel> answer,
                       std::optional<std::filesystem::path> data_folder,
                       std::shared_ptr<const detail::ConfigLoad> load) {
  std::shared_ptr<LoadOutcome> outcome;
  // The outbounds this build has ("dns"), before the document is read.
  koru_core::register_builds();
  try {
    outcome = std::make_shared<LoadOutcome>(load && load->load ? load->load(yaml, data_folder)
                                                               : koru_config::load_config(yaml, data_folder));
  } catch (...) {
    // A defect in the load ends this thread's work only: the start sees the
    // channel close without an answer.
  }
  (void)answer->try_send(asio::error_code{}, std::move(outcome));
}

namespace {

struct LoaderArgs {
  std::string yaml;
  std::shared_ptr<AnswerChannel> answer;
  std::optional<std::filesystem::path> data_folder;
  std::shared_ptr<const detail::ConfigLoad> load;
  std::shared_ptr<LiveLoaders> live;
};

void* loader_main(void* raw) {
  std::unique_ptr<LoaderArgs> args(static_cast<LoaderArgs*>(raw));
  std::shared_ptr<LiveLoaders> live = std::move(args->live);
  run_config_loader(std::move(args->yaml), std::move(args->answer), std::move(args->data_folder),
                    std::move(args->load));
  args.reset();  // everything the load handed over is gone before the count says so
  live->done();
  return nullptr;
}

}  // namespace

void LiveLoaders::add() {
  std::lock_guard lock(mu_);
  ++live_;
}

void LiveLoaders::done() {
  std::lock_guard lock(mu_);
  if (--live_ == 0) ended_.notify_all();
}

bool LiveLoaders::wait_for_none(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, limit, [&] { return live_ == 0; });
}

koru_common::Result<void, std::string> spawn_config_loader(std::string yaml,
                                                           std::shared_ptr<AnswerChannel> answer,
                                                           std::optional<std::filesystem::path> data_folder,
                                                           std::shared_ptr<const detail::ConfigLoad> load,
                                                           std::shared_ptr<LiveLoaders> live) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kLoaderStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  live->add();
  auto args = std::make_unique<LoaderArgs>(
      LoaderArgs{std::move(yaml), std::move(answer), std::move(data_folder), std::move(load), live});
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &loader_main, args.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    live->done();
    return koru_common::fail(std::string(std::strerror(rc)));
  }
  (void)args.release();
  return {};
}

}  // namespace tarvo_engine::config_loader
