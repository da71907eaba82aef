// A log file's text as the diagnostics report reads it: split into lines,
// each masked for the report.
//
// Invariants: every input gets lines and masked lines; no line holds a line
// feed; masking is stable (a masked line masked again is unchanged).
#include <cstdlib>
#include <string>
#include <string_view>

#include <pendra_service/diagnostics.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view line : pendra_service::split_log_lines(text)) {
    if (line.find('\n') != std::string_view::npos) std::abort();
    const std::string masked = pendra_service::redact_report_line(line);
    if (pendra_service::redact_report_line(masked) != masked) std::abort();
  }
  return 0;
}
