#pragma once
// The inputs of a service that a test builds over nothing of its own: its
// data folder, an empty profile store kept in memory and the engine.
//
//   auto in = pendra_service_test::bare_inputs(dir.path(), std::make_shared<tarvo_engine::Engine>(rt.executor()));
//   in.clock = time;   // then what the test sets itself
//   PendraService s(std::move(in));

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <tarvo_engine/engine.hpp>
#include <tarvo_profile/store.hpp>

#include "pendra_service/service.hpp"

namespace pendra_service_test {

inline pendra_service::ServiceInputs bare_inputs(std::filesystem::path data_dir,
                                                 std::shared_ptr<tarvo_engine::Engine> engine) {
  pendra_service::ServiceInputs in;
  in.data_dir = std::move(data_dir);
  in.profiles = std::make_shared<tarvo_profile::ProfileStore>(tarvo_profile::ProfileStore::load(std::nullopt, nullptr));
  in.engine = std::move(engine);
  return in;
}

}  // namespace pendra_service_test
