#pragma once
// The remote questions of the assistant: to the user's own chat-completion
// provider, or to the maker's built-in endpoint, which answers a number of
// questions per device and day. Called by the AI room's ask; the
// provider's presets and key mask by its set and status.
//
//   auto answer = co_await ask_provider(config, question, summary);   // {"answer", "model", "remaining": -1}
//   auto answer = co_await ask_builtin(base, install_id, question, summary);

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>

#include "pendra_service/ai_config.hpp"

namespace pendra_service {

// Where the questions go.
struct AiEndpoints {
  // The built-in endpoint's base ("/v1/ai/ask" is added); none: the
  // statistics base (TARVO_STATS_BASE, else the settings'; none set: no
  // built-in service).
  std::optional<std::string> builtin_base;
  // The providers' public API bases, used when the page leaves one blank.
  std::string openai_base = "https://api.openai.com/v1";
  std::string deepseek_base = "https://api.deepseek.com";
  std::string zhigpu_base = "https://open.bigmodel.cn/api/paas/v4";
  std::chrono::milliseconds provider_timeout{60000};
  std::chrono::milliseconds builtin_timeout{40000};
};

inline constexpr std::size_t kMaxQuestionChars = 2000;

struct AiPreset {
  std::string base_url;
  std::string model;
};
// "openai", "deepseek" and "zhigpu" (exact); none for any other provider.
std::optional<AiPreset> ai_preset(const AiEndpoints& endpoints, std::string_view provider);

// The key trimmed: its first four characters, "…" and its last four when it
// has more than eight characters, else "****". Characters, not bytes: a cut
// never splits one.
std::string mask_api_key(std::string_view key);

// The chat-completion URL of a base: trailing "/" removed; kept when it ends
// in "chat/completions"; "/chat/completions" after a version segment ("v1",
// "v4", "v1beta"), else "/v1/chat/completions".
std::string chat_completions_url(std::string_view base);

// The user message: the question alone, or with the state summary before it.
std::string ai_user_message(std::string_view question, std::string_view summary);

// One question to the user's provider (Bearer key, the assistant's system
// prompt): {"answer", "model": the configured model, "remaining": -1}, or the
// failure text for the page.
asio::awaitable<koru_common::Result<nlohmann::json, std::string>> ask_provider(
    AiConfig config, std::string question, std::string summary,
    std::chrono::milliseconds timeout = std::chrono::seconds(60));

// One question to the built-in endpoint: {"answer", "model", "remaining"},
// or the failure text (the daily limit, a busy model, a refusal...).
asio::awaitable<koru_common::Result<nlohmann::json, std::string>> ask_builtin(
    std::string base, std::string install_id, std::string question, std::string summary,
    std::chrono::milliseconds timeout = std::chrono::seconds(40));

}  // namespace pendra_service
