#pragma once
// What the two starts and the stop share inside the engine.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <koru_tunnel/conn_table.hpp>

#include "tarvo_engine/engine.hpp"

namespace tarvo_engine::internal {

void ensure_tls_library();
// "config parse timed out after 60s" for the loader's wait.
std::string loader_timeout_text(std::chrono::milliseconds limit);
std::optional<std::uint64_t> unix_millis_now();
// Redacts `text`, stores it as the last error, moves to Failed with it and
// gives the CoreStartupFailed error.
EngineError fail_start(Engine& engine, StartReason reason, std::string_view text, bool through_set_failed);
// Ends what an earlier or failed run left in the engine.
asio::awaitable<void> release_leftovers(Engine& engine);

}  // namespace tarvo_engine::internal
