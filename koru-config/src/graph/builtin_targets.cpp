#include "graph/builtin_targets.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <koru_common/unicode_text.hpp>
#include "proxies/dial_options_adapter.hpp"
#include <koru_proxy/outbound_builders.hpp>
#include <koru_proxy/reject.hpp>

namespace koru_config::builtin_targets {

using koru_common::AdapterPtr;
using koru_common::AdapterType;
using koru_common::PacketConnPtr;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;
using koru_common::unicode_text::iequals_ascii;
using koru_common::unicode_text::trim_ascii;

namespace {

// The stand-in of a direct built-in while no direct-outbound builder is
// registered: it says so on every dial. (The reject kinds and PASS are the
// core's RejectOutbound.)
class BuiltinTarget final : public koru_common::OutboundAdapter {
 public:
  explicit BuiltinTarget(AdapterType kind) : kind_(kind) {}

  std::string_view name() const noexcept override { return builtin_name(kind_); }
  AdapterType adapter_type() const noexcept override { return kind_; }
  asio::awaitable<Result<ProxyStreamPtr, ProxyError>> dial_tcp(const koru_common::Metadata&) override {
    co_return std::unexpected(refusal());
  }
  asio::awaitable<Result<PacketConnPtr, ProxyError>> dial_udp(const koru_common::Metadata&) override {
    co_return std::unexpected(refusal());
  }
  // One health object per target, made with it and shared with callers, so it is never null.
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

 private:
  ProxyError refusal() const {
    if (kind_ == AdapterType::Direct || kind_ == AdapterType::Compatible) {
      return ProxyError::not_supported(
          fmt::format("{}: the direct outbound is not part of this build", builtin_name(kind_)));
    }
    return ProxyError::proxy(fmt::format("{}: connection rejected", builtin_name(kind_)));
  }

  AdapterType kind_;
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

AdapterPtr make_direct(AdapterType kind, std::optional<std::uint64_t> timeout,
                       const proxy_parser::SharedResolver& resolver) {
  // Looks up the Direct builder for COMPATIBLE as well; the two differ only in the kind and the
  // name passed along.
  if (auto builder = koru_proxy::OutboundBuilderRegistry::global().find(AdapterType::Direct)) {
    koru_proxy::DirectOptions options;
    options.kind = kind;
    options.connect_timeout_seconds = timeout;
    options.shared_resolver = resolver;
    koru_proxy::OutboundBuildContext context{std::string(builtin_name(kind)),
                                             koru_common::make_plain_tcp_dialer()};
    auto built = builder(koru_proxy::OutboundSpec{std::move(options)}, context);
    if (built && *built) return *built;
  }
  return std::make_shared<BuiltinTarget>(kind);
}

}  // namespace

bool is_builtin_name(std::string_view name) noexcept { return builtin_names::find_exact(name) != nullptr; }

std::string_view builtin_name(AdapterType kind) noexcept {
  for (const auto& builtin : builtin_names::kBuiltins) {
    if (builtin.kind == kind) return builtin.name;
  }
  // Reached for a kind outside the table, so the result is never empty.
  return "REJECT";
}

void insert_builtins(AdapterRegistry& registry, std::optional<std::uint64_t> connect_timeout_seconds,
                     const proxy_parser::SharedResolver& resolver) {
  for (const auto& builtin : builtin_names::kBuiltins) {
    const AdapterType kind = builtin.kind;
    AdapterPtr outbound = (kind == AdapterType::Direct || kind == AdapterType::Compatible)
                              ? make_direct(kind, connect_timeout_seconds, resolver)
                              : std::make_shared<koru_proxy::RejectOutbound>(kind);
    // Assigning through operator[] replaces an entry already stored under that name.
    registry[std::string(builtin_name(kind))] = std::make_shared<MemberHandle>(std::move(outbound));
  }
}

std::optional<std::string> final_match_target(const RawConfig& config) {
  if (!config.rules) return std::nullopt;
  // Walks backwards so that the last MATCH line in the list wins; lines without a comma are passed
  // over.
  for (auto it = config.rules->rbegin(); it != config.rules->rend(); ++it) {
    std::string_view line = *it;
    auto comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    if (!iequals_ascii(trim_ascii(line.substr(0, comma)), "match")) continue;
    auto rest = line.substr(comma + 1);
    // Cuts at the next comma, so "MATCH, Proxy ,x" gives "Proxy". "MATCH," gives an empty string
    // rather than nullopt, and the search ends there.
    return std::string(trim_ascii(rest.substr(0, rest.find(','))));
  }
  return std::nullopt;
}

bool is_usable_default(std::string_view name, const AdapterRegistry& registry) {
  for (const auto& builtin : builtin_names::kBuiltins) {
    // Letter case is ignored here but not in the registry lookup below, so a proxy named "direct"
    // is registered yet never chosen as default.
    if (iequals_ascii(name, builtin.name)) return false;
  }
  for (auto word : builtin_names::kReservedWords) {
    if (iequals_ascii(name, word)) return false;
  }
  auto it = registry.find(std::string(name));
  if (it == registry.end()) return false;
  auto kind = it->second->adapter_type();
  return kind != AdapterType::Rematch && kind != AdapterType::Dns;
}

std::optional<std::string> global_default_member(const RawConfig& config, const AdapterRegistry& registry) {
  // A final target that is not usable does not end the search; the groups and then the proxies are
  // tried in document order.
  if (auto target = final_match_target(config); target && is_usable_default(*target, registry)) return target;
  if (config.proxy_groups) {
    for (const auto& group : *config.proxy_groups) {
      if (is_usable_default(group.name, registry)) return group.name;
    }
  }
  if (config.proxies) {
    for (const auto& entry : *config.proxies) {
      auto it = entry.find("name");
      // Entries are raw document values here, so one with a missing or non-string name is skipped.
      if (it == entry.end() || !it->second.is_string()) continue;
      const auto& name = it->second.get_ref<const std::string&>();
      if (is_usable_default(name, registry)) return name;
    }
  }
  return std::nullopt;
}

}  // namespace koru_config::builtin_targets
