// The ECH pass of the provider loader, answered by the DNS lookups.

#include <mutex>

#include "dns/ech_dns.hpp"
#include "providers/proxy_provider.hpp"
#include "config_fail.hpp"

namespace koru_config::ech_dns {
namespace {

class DnsEchPass final : public proxy_provider::EchPass {
 public:
  explicit DnsEchPass(EchSettings settings) : settings_(std::move(settings)) {}

  koru_common::Result<void, ConfigError> check_query_names(std::span<const proxy_provider::RawEntry> entries,
                                                           bool strict) override {
    return ech_dns::check_query_names(entries, strict);
  }
  bool lookup_ready(const proxy_provider::RawEntry& entry) override {
    return lookup_status(entry) == EchLookupStatus::Ready;
  }
  asio::awaitable<koru_common::Result<void, ConfigError>> fill_ech_configs(
      std::vector<proxy_provider::RawEntry>& entries, bool strict) override {
    auto filled = co_await ech_dns::fill_ech_configs(entries, strict, settings_);
    co_return filled;
  }

 private:
  EchSettings settings_;
};

}  // namespace

std::shared_ptr<proxy_provider::EchPass> make_ech_pass(EchSettings settings) {
  return std::make_shared<DnsEchPass>(std::move(settings));
}

void install_ech_pass(EchSettings settings) {
  proxy_provider::set_ech_pass(make_ech_pass(std::move(settings)));
}

void install_default_ech_pass() {
  // Two loads at once install one pass between them.
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (!proxy_provider::ech_pass()) install_ech_pass();
}

}  // namespace koru_config::ech_dns
