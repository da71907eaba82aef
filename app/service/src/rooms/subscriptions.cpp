#include "pendra_service/rooms/subscriptions.hpp"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include <tarvo_profile/rfc3339.hpp>

#include "pendra_service/log_target.hpp"
#include "pendra_service/profile_store.hpp"
#include "pendra_service/rooms/settings.hpp"

namespace pendra_service {
namespace {

namespace log = koru_common::log;
using koru_common::fail;
using tarvo_profile::Profile;

std::string trimmed(const std::string& s) { return std::string(koru_common::unicode_text::trim(s)); }

// The store's text of a failed step, unchanged.
template <class R>
std::optional<std::string> store_failure(const R& r) {
  if (r) return std::nullopt;
  return r.error().message();
}

// What failed in fetching a subscription, said in a sentence, with the
// fetcher's own text after it: a download that failed is not a parse.
std::string fetch_failure(const tarvo_subscription::SubscriptionError& e) {
  using K = tarvo_subscription::SubscriptionError::Kind;
  std::string_view what = "订阅解析失败：";
  switch (e.kind()) {
    case K::InvalidUrl:
    case K::BlockedUrl: what = "订阅链接不可用："; break;
    case K::Network:
    case K::Timeout:
    case K::HttpStatus:
    case K::TooLarge:
    case K::EmptyResponse: what = "订阅下载失败："; break;
    case K::InProgress: what = "订阅正在更新："; break;
    case K::Storage: what = "订阅保存失败："; break;
    case K::NoNodes: break;
  }
  return std::string(what) + e.fmt();
}

Profile new_subscription(const std::string& name, const std::string& url) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  Profile profile;
  profile.id = fmt::format("sub-{}", ms);
  profile.name = name;
  profile.kind = tarvo_profile::ProfileKind::Subscription;
  profile.source = tarvo_profile::ProfileSource::subscription(url);
  profile.enabled = true;
  profile.active = false;
  profile.created_at = tarvo_profile::rfc3339::Timestamp::now();
  profile.updated_at = profile.created_at;
  return profile;
}

// One log line for each entry the readers left out.
void log_left_out(const std::string& subscription, const std::vector<tarvo_subscription::ParseIssue>& skipped) {
  for (const auto& issue : skipped)
    log::warn(kServiceTarget, "SUBSCRIPTION: entry left out",
              {{"name", subscription}, {"node_name", issue.source}, {"error", issue.message}});
}

}  // namespace

nlohmann::json Subscriptions::Added::to_json() const {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& issue : skipped) rows.push_back({{"name", issue.source}, {"reason", issue.message}});
  return {{"count", count}, {"skipped", std::move(rows)}};
}

tarvo_subscription::SubscriptionManager Subscriptions::manager(tarvo_subscription::UpdateEnvironment env) const {
  std::string agent = trimmed(settings_.snapshot().sub_ua);
  return tarvo_subscription::SubscriptionManager(
      agent.empty() ? std::nullopt : std::optional<std::string>(std::move(agent)), std::move(env));
}

asio::awaitable<nlohmann::json> Subscriptions::list() {
  auto listing = profiles_->with([](const tarvo_profile::ProfileStore& store) {
    nlohmann::json rows = nlohmann::json::array();
    for (const Profile& p : store.list()) {
      if (p.kind != tarvo_profile::ProfileKind::Subscription) continue;
      rows.push_back(
          {{"id", p.id},
           {"name", p.name},
           {"url", p.source.kind == tarvo_profile::ProfileSource::Kind::Subscription ? p.source.url : ""},
           {"node_count", store.node_count(p.id)},
           {"updated_at", tarvo_profile::rfc3339::format(p.updated_at, tarvo_profile::rfc3339::Zone::PlusZero)},
           {"status", p.enabled ? "enabled" : "disabled"}});
    }
    return rows;
  });
  auto rows = co_await std::move(listing);
  co_return rows;
}

asio::awaitable<koru_common::Result<Subscriptions::Added, std::string>> Subscriptions::add(
    std::string name_given, std::string url_given, tarvo_subscription::UpdateEnvironment env) {
  const std::string name = trimmed(name_given);
  const std::string url = trimmed(url_given);
  log::info(kServiceTarget, "SUBSCRIPTION: adding", {{"name", name}});
  if (name.empty()) co_return fail(std::string("订阅名称不能为空"));
  if (url.empty()) co_return fail(std::string("订阅链接不能为空"));

  const auto fetcher = manager(std::move(env));
  auto fetching = fetcher.update(url, std::nullopt, std::nullopt, std::nullopt);
  auto outcome = co_await std::move(fetching);
  if (!outcome) co_return fail(fetch_failure(outcome.error()));
  log_left_out(name, outcome->skipped);
  const std::size_t count = outcome->nodes.size();
  if (count == 0) {
    log::warn(kServiceTarget, "SUBSCRIPTION: returned 0 nodes", {{"name", name}});
    co_return fail(std::string("订阅未返回任何节点"));
  }
  log::info(kServiceTarget, "SUBSCRIPTION: parsed nodes",
            {{"name", name}, {"node_count", count}, {"skipped", outcome->skipped.size()}});

  // The profile goes in with its nodes, in one write of the whole store
  // (which may be large): never a subscription without its nodes.
  auto storing = profiles_->with([&](tarvo_profile::ProfileStore& store) {
    return store_failure(store.insert_with_nodes(new_subscription(name, url), std::move(outcome->nodes)));
  });
  if (auto failed = co_await std::move(storing)) co_return fail(std::move(*failed));
  co_return Added{count, std::move(outcome->skipped)};
}

asio::awaitable<Subscriptions::Count> Subscriptions::refresh(std::string id,
                                                             tarvo_subscription::UpdateEnvironment env) {
  log::info(kServiceTarget, "SUBSCRIPTION: refreshing", {{"id", id}});
  auto finding = profiles_->with([&](const tarvo_profile::ProfileStore& store)
                                      -> koru_common::Result<std::string, std::string> {
    for (const Profile& p : store.list()) {
      if (p.id != id) continue;
      if (p.source.kind != tarvo_profile::ProfileSource::Kind::Subscription)
        return fail(fmt::format("这个配置不是订阅，无法刷新（{}）", id));
      return p.source.url;
    }
    return fail(fmt::format("订阅不存在（{}）", id));
  });
  auto url = co_await std::move(finding);
  if (!url) co_return fail(std::move(url.error()));

  const auto fetcher = manager(std::move(env));
  auto fetching = fetcher.update(*url, std::nullopt, std::nullopt, std::nullopt);
  auto outcome = co_await std::move(fetching);
  if (!outcome) co_return fail(fetch_failure(outcome.error()));
  const std::size_t count = outcome->nodes.size();
  if (outcome->not_modified) co_return count;
  log_left_out(id, outcome->skipped);
  auto storing = profiles_->with([&](tarvo_profile::ProfileStore& store) {
    return store_failure(store.replace_subscription_nodes(id, std::move(outcome->nodes)));
  });
  if (auto failed = co_await std::move(storing)) co_return fail(std::move(*failed));
  co_return count;
}

asio::awaitable<koru_common::Result<void, Refusal>> Subscriptions::remove(std::string id) {
  // Whether `id` is the active profile and the store's only one: then there
  // is nothing to switch to, and deleting it (the page has asked the user)
  // ends the connection through it and clears the choice.
  auto asking = profiles_->with([&](const tarvo_profile::ProfileStore& store) {
    return store.active_profile_id() == id && store.size() == 1;
  });
  const bool last = co_await std::move(asking);
  if (last) {
    log::info(kServiceTarget, "SUBSCRIPTION: deleting the only subscription, disconnecting", {{"id", id}});
    auto stopping = connection_.disconnect();
    co_await std::move(stopping);
  }
  auto deleting = profiles_->with([&](tarvo_profile::ProfileStore& store) -> std::optional<Refusal> {
    if (store.active_profile_id() == id) {
      if (!last || store.size() != 1)
        return Refusal(fmt::format("无法删除当前激活的订阅（{}）：请先切换到其他订阅再删除", id),
                       std::string(kSubscriptionActive));
      store.clear_active_profile();
    }
    auto deleted = store.delete_profile(id);
    if (!deleted && deleted.error().kind == tarvo_profile::StoreError::Kind::NotFound)
      return Refusal(fmt::format("订阅不存在（{}）", id));
    if (auto failed = store_failure(deleted)) return Refusal("删除订阅失败：" + *failed);
    return std::nullopt;
  });
  if (auto refused = co_await std::move(deleting)) co_return fail(std::move(*refused));
  if (last) {
    // The remembered node went with it: the next start connects nothing.
    settings_.update([](AppSettings& s) { s.last_node_id.reset(); });
    if (auto saved = settings_.save(); !saved)
      log::warn(kServiceTarget, "settings save failed", {{"error", saved.error()}});
  }
  co_return koru_common::Result<void, Refusal>{};
}

}  // namespace pendra_service
