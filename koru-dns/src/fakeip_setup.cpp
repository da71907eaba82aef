#include "fakeip_setup.hpp"

#include <exception>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <koru_common/data_folder.hpp>
#include <koru_common/log.hpp>
#include <koru_common/panic_message.hpp>
#include <koru_common/runtime.hpp>
#include <koru_rules/payload.hpp>
#include <koru_rules/policy_key.hpp>

#include "fakeip_memory_store.hpp"
#include "fakeip_persistent_store.hpp"
#include "fakeip_snapshot.hpp"

namespace koru_dns::fakeip {

using koru_common::fail;
using IpNet = FakeIpPool::IpNet;

FakeIpPoolPtr FakeIpSlots::pool_for_range(const IpNet& prefix) const {
  if (v4 && v4->same_range(prefix)) return v4;
  if (v6 && v6->same_range(prefix)) return v6;
  return nullptr;
}

std::optional<std::string> FakeIpSlots::host_for_address(const asio::ip::address& ip) const {
  if (v4)
    if (auto host = v4->host_for(ip)) return host;
  if (v6)
    if (auto host = v6->host_for(ip)) return host;
  return std::nullopt;
}

bool FakeIpSlots::is_fake_ip(const asio::ip::address& ip) const {
  return (v4 && v4->claims(ip)) || (v6 && v6->claims(ip));
}

std::optional<std::filesystem::path> snapshot_path(const FakeIpSpec& spec, bool v6, bool offline) {
  if (!spec.store_fake_ip || offline) return std::nullopt;
  const std::filesystem::path folder =
      spec.persist_path.empty() ? koru_common::data_folder::config_dir() : spec.persist_path;
  return folder / snapshot_file_name(v6);
}

namespace {

constexpr std::string_view kTarget = "koru_dns::fakeip";

koru_common::Result<IpNet, std::string> range_of(const FakeIpSpec& spec) {
  if (spec.range6) return *spec.range6;
  const std::string text = spec.range ? *spec.range : std::string(kDefaultRange);
  auto cidr = koru_rules::parse_cidr(text);
  if (!cidr) return fail(fmt::format("dns.fake-ip-range '{}' is not a valid CIDR: {}", text, cidr.error()));
  return IpNet{cidr->address, static_cast<std::uint8_t>(cidr->prefix)};
}

}  // namespace

asio::awaitable<koru_common::Result<void, std::string>> setup(const FakeIpSpec& spec, FakeIpSlots& target,
                                                              SetupOptions options) {
  auto range = range_of(spec);
  if (!range) co_return fail(std::move(range.error()));
  const IpNet prefix = *range;
  const bool v6 = prefix.network.is_v6();
  const std::optional<std::filesystem::path> path = snapshot_path(spec, v6, options.offline);

  FakeIpPoolPtr pool;
  if (options.previous != nullptr) {
    if (FakeIpPoolPtr old = options.previous->pool_for_range(prefix); old && old->store()->path() == path)
      pool = std::move(old);
  }
  if (!pool) {
    FakeIpStorePtr store;
    std::shared_ptr<PersistentFakeIpStore> persistent;
    if (!path) {
      store = std::make_shared<MemoryFakeIpStore>(MemoryFakeIpStore::kDefaultCapacity);
    } else {
      const std::filesystem::path* file = &*path;
      auto loaded = co_await koru_common::runtime::run_blocking(
          [file]() noexcept -> koru_common::Result<PersistedSnapshot, std::string> {
            try {
              sweep_unfinished_writes(*file);
              return PersistedSnapshot::load(*file);
            } catch (...) {
              return fail(koru_common::panic_message(std::current_exception()));
            }
          });
      if (!loaded)
        co_return fail(fmt::format("cannot open fakeip store {}: fakeip snapshot load task failed: {}",
                                   path->string(), loaded.error()));
      // Entries of another range or family would only shadow real names.
      drop_foreign_entries(*loaded, prefix);
      asio::any_io_executor persist_on = co_await asio::this_coro::executor;
      if (options.persist_executor) persist_on = *options.persist_executor;
      persistent = std::make_shared<PersistentFakeIpStore>(*path, std::move(*loaded), std::move(persist_on),
                                                           options.persist_delay,
                                                           address_math::AllocationRange::of(prefix),
                                                           options.persist_time);
      store = persistent;
    }
    auto built = FakeIpPool::create(prefix, std::move(store));
    if (!built) co_return fail(fmt::format("cannot build fakeip pool: {}", built.error()));
    pool = std::move(*built);
    if (persistent) {
      // The first reservation, before any name is answered from the pool.
      PersistentFakeIpStore* reserving = persistent.get();
      const auto reserve = [reserving]() noexcept -> std::optional<std::string> {
        try {
          reserving->reserve();
          return std::nullopt;
        } catch (...) {
          return koru_common::panic_message(std::current_exception());
        }
      };
      auto failure = co_await koru_common::runtime::run_blocking(reserve);
      if (failure) koru_common::log::warn(kTarget, fmt::format("fakeip: persist task failed: {}", *failure));
    }
  }
  // A pattern refused in strict mode installs nothing.
  for (const std::string& pattern : spec.filter) {
    auto checked = koru_rules::policy_key::check_domain_pattern("dns.fake-ip-filter", pattern, spec.strict);
    if (!checked) co_return fail(std::move(checked.error()));
  }
  (v6 ? target.v6 : target.v4) = std::move(pool);
  target.filter = std::make_shared<const FakeIpFilter>(
      FakeIpFilter::build(spec.filter, parse_filter_mode(spec.filter_mode)));
  co_return koru_common::Result<void, std::string>{};
}

}  // namespace koru_dns::fakeip
