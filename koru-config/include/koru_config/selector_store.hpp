#pragma once
// The store of the saved choices of selector groups (group name -> chosen
// member name), optionally backed by a JSON file in the data folder.
//
//   auto store = std::make_shared<SelectorStore>(folder / kSelectorCacheFile);
//   store->load();                                   // blocking file read
//   auto handle = SelectorStore::handle(store, true); // what groups get
//
// The file is one JSON object of texts; every save rewrites it atomically.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <koru_common/selection_store.hpp>

namespace koru_config {

inline constexpr std::string_view kSelectorCacheFile = "selector-cache.json";

class SelectorStore {
 public:
  using Selections = std::map<std::string, std::string, std::less<>>;

  explicit SelectorStore(std::optional<std::filesystem::path> path = std::nullopt);

  const std::optional<std::filesystem::path>& path() const noexcept { return path_; }

  // Reads the file and puts its choices into the store, replacing what it
  // held. Blocking. An unreadable or malformed file is logged and leaves the
  // store empty. Without a path nothing happens.
  void load();

  // The handle selector groups use. With `store_selected` false the handle
  // keeps choices in memory only.
  static koru_common::SelectionHandlePtr handle(std::shared_ptr<SelectorStore> store, bool store_selected);

  // With false the store keeps choices in memory only.
  void set_persist(bool persist);
  bool persist() const;

  std::optional<std::string> get(std::string_view group) const;
  // Stores the choice and, when persisting with a path (and `to_disk`),
  // rewrites the file. Write failures are logged, never thrown.
  void save(std::string_view group, std::string_view member, bool to_disk = true);
  Selections snapshot() const;

 private:
  std::optional<std::filesystem::path> path_;
  mutable std::mutex mu_;
  Selections selections_;
  bool persist_ = true;
  std::mutex write_mu_;  // keeps file writes in the order of the saves
};

using SelectorStorePtr = std::shared_ptr<SelectorStore>;

}  // namespace koru_config
