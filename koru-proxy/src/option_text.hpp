#pragma once
// Pieces of the one-line record texts shared by the option records' dumps.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <koru_proxy/transport_chain.hpp>

namespace koru_proxy::option_text {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

inline std::string secret(const std::string& s) { return fmt::format("<{} bytes>", s.size()); }

inline std::string opt(const std::optional<std::string>& s) { return s ? *s : std::string("-"); }

template <class T>
std::string opt_num(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("-");
}

inline std::string headers(const HeaderList& list) {
  std::vector<std::string> items;
  for (const auto& [k, v] : list) items.push_back(fmt::format("{}:{}", k, v));
  return fmt::format("[{}]", fmt::join(items, ","));
}

inline std::string list(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, ","));
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace koru_proxy::option_text
