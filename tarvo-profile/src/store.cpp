#include "tarvo_profile/store.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include <koru_common/fs.hpp>
#include <koru_common/log.hpp>

#include "store_document.hpp"

namespace tarvo_profile {

namespace {

namespace stdfs = std::filesystem;
namespace log = koru_common::log;
using koru_common::fail;
using Kind = StoreError::Kind;

constexpr std::string_view kTarget = "tarvo_profile::store";

StoreError not_found(std::string_view id) { return StoreError::of(Kind::NotFound, std::string(id)); }
StoreError invalid(std::string text) { return StoreError::of(Kind::InvalidData, std::move(text)); }

// "20240501T000000.123Z": the time in a form every file system takes in a name.
std::string name_time(const rfc3339::Timestamp& t) {
  std::string text = rfc3339::format(t);
  std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
  return text;
}

}  // namespace

std::string node_row_id(std::string_view profile_id, std::string_view stored_id) {
  std::string id;
  id.reserve(profile_id.size() + 1 + stored_id.size());
  id.append(profile_id).append("/").append(stored_id);
  return id;
}

ProfileStore::ProfileStore(std::optional<stdfs::path> path, std::shared_ptr<const KeyProvider> key)
    : path_(std::move(path)), key_(std::move(key)) {}

ProfileStore ProfileStore::load(std::optional<stdfs::path> path, std::shared_ptr<const KeyProvider> key) {
  ProfileStore store(std::move(path), std::move(key));
  if (!store.path_) return store;
  // "<stem>.tmp" (and unique names beside it) with the extension dropped as
  // the sweep names them.
  (void)koru_common::fs::sweep_stale_temp_files(stdfs::path(store_temp_path(*store.path_)).replace_extension(),
                                                std::chrono::nanoseconds(0));
  struct stat st {};
  if (::stat(store.path_->c_str(), &st) != 0) return store;

  auto content = read_file(*store.path_, store.key_.get());
  if (!content) {
    log::warn(kTarget, "profile store load failed; starting empty", {{"err", content.error().message()}});
    store.unreadable_ = true;
    return store;
  }
  for (Profile& p : content->state.profiles) {
    std::string id = p.id;
    store.profiles_.insert_or_assign(std::move(id), std::move(p));
  }
  store.active_nodes_.insert(content->state.active_nodes.begin(), content->state.active_nodes.end());
  store.active_profile_id_ = std::move(content->state.active_profile_id);
  store.reindex();

  if (store.key_ && content->plain) {
    log::info(kTarget, "profile store: upgrading legacy plaintext file to encrypted");
    if (auto saved = store.save(); !saved)
      log::warn(kTarget, "plaintext → encrypted upgrade failed", {{"err", saved.error().message()}});
  }
  return store;
}

ProfileStore::Result<void> ProfileStore::set_aside_unreadable() {
  const stdfs::path from = *path_;
  const std::string base = from.string() + ".unreadable-" + name_time(now());
  for (int attempt = 0;; ++attempt) {
    const stdfs::path aside = attempt == 0 ? stdfs::path(base) : stdfs::path(fmt::format("{}-{}", base, attempt));
    auto renamed = koru_common::fs::rename_no_replace(from, aside);
    if (renamed) {
      log::error(kTarget, "profile store: the file that could not be read is set aside before saving",
                 {{"path", from.string()}, {"aside", aside.string()}});
      unreadable_ = false;
      return {};
    }
    if (renamed.error().kind() == koru_common::IoErrorKind::NotFound) {
      unreadable_ = false;  // gone meanwhile: nothing left to keep
      return {};
    }
    if (renamed.error().kind() != koru_common::IoErrorKind::AlreadyExists || attempt >= 100)
      return fail(StoreError::of(Kind::Io, fmt::format("cannot set aside unreadable {}: {}", from.string(),
                                                       renamed.error().message())));
  }
}

ProfileStore::Result<void> ProfileStore::save() {
  if (!path_) return {};
  auto document = store_document::text(
      profiles_, [](const auto& entry) -> const Profile& { return entry.second; }, active_profile_id_,
      active_nodes_);
  if (!document) return fail(std::move(document.error()));
  auto content = store_document::seal(std::move(*document), key_.get());
  if (!content) return fail(std::move(content.error()));
  // The user's unreadable file is never what the first save replaces.
  if (unreadable_) {
    if (auto aside = set_aside_unreadable(); !aside) return aside;
  }
  const auto parts = content->parts();
  return replace_store_file(*path_, parts);
}

void ProfileStore::persist() {
  if (auto saved = save(); !saved)
    log::error(kTarget, "profile store persist failed; changes may be lost", {{"err", saved.error().message()}});
}

std::vector<std::reference_wrapper<const Profile>> ProfileStore::list() const {
  std::vector<std::reference_wrapper<const Profile>> out;
  out.reserve(profiles_.size());
  for (const auto& [id, p] : profiles_) out.emplace_back(p);
  std::stable_sort(out.begin(), out.end(),
                   [](const Profile& a, const Profile& b) { return a.created_at < b.created_at; });
  return out;
}

ProfileStore::Result<std::vector<tarvo_node::Node>> ProfileStore::nodes(std::string_view profile_id) const {
  const auto it = profiles_.find(std::string(profile_id));
  if (it == profiles_.end()) return fail(not_found(profile_id));
  std::vector<tarvo_node::Node> out;
  out.reserve(it->second.config.proxies.size());
  for (const Proxy& proxy : it->second.config.proxies)
    if (auto node = proxy.to_node()) out.push_back(std::move(*node));
  return out;
}

std::optional<std::string> ProfileStore::active_node(std::string_view profile_id) const {
  const auto it = active_nodes_.find(std::string(profile_id));
  if (it == active_nodes_.end()) return std::nullopt;
  return it->second;
}

void ProfileStore::reindex() {
  rows_.clear();
  first_.clear();
  counts_.clear();
  for (const Profile& profile : list()) {
    std::size_t count = 0;
    const auto& proxies = profile.config.proxies;
    for (std::size_t i = 0; i < proxies.size(); ++i) {
      const Proxy& proxy = proxies[i];
      if (!proxy.has_node()) continue;
      ++count;
      const NodePlace place{profile.id, i};
      // The first of equal keys stays: the one an in-order walk meets first.
      rows_.emplace(node_row_id(profile.id, proxy.id), place);
      first_.emplace(proxy.id, place);
      first_.emplace(proxy.name, place);
    }
    counts_.emplace(profile.id, count);
  }
}

std::optional<FoundNode> ProfileStore::found_at(const NodePlace& place) const {
  const auto it = profiles_.find(place.profile_id);
  if (it == profiles_.end() || place.proxy >= it->second.config.proxies.size()) return std::nullopt;
  const Proxy& proxy = it->second.config.proxies[place.proxy];
  auto node = proxy.to_node();
  if (!node) return std::nullopt;
  node->id = node_row_id(place.profile_id, proxy.id);
  return FoundNode{place.profile_id, proxy.id, std::move(*node)};
}

std::optional<FoundNode> ProfileStore::find_node(std::string_view key) const {
  const std::string k(key);
  if (const auto row = rows_.find(k); row != rows_.end()) return found_at(row->second);
  if (const auto first = first_.find(k); first != first_.end()) return found_at(first->second);
  return std::nullopt;
}

ProfileStore::Result<std::vector<tarvo_node::Node>> ProfileStore::node_rows(std::string_view profile_id) const {
  auto listed = nodes(profile_id);
  if (!listed) return listed;
  for (tarvo_node::Node& node : *listed) node.id = node_row_id(profile_id, node.id);
  return listed;
}

std::size_t ProfileStore::node_count(std::string_view profile_id) const {
  const auto it = counts_.find(std::string(profile_id));
  return it == counts_.end() ? 0 : it->second;
}

ProfileStore::Result<void> ProfileStore::select(std::string_view profile_id, std::string_view stored_id) {
  const auto it = profiles_.find(std::string(profile_id));
  if (it == profiles_.end()) return fail(not_found(profile_id));
  const auto row = rows_.find(node_row_id(profile_id, stored_id));
  if (row == rows_.end()) return fail(invalid(fmt::format("node not found in profile: {}", stored_id)));
  const auto remembered = active_nodes_.find(it->first);
  if (active_profile_id_ == profile_id && remembered != active_nodes_.end() && remembered->second == stored_id)
    return {};
  active_profile_id_ = std::string(profile_id);
  active_nodes_.insert_or_assign(std::string(profile_id), std::string(stored_id));
  return save();
}

ProfileStore::Result<void> ProfileStore::set_active_profile(std::string_view profile_id) {
  if (!profiles_.contains(std::string(profile_id))) return fail(not_found(profile_id));
  active_profile_id_ = std::string(profile_id);
  persist();
  return {};
}

void ProfileStore::clear_active_profile() {
  active_profile_id_.reset();
  persist();
}

ProfileStore::Result<void> ProfileStore::set_active_node(std::string_view profile_id, std::string_view node_id) {
  const auto it = profiles_.find(std::string(profile_id));
  if (it == profiles_.end()) return fail(not_found(profile_id));
  const auto& proxies = it->second.config.proxies;
  if (std::none_of(proxies.begin(), proxies.end(), [&](const Proxy& p) { return p.id == node_id; }))
    return fail(invalid(fmt::format("node not found in profile: {}", node_id)));
  active_nodes_.insert_or_assign(std::string(profile_id), std::string(node_id));
  persist();
  return {};
}

ProfileStore::Result<void> ProfileStore::insert(Profile profile) {
  if (profiles_.contains(profile.id)) return fail(invalid("profile id already exists: " + profile.id));
  std::string id = profile.id;
  profiles_.emplace(std::move(id), std::move(profile));
  reindex();
  persist();
  return {};
}

namespace {

// The nodes as the profile keeps them, once every one is valid.
koru_common::Result<std::vector<Proxy>, StoreError> checked_proxies(std::vector<tarvo_node::Node> nodes) {
  for (const tarvo_node::Node& node : nodes)
    if (auto ok = node.validate(); !ok) return fail(invalid(ok.error().message()));
  std::vector<Proxy> proxies;
  proxies.reserve(nodes.size());
  for (tarvo_node::Node& node : nodes) proxies.push_back(Proxy::from_node(std::move(node)));
  return proxies;
}

}  // namespace

ProfileStore::Result<void> ProfileStore::insert_with_nodes(Profile profile, std::vector<tarvo_node::Node> nodes) {
  if (profiles_.contains(profile.id)) return fail(invalid("profile id already exists: " + profile.id));
  auto proxies = checked_proxies(std::move(nodes));
  if (!proxies) return fail(std::move(proxies.error()));
  profile.config.proxies = std::move(*proxies);
  profile.updated_at = now();
  std::string id = profile.id;
  profiles_.emplace(std::move(id), std::move(profile));
  reindex();
  return save();
}

ProfileStore::Result<void> ProfileStore::replace_subscription_nodes(std::string_view profile_id,
                                                                   std::vector<tarvo_node::Node> nodes) {
  auto proxies = checked_proxies(std::move(nodes));
  if (!proxies) return fail(std::move(proxies.error()));
  const auto it = profiles_.find(std::string(profile_id));
  if (it == profiles_.end()) return fail(not_found(profile_id));
  it->second.config.proxies = std::move(*proxies);
  it->second.updated_at = now();
  reindex();
  return save();
}

ProfileStore::Result<void> ProfileStore::delete_profile(std::string_view profile_id) {
  if (active_profile_id_ && *active_profile_id_ == profile_id) return fail(invalid("cannot delete active profile"));
  if (profiles_.erase(std::string(profile_id)) == 0) return fail(not_found(profile_id));
  active_nodes_.erase(std::string(profile_id));
  reindex();
  return save();
}

}  // namespace tarvo_profile
