// State, subscription and start-up commands.

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include <pendra_service/service.hpp>
#include <tarvo_profile/rfc3339.hpp>
#include <tarvo_subscription/update.hpp>

#include "autostart/autostart.hpp"
#include "commands/groups.hpp"
#include "pendra_app/app.hpp"

namespace pendra_app::commands {
namespace {

namespace log = koru_common::log;
using pendra_service::kServiceTarget;
using pendra_service::PendraService;
using tarvo_profile::Profile;

std::string trimmed(const std::string& s) { return std::string(koru_common::unicode_text::trim(s)); }

// "127.0.0.1:8080" or "[::1]:8080" as an address; none for anything else.
std::optional<koru_common::SocketAddr> loopback_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  const std::string_view digits = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc{} || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  asio::error_code bad;
  const auto ip = asio::ip::make_address(std::string(host), bad);
  if (bad || !ip.is_loopback()) return std::nullopt;
  return koru_common::SocketAddr{ip, port};
}

// The subscription manager with the settings' user agent (none when blank)
// and the loopback addresses the start admitted past the address guard.
tarvo_subscription::SubscriptionManager subscription_manager(const App& app, const PendraService& svc) {
  std::string agent = trimmed(svc.settings_snapshot().sub_ua);
  tarvo_subscription::UpdateEnvironment env;
  for (const auto& allowed : app.allow_fetch_from) {
    if (auto at = loopback_address(allowed))
      env.policy.admit(*at);
    else
      log::warn(kServiceTarget, "SUBSCRIPTION: fetch exception is not a loopback address", {{"address", allowed}});
  }
  return tarvo_subscription::SubscriptionManager(
      agent.empty() ? std::nullopt : std::optional<std::string>(std::move(agent)), std::move(env));
}

// The store's text of a failed step, unchanged.
template <class R>
std::optional<std::string> store_failure(const R& r) {
  if (r) return std::nullopt;
  return r.error().message();
}

// Under the store lock: the new profile inserted with its nodes (one save of
// the whole store, which may be large, and never a subscription without its
// nodes), or the nodes of `id` replaced and the store saved; the store's
// text of the first step that failed.
asio::awaitable<std::optional<std::string>> store_nodes(PendraService& svc, std::optional<Profile> insert,
                                                        std::string id, std::vector<tarvo_node::Node> nodes) {
  pendra_service::HeldLocks held;
  auto holding = PendraService::hold(svc.profiles->lock, held, pendra_service::LockRank::Profiles);
  auto store_hold = co_await std::move(holding);
  auto& store = *svc.profiles->value;
  if (insert) co_return store_failure(store.insert_with_nodes(std::move(*insert), std::move(nodes)));
  if (auto failed = store_failure(store.replace_subscription_nodes(id, std::move(nodes)))) co_return failed;
  co_return store_failure(store.save());
}

asio::awaitable<Answer> state(Call& c) {
  auto snapshotting = c.svc->state();
  auto snapshot = co_await std::move(snapshotting);
  co_return pendra_service::to_json(snapshot);
}

asio::awaitable<Answer> subscriptions(Call& c) {
  nlohmann::json rows = nlohmann::json::array();
  pendra_service::HeldLocks held;
  auto holding = PendraService::hold(c.svc->profiles->lock, held, pendra_service::LockRank::Profiles);
  auto store_hold = co_await std::move(holding);
  const auto& store = *c.svc->profiles->value;
  for (const Profile& p : store.list()) {
    if (p.kind != tarvo_profile::ProfileKind::Subscription) continue;
    auto nodes = store.nodes(p.id);
    rows.push_back({{"id", p.id},
                    {"name", p.name},
                    {"url", p.source.kind == tarvo_profile::ProfileSource::Kind::Subscription ? p.source.url : ""},
                    {"node_count", nodes ? nodes->size() : 0},
                    {"updated_at", tarvo_profile::rfc3339::format(p.updated_at, tarvo_profile::rfc3339::Zone::PlusZero)},
                    {"status", p.enabled ? "enabled" : "disabled"}});
  }
  co_return rows;
}

asio::awaitable<Answer> subscription_add(Call& c) {
  const std::string name = trimmed(c.args.text("name"));
  const std::string url = trimmed(c.args.text("url"));
  log::info(kServiceTarget, "SUBSCRIPTION: adding", {{"name", name}});
  if (name.empty()) co_return koru_common::fail(std::string("订阅名称不能为空"));
  if (url.empty()) co_return koru_common::fail(std::string("订阅链接不能为空"));

  auto manager = subscription_manager(c.app, *c.svc);
  auto fetching = manager.update(url, std::nullopt, std::nullopt, std::nullopt);
  auto outcome = co_await std::move(fetching);
  if (!outcome) co_return koru_common::fail("订阅解析失败：" + outcome.error().fmt());
  const std::size_t count = outcome->nodes.size();
  if (count == 0) {
    log::warn(kServiceTarget, "SUBSCRIPTION: returned 0 nodes", {{"name", name}});
    co_return koru_common::fail(std::string("订阅未返回任何节点"));
  }
  log::info(kServiceTarget, "SUBSCRIPTION: parsed nodes", {{"name", name}, {"node_count", count}});

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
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
  const std::string id = profile.id;

  auto storing = store_nodes(*c.svc, std::move(profile), id, std::move(outcome->nodes));
  if (auto failed = co_await std::move(storing)) co_return koru_common::fail(std::move(*failed));
  co_return count;
}

asio::awaitable<Answer> subscription_refresh(Call& c) {
  const std::string& id = c.args.text("id");
  log::info(kServiceTarget, "SUBSCRIPTION: refreshing", {{"id", id}});
  std::string url;
  {
    pendra_service::HeldLocks held;
    auto holding = PendraService::hold(c.svc->profiles->lock, held, pendra_service::LockRank::Profiles);
    auto store_hold = co_await std::move(holding);
    const Profile* found = nullptr;
    for (const Profile& p : c.svc->profiles->value->list())
      if (p.id == id) found = &p;
    if (!found) co_return koru_common::fail(fmt::format("subscription {} not found", id));
    if (found->source.kind != tarvo_profile::ProfileSource::Kind::Subscription)
      co_return koru_common::fail(std::string("profile is not a subscription"));
    url = found->source.url;
  }
  auto manager = subscription_manager(c.app, *c.svc);
  auto fetching = manager.update(url, std::nullopt, std::nullopt, std::nullopt);
  auto outcome = co_await std::move(fetching);
  if (!outcome) co_return koru_common::fail(outcome.error().fmt());
  const std::size_t count = outcome->nodes.size();
  if (outcome->not_modified) co_return count;
  auto storing = store_nodes(*c.svc, std::nullopt, id, std::move(outcome->nodes));
  if (auto failed = co_await std::move(storing)) co_return koru_common::fail(std::move(*failed));
  co_return count;
}

// Whether `id` is the active profile and the store's only one: then there is
// nothing to switch to, and deleting it (the page has asked the user) ends
// the connection through it and clears the choice.
asio::awaitable<bool> only_and_active(PendraService& svc, const std::string& id) {
  pendra_service::HeldLocks held;
  auto holding = PendraService::hold(svc.profiles->lock, held, pendra_service::LockRank::Profiles);
  auto store_hold = co_await std::move(holding);
  const auto& store = *svc.profiles->value;
  co_return store.active_profile_id() == id && store.size() == 1;
}

asio::awaitable<Answer> subscription_delete(Call& c) {
  const std::string& id = c.args.text("id");
  auto asking = only_and_active(*c.svc, id);
  const bool last = co_await std::move(asking);
  if (last) {
    log::info(kServiceTarget, "SUBSCRIPTION: deleting the only subscription, disconnecting", {{"id", id}});
    auto stopping = c.svc->disconnect();
    co_await std::move(stopping);
  }
  pendra_service::HeldLocks held;
  auto holding = PendraService::hold(c.svc->profiles->lock, held, pendra_service::LockRank::Profiles);
  auto store_hold = co_await std::move(holding);
  auto& store = *c.svc->profiles->value;
  if (store.active_profile_id() == id) {
    if (!last || store.size() != 1)
      co_return koru_common::fail(fmt::format("无法删除当前激活的订阅（{}）：请先切换到其他订阅再删除", id));
    store.clear_active_profile();
  }
  if (auto failed = store_failure(store.delete_profile(id))) co_return koru_common::fail(std::move(*failed));
  if (auto failed = store_failure(store.save())) co_return koru_common::fail(std::move(*failed));
  if (last) {
    // The remembered node went with it: the next start connects nothing.
    c.svc->update_settings([](pendra_service::AppSettings& s) { s.last_node_id.reset(); });
    if (auto saved = c.svc->save_settings(); !saved)
      log::warn(kServiceTarget, "settings save failed", {{"error", saved.error()}});
  }
  co_return nullptr;
}

asio::awaitable<Answer> disconnect(Call& c) {
  auto stopping = c.svc->disconnect();
  co_await std::move(stopping);
  co_return nullptr;
}

asio::awaitable<Answer> lan_status(Call& c) { co_return c.svc->lan_status(); }

asio::awaitable<Answer> autostart_get(Call&) { co_return autostart::is_enabled(); }

asio::awaitable<Answer> autostart_set(Call& c) {
  if (auto set = autostart::set(c.args.boolean("enabled")); !set) co_return koru_common::fail(std::move(set.error()));
  co_return autostart::is_enabled();
}

}  // namespace

void bind_state(CommandTable& table) {
  table.bind("pendra_state", TaskBody(state));
  table.bind("pendra_subscriptions", TaskBody(subscriptions));
  table.bind("pendra_subscription_add", TaskBody(subscription_add));
  table.bind("pendra_subscription_refresh", TaskBody(subscription_refresh));
  table.bind("pendra_subscription_delete", TaskBody(subscription_delete));
  table.bind("pendra_disconnect", TaskBody(disconnect));
  table.bind("pendra_lan_status", TaskBody(lan_status));
  table.bind("pendra_autostart_get", TaskBody(autostart_get));
  table.bind("pendra_autostart_set", TaskBody(autostart_set));
}

}  // namespace pendra_app::commands
