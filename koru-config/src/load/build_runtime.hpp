#pragma once
// The runtime assembly of an already parsed document; load_config is the
// parse followed by this.

#include <filesystem>
#include <optional>

#include <koru_common/result.hpp>
#include <koru_config/load_config.hpp>
#include "document/raw_config.hpp"

namespace koru_config {

// The runtime assembly of a parsed document of `document_bytes` of text.
// Each finding of its repeated passes is logged once.
koru_common::Result<RuntimeConfig, ConfigError> build_runtime_config(
    RawConfig config, std::optional<std::filesystem::path> data_folder,
    std::shared_ptr<koru_dns::resolver::Resolver> previous_resolver = nullptr,
    std::size_t document_bytes = 0);

}  // namespace koru_config
