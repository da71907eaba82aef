#pragma once
// The profile store: every profile in memory with the active profile and,
// per profile, the node last selected in it; loaded once from its file and
// saved whole after every change. Not safe for concurrent use: its owner
// holds it behind one lock.
//
//   auto store = ProfileStore::load(data_folder / "profiles.json", key.provider);
//   if (auto ok = store.set_active_node("sub-1", "node-7"); !ok) show(ok.error().message());
//   if (auto saved = store.save(); !saved) show(saved.error().message());

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tarvo_node/node.hpp>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>

#include "tarvo_profile/key_provider.hpp"
#include "tarvo_profile/profile.hpp"
#include "tarvo_profile/rfc3339.hpp"
#include "tarvo_profile/store_error.hpp"
#include "tarvo_profile/store_file.hpp"

namespace tarvo_profile {

class ProfileStore {
 public:
  template <class T>
  using Result = koru_common::Result<T, StoreError>;

  // Never fails: no path, no file or a file that cannot be used give an
  // empty store (the last with a warning). A plain file read with a key is
  // saved again sealed. A file that could not be used is set aside as
  // "<name>.unreadable-<UTC time>" before the first save replaces it. The
  // temporary files of saves that did not finish (a run killed in the
  // middle of one) are removed: the store's owner is the only writer.
  static ProfileStore load(std::optional<std::filesystem::path> path, std::shared_ptr<const KeyProvider> key);

  // The store file as load reads it (read_store_file).
  static Result<FileContent> read_file(const std::filesystem::path& path, const KeyProvider* key) {
    return read_store_file(path, key);
  }

  // The whole store to its file (none: nothing is written).
  Result<void> save();
  // save, logging a failure instead of returning it.
  void persist();

  // Every profile, oldest `created_at` first; valid until the next change.
  std::vector<std::reference_wrapper<const Profile>> list() const;
  // The profile's nodes as engine nodes, in order; "direct" entries give none.
  Result<std::vector<tarvo_node::Node>> nodes(std::string_view profile_id) const;
  // The node last selected in the profile.
  std::optional<std::string> active_node(std::string_view profile_id) const;

  // The changes below save through persist before they return; a failed
  // save leaves the change in memory.
  Result<void> set_active_profile(std::string_view profile_id);
  // No profile is active any more (so that the last one can be deleted).
  void clear_active_profile();
  Result<void> set_active_node(std::string_view profile_id, std::string_view node_id);
  Result<void> insert(Profile profile);
  // A new profile with its nodes in one change and one save: every node is
  // checked first (a refusal inserts nothing); the profile goes in with
  // them, its `updated_at` set to now. A failed save is returned (the
  // change stays in memory).
  Result<void> insert_with_nodes(Profile profile, std::vector<tarvo_node::Node> nodes);
  // Every node is checked first; then the profile's nodes are replaced and
  // its `updated_at` set to now, and the store saved once. A failed save is
  // returned (the change stays in memory).
  Result<void> replace_subscription_nodes(std::string_view profile_id, std::vector<tarvo_node::Node> nodes);
  // Removes a profile other than the active one, with its remembered node,
  // and saves once; a failed save is returned (the change stays in memory).
  Result<void> delete_profile(std::string_view profile_id);

  const std::optional<std::string>& active_profile_id() const noexcept { return active_profile_id_; }
  const std::optional<std::filesystem::path>& path() const noexcept { return path_; }
  std::size_t size() const noexcept { return profiles_.size(); }
  // The reading of the time that replace_subscription_nodes stamps.
  void set_clock(std::shared_ptr<koru_common::time::TimeSource> clock) { clock_ = std::move(clock); }

 private:
  ProfileStore(std::optional<std::filesystem::path> path, std::shared_ptr<const KeyProvider> key);
  Result<void> set_aside_unreadable();

  std::optional<std::string> active_profile_id_;
  std::optional<std::filesystem::path> path_;
  std::unordered_map<std::string, Profile> profiles_;
  std::unordered_map<std::string, std::string> active_nodes_;
  std::shared_ptr<const KeyProvider> key_;
  rfc3339::Timestamp now() const { return rfc3339::Timestamp::at(clock_->wall_now()); }
  std::shared_ptr<koru_common::time::TimeSource> clock_ = koru_common::time::steady_time_source();
  // The file at path_ could not be used; it is kept from the first save.
  bool unreadable_ = false;
};

}  // namespace tarvo_profile
