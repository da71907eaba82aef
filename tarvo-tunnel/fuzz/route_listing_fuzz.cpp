// The route listings the adapter reads back from system programs: iproute2's
// "-4 route show default" and Windows' "route print" / netsh listings.
//
// Invariants: every kept entry or line is non-empty and trimmed; a change's
// arguments start with "route replace"; a gateway is a dotted address that
// restore_gateways lists once.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "route/route_manager.hpp"
#include "win/windows_routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& entry : tarvo_tunnel::route_listing_entries(text)) {
    if (entry.empty() || entry.front() == ' ' || entry.back() == ' ') std::abort();
    const auto args = tarvo_tunnel::replace_arguments(entry);
    if (args.size() < 2 || args[0] != "route" || args[1] != "replace") std::abort();
  }
  const auto lines = tarvo_tunnel::windows::captured_default_routes(text);
  for (const std::string& line : lines) {
    if (line.empty() || line.find("0.0.0.0") == std::string::npos) std::abort();
    if (auto gw = tarvo_tunnel::windows::captured_route_gateway(line);
        gw && gw->find('.') == std::string::npos)
      std::abort();
  }
  const auto gateways = tarvo_tunnel::windows::restore_gateways(lines);
  for (std::size_t i = 0; i < gateways.size(); ++i)
    if (std::count(gateways.begin(), gateways.end(), gateways[i]) != 1) std::abort();
  return 0;
}
