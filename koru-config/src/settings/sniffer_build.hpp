#pragma once
// The sniffer settings of a load from the "sniffer" block, with the migration
// of the deprecated top-level "tproxy-sni".

#include <optional>
#include <string>
#include <vector>

#include <koru_common/result.hpp>
#include "document/raw_config.hpp"
#include "document/blocks/section_sniffer.hpp"
#include <koru_config/sniffer_config.hpp>

namespace koru_config {

// Without a block: the defaults (or, with "tproxy-sni: true", TLS sniffing on
// 443 only). With one: its ports (no defaults), timeout 1 to 60000 ms, domain
// lists checked, sorted and without repeats. Strict mode turns an unknown
// "sniff" protocol and a bad domain pattern into errors.
koru_common::Result<SnifferConfig, std::string> build_sniffer(const RawConfig& config, bool strict);

// The texts sorted in byte order with repeats kept once; empty for none.
std::vector<std::string> collect_sniffer_domains(const std::optional<std::vector<std::string>>& domains);

}  // namespace koru_config
