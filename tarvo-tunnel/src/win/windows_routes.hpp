#pragma once
// The Windows side of the adapter's routes: where its programs and driver
// library are, and the reading of the default routes that "route print
// 0.0.0.0" (or, where that fails, "netsh interface ipv4 show route") lists,
// so that each can be put back with "route add 0.0.0.0 mask 0.0.0.0 <gateway>".
// Pure functions: nothing here runs a program.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo_tunnel::windows {

// Both programs are run by their full path in the system folder, never found
// through the search path; the driver library is loaded by its full path in
// the program's own folder.
inline constexpr std::string_view kSystemFolder = "System32";
inline constexpr std::string_view kRouteProgram = "route.exe";
inline constexpr std::string_view kNetshProgram = "netsh.exe";
inline constexpr std::string_view kDriverLibrary = "wintun.dll";

// "<system_root>\System32\<program>" (system_root: the system's Windows folder).
std::string system_program_path(std::string_view system_root, std::string_view program);
// "<program_folder>\wintun.dll".
std::string driver_library_path(std::string_view program_folder);

// The lines of a capture that hold "0.0.0.0", trimmed, in listing order (a
// carriage return before the line feed is dropped with the trimming).
std::vector<std::string> captured_default_routes(std::string_view output);

// The gateway of one captured line, or none:
//   "0.0.0.0/0 via 192.168.1.1,"           the first word after "via"
//   "0.0.0.0  0.0.0.0  192.168.1.1  ...  " the third column of a "route print" row
//   "No  Manual  0  0.0.0.0/0  12  192.168.1.1"
//                                          the last dotted word (a netsh row)
// Trailing commas are dropped; a word that is not a dotted IPv4 address
// ("On-link") or is 0.0.0.0 gives none.
std::optional<std::string> captured_route_gateway(std::string_view line);

// The gateways to put back for a capture, in order, each once.
std::vector<std::string> restore_gateways(const std::vector<std::string>& captured);

}  // namespace tarvo_tunnel::windows
