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

// The application's id of one profile's node: the profile's row, not the
// server. Stored ids are made from a node's name, type, server and port, so
// the same server in two subscriptions has one stored id; its row ids are
// two ("<profile id>/<stored id>").
std::string node_row_id(std::string_view profile_id, std::string_view stored_id);

// A node as find_node gives it: the profile holding it, its id there, and
// the node, whose `id` is its row id.
struct FoundNode {
  std::string profile_id;
  std::string stored_id;
  tarvo_node::Node node;
};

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

  // The node `key` names, through the store's index (the look-up does not
  // grow with the nodes held): a row id, else the first node in list()
  // order whose stored id or name is `key` (an id an earlier version gave
  // out, a remembered selection of that time).
  std::optional<FoundNode> find_node(std::string_view key) const;
  // The profile's nodes as nodes() gives them, each `id` its row id.
  Result<std::vector<tarvo_node::Node>> node_rows(std::string_view profile_id) const;
  // How many nodes nodes() gives for the profile (0 for an unknown one).
  std::size_t node_count(std::string_view profile_id) const;
  // The profile made active and the node (its stored id) its active node,
  // saved once: set_active_profile and set_active_node in one change.
  // Nothing is written when both already were.
  Result<void> select(std::string_view profile_id, std::string_view stored_id);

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
  // Builds the node index again; every change of a profile's nodes, or of
  // which profiles there are, ends with it.
  void reindex();

  // Where a node stands: its profile and its place among the profile's
  // proxies.
  struct NodePlace {
    std::string profile_id;
    std::size_t proxy = 0;
  };
  std::optional<FoundNode> found_at(const NodePlace& place) const;

  std::optional<std::string> active_profile_id_;
  std::optional<std::filesystem::path> path_;
  std::unordered_map<std::string, Profile> profiles_;
  std::unordered_map<std::string, std::string> active_nodes_;
  std::shared_ptr<const KeyProvider> key_;
  rfc3339::Timestamp now() const { return rfc3339::Timestamp::at(clock_->wall_now()); }
  std::shared_ptr<koru_common::time::TimeSource> clock_ = koru_common::time::steady_time_source();
  // The file at path_ could not be used; it is kept from the first save.
  bool unreadable_ = false;
  // The node index: by row id; by stored id or name, the first node of
  // list() order; and each profile's node count.
  std::unordered_map<std::string, NodePlace> rows_;
  std::unordered_map<std::string, NodePlace> first_;
  std::unordered_map<std::string, std::size_t> counts_;
};

}  // namespace tarvo_profile
