#pragma once
// A registry in memory: keys by path, values by name, and faults a test asks
// for (a key that cannot be opened or created, a value that cannot be
// written). Counts the refreshes.

#include <map>
#include <memory>
#include <set>
#include <string>

#include "tarvo_runtime/registry.hpp"

namespace tarvo_runtime::testing {

class FakeRegistry final : public RegistryBackend {
 public:
  using Values = std::map<std::string, RegValue, std::less<>>;

  // The Internet Settings key is there, empty, as on every machine.
  FakeRegistry() { keys[std::string(kInternetSettingsKey)]; }

  koru_common::Result<std::unique_ptr<RegistryKey>, std::string> open_key(std::string_view path,
                                                                         KeyAccess access) override;
  koru_common::Result<std::unique_ptr<RegistryKey>, std::string> create_key(std::string_view path) override;
  void refresh() override { ++refreshes; }

  // The values of a key, none when it does not exist.
  const Values* values(std::string_view path) const;
  void put(std::string_view path, std::string_view name, RegValue value);

  std::map<std::string, Values, std::less<>> keys;
  std::set<std::string, std::less<>> failing_keys;    // opening and creating fail
  std::set<std::string, std::less<>> failing_writes;  // setting these value names fails
  int refreshes = 0;
};

}  // namespace tarvo_runtime::testing
