#include "support/build_inputs.hpp"

#include <gtest/gtest.h>

namespace koru_config::testing {

RawConfig raw_config(std::string_view yaml) {
  auto raw = yaml_tree::read_document(yaml);
  if (!raw) {
    ADD_FAILURE() << "document does not read: " << raw.error().to_string() << "\n" << yaml;
    return RawConfig{};
  }
  return std::move(*raw);
}

std::vector<std::string> warnings(const koru_common::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == koru_common::log::Level::Warn) out.push_back(r.target + "|" + r.message);
  return out;
}

}  // namespace koru_config::testing
