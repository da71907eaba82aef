#pragma once
// The one door through which the engine starts the core: the YAML text of a
// configuration in, the runnable RuntimeConfig or the one error of the first
// failing step out.
//
//   auto loaded = koru_config::load_config(text, koru_common::data_folder::config_dir());
//   if (!loaded) return fail(loaded.error().message);
//
// The error carries its kind (koru_config/config_error.hpp): a document that
// cannot be built, a strict-mode refusal, a part this build lacks, or a file
// or download that failed.
//
// Blocking: the engine calls it on its config-loader thread; the assembly runs
// on a single-threaded runtime of its own and hands its blocking steps to the
// blocking pool. The process-wide user agent is set from "global-ua"; a load
// that fails puts the previous value back.
//
// The load reaches the DNS resolver subsystem through koru_dns::DnsFactory
// and the providers and geodata layer through providers::ProviderServices;
// where one is not installed, a document that needs it fails with a text that
// names what is missing.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <koru_common/result.hpp>
#include <koru_config/config_error.hpp>
#include <koru_config/runtime_config.hpp>

namespace koru_config {

// `data_folder`: where the core keeps its provider files, caches and saved
// group selections; none keeps everything in memory and refuses nothing on
// path grounds.
koru_common::Result<RuntimeConfig, ConfigError> load_config(std::string_view text,
                                                            std::optional<std::filesystem::path> data_folder);
// A reload: `previous` is the running configuration's main resolver
// (RuntimeConfig::dns.resolver); its fake-IP pools are kept, mappings and
// all, where the new document has the same range and snapshot path.
koru_common::Result<RuntimeConfig, ConfigError> load_config(
    std::string_view text, std::optional<std::filesystem::path> data_folder,
    std::shared_ptr<koru_dns::resolver::Resolver> previous);

}  // namespace koru_config
