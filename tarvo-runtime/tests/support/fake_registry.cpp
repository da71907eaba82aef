/*
 * Serves registry calls from the maps in FakeRegistry. Opening or creating a key checks the
 * requested faults first, then hands out a FakeKey that holds only a reference to the registry and
 * a path. Reads and writes through it go to the shared map, so handles on one path see each
 * other's changes. A handle must not outlive its registry.
 */
#include "support/fake_registry.hpp"

namespace tarvo_runtime::testing {
namespace {

using koru_common::fail;

class FakeKey final : public RegistryKey {
 public:
  FakeKey(FakeRegistry& owner, std::string path) : owner_(owner), path_(std::move(path)) {}

  std::optional<RegValue> get(std::string_view name) override {
    const auto& values = owner_.keys[path_];
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  koru_common::Result<void, std::string> set(std::string_view name, const RegValue& value) override {
    // Matches the value name under whatever key, before the map is touched, so the old value
    // survives a failed write.
    if (owner_.failing_writes.contains(name)) return fail(std::string("Access is denied."));
    owner_.keys[path_].insert_or_assign(std::string(name), value);
    return {};
  }
  koru_common::Result<void, std::string> remove(std::string_view name) override {
    auto& values = owner_.keys[path_];
    auto it = values.find(name);
    if (it == values.end()) return fail(std::string("The system cannot find the file specified."));
    values.erase(it);
    return {};
  }

 private:
  FakeRegistry& owner_;
  std::string path_;
};

}  // namespace

koru_common::Result<std::unique_ptr<RegistryKey>, std::string> FakeRegistry::open_key(std::string_view path,
                                                                                     KeyAccess) {
  // Checked before existence: a missing key listed as failing reports denied access.
  if (failing_keys.contains(path)) return fail(std::string("Access is denied."));
  if (!keys.contains(path)) return fail(std::string("The system cannot find the file specified."));
  return std::unique_ptr<RegistryKey>(std::make_unique<FakeKey>(*this, std::string(path)));
}

koru_common::Result<std::unique_ptr<RegistryKey>, std::string> FakeRegistry::create_key(std::string_view path) {
  if (failing_keys.contains(path)) return fail(std::string("Access is denied."));
  // Adds an empty key if absent; existing values stay.
  keys[std::string(path)];
  return std::unique_ptr<RegistryKey>(std::make_unique<FakeKey>(*this, std::string(path)));
}

// The pointer shows later changes and is valid until the key is erased.
const FakeRegistry::Values* FakeRegistry::values(std::string_view path) const {
  auto it = keys.find(path);
  return it == keys.end() ? nullptr : &it->second;
}

void FakeRegistry::put(std::string_view path, std::string_view name, RegValue value) {
  keys[std::string(path)].insert_or_assign(std::string(name), std::move(value));
}

}  // namespace tarvo_runtime::testing
