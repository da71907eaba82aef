#pragma once
// Helpers for the crypto suites: hex, the vector files under data/crypto
// ("name = hex" lines, records split by blank lines, "#" comments), and
// running an outside oracle (b3sum, python3) with a bounded run time.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace crypto_test {

using Bytes = std::vector<std::uint8_t>;
using Record = std::map<std::string, std::string>;

inline Bytes unhex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

inline Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

inline std::vector<Record> read_records(const std::string& path) {
  std::ifstream in(path);
  std::vector<Record> records(1);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) continue;
    if (line.empty()) {
      if (!records.back().empty()) records.emplace_back();
      continue;
    }
    const auto eq = line.find(" = ");
    if (eq != std::string::npos) records.back()[line.substr(0, eq)] = line.substr(eq + 3);
  }
  if (records.back().empty()) records.pop_back();
  return records;
}

// Runs a shell command (wrapped in timeout) and returns its standard output,
// or nothing when it could not run or exited non-zero.
inline std::optional<std::string> run(const std::string& command) {
  FILE* p = ::popen(("timeout 60 " + command + " 2>/dev/null").c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace crypto_test
