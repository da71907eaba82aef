// The process-wide table of target names.
#include <mutex>
#include <string>
#include <unordered_map>

#include "koru_rules/rule.hpp"

namespace koru_rules {
namespace {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Table {
  std::mutex mu;
  std::unordered_map<std::string, SharedName, NameHash, std::equal_to<>> names;
  // The table is swept for names nobody holds once it has grown to this size;
  // the next sweep waits until it doubles again, so interning n names costs
  // O(n) overall.
  std::size_t sweep_at = 64;
};

Table& table() {
  static Table* t = new Table();  // lives for the whole process
  return *t;
}

}  // namespace

SharedName intern_adapter_name(std::string_view name) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  if (auto it = t.names.find(name); it != t.names.end()) return it->second;
  if (t.names.size() >= t.sweep_at) {
    std::erase_if(t.names, [](const auto& kv) { return kv.second.use_count() == 1; });
    t.sweep_at = std::max<std::size_t>(64, t.names.size() * 2);
  }
  auto shared = std::make_shared<const std::string>(name);
  t.names.emplace(std::string(name), shared);
  return shared;
}

std::size_t interned_name_count() {
  Table& t = table();
  std::lock_guard lock(t.mu);
  return t.names.size();
}

}  // namespace koru_rules
