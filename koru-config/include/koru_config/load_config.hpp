#pragma once
// The one door through which the engine starts the core: the YAML text of a
// configuration in, the runnable RuntimeConfig or the one error of the first
// failing step out.
//
//   auto loaded = koru_config::load_config(text, koru_common::data_folder::config_dir());
//   if (!loaded) return fail(loaded.error().message);
//
// Blocking: the engine calls it on its config-loader thread. The process-wide
// user agent is set from "global-ua"; a load that fails (or is abandoned by
// an exception) puts the previous value back.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <koru_common/result.hpp>
#include <koru_config/runtime_config.hpp>

namespace koru_config {

struct ConfigError {
  std::string message;
  const std::string& to_string() const noexcept { return message; }
};

// `data_folder`: where the core keeps its provider files, caches and saved
// group selections; none keeps everything in memory and refuses nothing on
// path grounds.
koru_common::Result<RuntimeConfig, ConfigError> load_config(std::string_view text,
                                                            std::optional<std::filesystem::path> data_folder);

// The runtime assembly of a parsed document.
koru_common::Result<RuntimeConfig, ConfigError> build_runtime_config(
    RawConfig config, std::optional<std::filesystem::path> data_folder);

}  // namespace koru_config
