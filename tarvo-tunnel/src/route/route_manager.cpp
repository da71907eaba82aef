#include "route/route_manager.hpp"

#include <algorithm>
#include <array>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>

namespace tarvo_tunnel {
namespace {

constexpr std::string_view kTarget = "tarvo_tunnel::route";

}  // namespace

std::vector<std::string> route_listing_entries(std::string_view listing) {
  std::vector<std::string> entries;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    line = koru_common::unicode_text::trim(line);
    if (line.empty()) continue;
    if (line.starts_with("nexthop") && !entries.empty()) {
      entries.back().append(" ").append(line);
    } else {
      entries.emplace_back(line);
    }
  }
  return entries;
}

std::vector<std::string> replace_arguments(std::string_view entry) {
  static constexpr std::array<std::string_view, 5> kShownOnly = {"linkdown", "dead", "offload", "trap",
                                                                 "offload_failed"};
  std::vector<std::string> args = {"route", "replace"};
  koru_common::unicode_text::for_each_field(entry, [&](std::string_view word) {
    if (std::find(kShownOnly.begin(), kShownOnly.end(), word) == kShownOnly.end()) args.emplace_back(word);
  });
  return args;
}

asio::awaitable<TunResult<std::string>> RouteManager::ip(std::vector<std::string> args) {
  auto ran = runner_->run(std::string(kIpProgram), std::move(args));
  co_return co_await std::move(ran);
}

std::optional<std::vector<std::string>> RouteManager::saved_default_routes() const {
  std::lock_guard g(mu_);
  return saved_;
}

asio::awaitable<TunResult<void>> RouteManager::install_default_route(std::string gateway) {
  bool captured;
  {
    std::lock_guard g(mu_);
    captured = saved_.has_value();
  }
  if (!captured) {
    auto capture = ip({"-4", "route", "show", "default"});
    auto listing = co_await std::move(capture);
    if (!listing) co_return koru_common::fail(listing.error());
    auto entries = route_listing_entries(*listing);
    koru_common::log::info(kTarget, "default routes captured", {{"count", entries.size()}});
    std::lock_guard g(mu_);
    saved_ = std::move(entries);
  }

  std::vector<Added> mine;
  for (std::string_view destination : kSplitDefaultRoutes) {
    auto add = ip({"route", "add", std::string(destination), "via", gateway, "dev", device_});
    auto added = co_await std::move(add);
    if (!added) {
      auto undo = delete_routes(mine);
      auto undone = co_await std::move(undo);
      if (!undone)
        koru_common::log::warn(kTarget, "could not remove a route again",
                               {{"error", undone.error().message()}});
      auto restore = restore_default_routes();
      (void)co_await std::move(restore);
      co_return koru_common::fail(added.error());
    }
    Added route{std::string(destination), gateway};
    mine.push_back(route);
    std::lock_guard g(mu_);
    added_.push_back(std::move(route));
  }
  co_return TunResult<void>{};
}

asio::awaitable<TunResult<void>> RouteManager::delete_routes(std::vector<Added> routes) {
  TunResult<void> first{};
  for (const Added& route : routes) {
    auto del = ip({"route", "del", route.destination, "via", route.gateway, "dev", device_});
    auto deleted = co_await std::move(del);
    {
      std::lock_guard g(mu_);
      auto it = std::find_if(added_.begin(), added_.end(), [&](const Added& a) {
        return a.destination == route.destination && a.gateway == route.gateway;
      });
      if (it != added_.end()) added_.erase(it);
    }
    if (!deleted && first) first = koru_common::fail(deleted.error());
  }
  co_return first;
}

asio::awaitable<TunResult<void>> RouteManager::remove_default_route() {
  std::vector<Added> routes;
  {
    std::lock_guard g(mu_);
    routes = added_;
  }
  auto del = delete_routes(std::move(routes));
  auto deleted = co_await std::move(del);
  if (!deleted) {
    auto restore = restore_default_routes();
    (void)co_await std::move(restore);
  }
  co_return deleted;
}

asio::awaitable<TunResult<void>> RouteManager::restore_default_routes() {
  std::optional<std::vector<std::string>> saved;
  {
    std::lock_guard g(mu_);
    saved = saved_;
  }
  if (!saved || saved->empty()) co_return TunResult<void>{};
  for (const std::string& entry : *saved) {
    auto replace = ip(replace_arguments(entry));
    auto put = co_await std::move(replace);
    if (!put) co_return koru_common::fail(put.error());
  }
  std::lock_guard g(mu_);
  saved_.reset();
  co_return TunResult<void>{};
}

}  // namespace tarvo_tunnel
