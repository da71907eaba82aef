#pragma once
// Test helpers of the configuration build: a document read through the root
// reader, and the warnings a build step logs.

#include <string>
#include <string_view>
#include <vector>

#include <koru_common/log.hpp>
#include "document/raw_config.hpp"

namespace koru_config::testing {

// The document read by the root reader; a reader error fails the calling test.
RawConfig raw_config(std::string_view yaml);

// "<target>|<message>" of every warning, in order.
std::vector<std::string> warnings(const koru_common::log::Capture& capture);

}  // namespace koru_config::testing
