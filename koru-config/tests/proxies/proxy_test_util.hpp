#pragma once
// Helpers of the proxy parser tests: entries from JSON text, outcome texts of
// the readers, a chained test dialer, and a fake outbound builder (building
// the shared fake outbound).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <koru_common/adapter.hpp>
#include <koru_common/log.hpp>
#include <koru_common/socket_protect.hpp>
#include <koru_proxy/outbound_builders.hpp>
#include "proxies/proxy_parser.hpp"

#include "support/fake_outbound.hpp"
#include <koru_config/config_error.hpp>

namespace proxy_test {

using koru_config::proxy_parser::RawEntry;

inline RawEntry entry(std::string_view json) { return nlohmann::json::parse(json); }

// The JSON text of an entry: the members of `head`, then those of `rest`.
inline std::string with(std::string_view head, std::string_view rest) {
  return fmt::format("{{{}{}{}}}", head, rest.empty() ? "" : ",", rest);
}

// "<dump of the record>" or "error: <text>".
template <class T>
std::string outcome(const koru_common::Result<T, koru_config::ConfigError>& r) {
  if (!r) return "error: " + r.error().message;
  return koru_proxy::dump(koru_proxy::OutboundSpec(*r));
}

class TestDialer final : public koru_common::TcpDialer {
 public:
  explicit TestDialer(bool chained) : chained_(chained) {}
  bool is_chained() const noexcept override { return chained_; }

 private:
  bool chained_;
};

inline koru_common::TcpDialerPtr plain() { return std::make_shared<TestDialer>(false); }
inline koru_common::TcpDialerPtr chained() { return std::make_shared<TestDialer>(true); }

using koru_config::test_support::FakeOutbound;

// Registers a builder for every outbound kind while it lives; remembers what
// each build was given. `fail_with` makes the builds fail at that stage.
class FakeBuilders {
 public:
  FakeBuilders() {
    for (std::size_t i = 0; i < koru_common::kAdapterTypeCount; ++i) {
      const auto kind = static_cast<koru_common::AdapterType>(i);
      koru_proxy::OutboundBuilderRegistry::global().set(
          kind,
          [this, kind](const koru_proxy::OutboundSpec& spec, const koru_proxy::OutboundBuildContext& ctx)
              -> koru_common::Result<koru_common::AdapterPtr, koru_proxy::OutboundBuildError> {
            std::lock_guard lock(mu_);
            specs.push_back(spec);
            contexts.push_back(ctx);
            if (fail_with) return koru_common::fail(*fail_with);
            // A direct record names its own kind (COMPATIBLE is a direct outbound too).
            const auto* direct = std::get_if<koru_proxy::DirectOptions>(&spec);
            return std::make_shared<FakeOutbound>(ctx.name, direct ? direct->kind : kind);
          });
    }
  }
  ~FakeBuilders() {
    for (std::size_t i = 0; i < koru_common::kAdapterTypeCount; ++i) {
      koru_proxy::OutboundBuilderRegistry::global().remove(static_cast<koru_common::AdapterType>(i));
    }
    koru_proxy::register_builtin_outbounds(koru_proxy::OutboundBuilderRegistry::global());
  }
  FakeBuilders(const FakeBuilders&) = delete;
  FakeBuilders& operator=(const FakeBuilders&) = delete;

  std::vector<koru_proxy::OutboundSpec> specs;
  std::vector<koru_proxy::OutboundBuildContext> contexts;
  std::optional<koru_proxy::OutboundBuildError> fail_with;

 private:
  std::mutex mu_;
};

// Messages of WARN records of the parser's target.
inline std::vector<std::string> warnings(const koru_common::log::Capture& capture,
                                         std::string_view target = koru_config::proxy_parser::kTarget) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.level == koru_common::log::Level::Warn && r.target == target) out.push_back(r.message);
  }
  return out;
}

}  // namespace proxy_test
