#pragma once
// The per-user settings store as a typed registry: keys named by their path
// under the current user's hive, values with a type and raw bytes. The system
// proxy control works on this model only; a backend maps it onto the host
// (the desktop's proxy settings and a marker file on Linux; a fake in tests).
//
//   auto key = registry.open_key(kInternetSettingsKey, KeyAccess::Read);
//   if (!key) ...  // key.error(): the system's text
//   std::optional<RegValue> v = (*key)->get("ProxyServer");

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/result.hpp>

namespace tarvo_runtime {

inline constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr std::string_view kMarkerKey = "Software\\Tarvo";

enum class RegType : std::uint32_t {
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  DwordBigEndian = 5,
  MultiSz = 7,
  Qword = 11,
};

// One value: its type and its bytes (texts as UTF-8 without a terminator,
// numbers little-endian unless the type says otherwise).
struct RegValue {
  RegType type = RegType::Binary;
  std::vector<std::uint8_t> data;

  static RegValue text(std::string_view s);
  static RegValue dword(std::uint32_t v);
  bool is_string() const noexcept {
    return type == RegType::Sz || type == RegType::ExpandSz || type == RegType::MultiSz;
  }
  // The bytes read as text (meaningful for the string types).
  std::string as_text() const { return std::string(data.begin(), data.end()); }
  // The 32-bit number of a DWORD value of exactly 4 bytes, in either byte order.
  std::optional<std::uint32_t> as_dword() const noexcept;
  friend bool operator==(const RegValue&, const RegValue&) = default;
};

enum class KeyAccess : std::uint8_t { Read, Write };

// An open key. Failures carry the system's error text.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  virtual std::optional<RegValue> get(std::string_view name) = 0;
  virtual koru_common::Result<void, std::string> set(std::string_view name, const RegValue& value) = 0;
  virtual koru_common::Result<void, std::string> remove(std::string_view name) = 0;
};

class RegistryBackend {
 public:
  virtual ~RegistryBackend() = default;
  // Opens an existing key.
  virtual koru_common::Result<std::unique_ptr<RegistryKey>, std::string> open_key(std::string_view path,
                                                                                 KeyAccess access) = 0;
  // Opens a key, creating it (and the keys above it) when missing.
  virtual koru_common::Result<std::unique_ptr<RegistryKey>, std::string> create_key(std::string_view path) = 0;
  // Tells the system that the proxy settings changed; failures are ignored.
  virtual void refresh() = 0;
};

}  // namespace tarvo_runtime
