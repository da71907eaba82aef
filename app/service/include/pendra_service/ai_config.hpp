#pragma once
// The user's AI provider settings in "ai_config.bin": the compact JSON object
// {"provider", "base_url", "key", "model"}, protected for the current user.

#include <filesystem>
#include <string>
#include <string_view>

#include <koru_common/result.hpp>
#include <tarvo_profile/secret_protector.hpp>

#include "pendra_service/state_file.hpp"

namespace pendra_service {

inline constexpr std::string_view kAiConfigFileName = "ai_config.bin";

struct AiConfig {
  std::string provider;
  std::string base_url;
  std::string key;
  std::string model;
  friend bool operator==(const AiConfig&, const AiConfig&) = default;
};

// The settings of "ai_config.bin" in `data_dir`: Unreadable when the bytes do
// not unprotect (plain JSON among them), Damaged when the secret is not the
// object (or the array of its four strings).
koru_common::Result<AiConfig, StateFileError> read_ai_config(const std::filesystem::path& data_dir,
                                                             const tarvo_profile::SecretProtector& protector);

// Protects the compact JSON and writes it through the atomic writer. Errors:
// the protector's text, or "保存 AI 配置失败: {reason}".
koru_common::Result<void, std::string> save_ai_config(const std::filesystem::path& data_dir,
                                                      const AiConfig& config,
                                                      const tarvo_profile::SecretProtector& protector);

}  // namespace pendra_service
