#include "win/windows_routes.hpp"

#include <algorithm>

#include <asio/ip/address_v4.hpp>

#include <koru_common/unicode_text.hpp>

namespace tarvo_tunnel::windows {
namespace {

namespace text = koru_common::unicode_text;

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  text::for_each_field(line, [&](std::string_view w) { out.push_back(w); });
  return out;
}

std::string_view without_trailing_commas(std::string_view w) {
  while (!w.empty() && w.back() == ',') w.remove_suffix(1);
  return w;
}

bool is_ipv4(std::string_view w) {
  asio::error_code ec;
  (void)asio::ip::make_address_v4(std::string(w), ec);
  return !ec;
}

// A gateway to route through: a dotted address other than 0.0.0.0.
std::optional<std::string> gateway_word(std::string_view w) {
  w = without_trailing_commas(w);
  if (!is_ipv4(w) || w == "0.0.0.0") return std::nullopt;
  return std::string(w);
}

}  // namespace

std::string system_program_path(std::string_view system_root, std::string_view program) {
  std::string path(system_root);
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path.append("\\").append(kSystemFolder).append("\\").append(program);
}

std::string driver_library_path(std::string_view program_folder) {
  std::string path(program_folder);
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path.append("\\").append(kDriverLibrary);
}

std::vector<std::string> captured_default_routes(std::string_view output) {
  std::vector<std::string> lines;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = text::trim(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (!line.empty() && line.find("0.0.0.0") != std::string_view::npos) lines.emplace_back(line);
  }
  return lines;
}

std::optional<std::string> captured_route_gateway(std::string_view line) {
  const auto w = words(line);
  if (w.empty()) return std::nullopt;
  if (auto via = std::find(w.begin(), w.end(), "via"); via != w.end()) {
    if (via + 1 == w.end()) return std::nullopt;
    return gateway_word(*(via + 1));
  }
  // A "route print" row: destination, netmask, gateway, interface, metric.
  if (w.size() >= 3 && is_ipv4(w[0]) && is_ipv4(w[1])) return gateway_word(w[2]);
  // A netsh row: prefix, type, metric, destination prefix, interface index, gateway.
  for (auto it = w.rbegin(); it != w.rend(); ++it) {
    if (it->find('.') != std::string_view::npos) return gateway_word(*it);
  }
  return std::nullopt;
}

std::vector<std::string> restore_gateways(const std::vector<std::string>& captured) {
  std::vector<std::string> out;
  for (const std::string& line : captured) {
    auto gateway = captured_route_gateway(line);
    if (gateway && std::find(out.begin(), out.end(), *gateway) == out.end())
      out.push_back(std::move(*gateway));
  }
  return out;
}

}  // namespace tarvo_tunnel::windows
