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
};

void* loader_main(void* raw) {
  std::unique_ptr<LoaderArgs> args(static_cast<LoaderArgs*>(raw));
  run_config_loader(std::move(args->yaml), std::move(args->answer), std::move(args->data_folder),
                    std::move(args->load));
  return nullptr;
}

}  // namespace

koru_common::Result<void, std::string> spawn_config_loader(std::string yaml,
                                                           std::shared_ptr<AnswerChannel> answer,
                                                           std::optional<std::filesystem::path> data_folder,
                                                           std::shared_ptr<const detail::ConfigLoad> load) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kLoaderStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto args = std::make_unique<LoaderArgs>(
      LoaderArgs{std::move(yaml), std::move(answer), std::move(data_folder), std::move(load)});
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &loader_main, args.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return koru_common::fail(std::string(std::strerror(rc)));
  (void)args.release();
  return {};
}

}  // namespace tarvo_engine::config_loader
