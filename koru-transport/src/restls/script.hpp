#pragma once
// The restls script: the sizes of the first records the client sends, with
// random spread, and the records after which it waits for the server's
// answer. "250?100<1,350~100<1,600~100,300~200,300~100" is the default.

#include <cstdint>
#include <string_view>
#include <vector>

#include <koru_common/result.hpp>

#include "koru_transport/transport_error.hpp"

namespace koru_transport::restls::script {

inline constexpr std::string_view kDefault = "250?100<1,350~100<1,600~100,300~200,300~100";

struct Item {
  std::uint32_t target = 0;
  std::uint32_t range = 0;
  bool response = false;
  std::uint8_t count = 0;
  friend bool operator==(const Item&, const Item&) = default;
};

struct RecordPlan {
  std::size_t total = 0;
  std::size_t data = 0;
  std::size_t padding = 0;
  std::uint8_t command = 0;
  std::uint8_t count = 0;
};

// Config errors: "restls: invalid script \"item\": reason".
koru_common::Result<std::vector<Item>, TransportError> parse(std::string_view text);
// base, or base + a uniform integer in [0, range).
std::uint32_t sample(std::uint32_t base, std::uint32_t range);
RecordPlan plan_record(std::size_t data_len, std::size_t index, const std::vector<Item>& script,
                       std::size_t overhead);

}  // namespace koru_transport::restls::script
