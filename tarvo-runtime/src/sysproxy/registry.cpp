#include "tarvo_runtime/registry.hpp"

namespace tarvo_runtime {

RegValue RegValue::text(std::string_view s) { return RegValue{RegType::Sz, std::vector<std::uint8_t>(s.begin(), s.end())}; }

RegValue RegValue::dword(std::uint32_t v) {
  return RegValue{RegType::Dword,
                  {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
                   static_cast<std::uint8_t>(v >> 24)}};
}

std::optional<std::uint32_t> RegValue::as_dword() const noexcept {
  if (data.size() != 4) return std::nullopt;
  const std::uint32_t b0 = data[0], b1 = data[1], b2 = data[2], b3 = data[3];
  if (type == RegType::Dword) return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
  if (type == RegType::DwordBigEndian) return b3 | (b2 << 8) | (b1 << 16) | (b0 << 24);
  return std::nullopt;
}

}  // namespace tarvo_runtime
