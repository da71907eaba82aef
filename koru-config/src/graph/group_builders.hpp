#pragma once
// The core's builders of the five group kinds: a checked GroupOptions record
// becomes a koru-proxy group (select, url-test, fallback, load-balance, relay)
// with its providers' current members, its probe settings and its saved
// selections. Installing them also hands the proxy graph the query for a
// group's chain-health table.

#include "graph/proxy_group_parser.hpp"

namespace koru_config::group_builders {

// Sets the builder of every kind in `registry`.
void install(GroupBuilderRegistry& registry);

// The builder of one kind.
koru_common::Result<koru_common::AdapterPtr, std::string> build(const GroupOptions& options);

}  // namespace koru_config::group_builders
