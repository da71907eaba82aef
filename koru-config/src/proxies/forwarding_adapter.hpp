#pragma once
// The base of the outbounds that stand in front of another one: the parser's
// dial-options wrapper and member handle, and the provider's relay wrapper.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <koru_common/adapter.hpp>

namespace koru_config {

// An outbound around another one: every operation but the three dials is
// forwarded to the inner outbound unchanged.
class ForwardingAdapter : public koru_common::OutboundAdapter {
 public:
  const koru_common::AdapterPtr& inner() const noexcept { return inner_; }

  std::string_view name() const noexcept override { return inner_->name(); }
  koru_common::AdapterType adapter_type() const noexcept override { return inner_->adapter_type(); }
  std::string detail_text() const override { return inner_->detail_text(); }
  bool support_udp() const override { return inner_->support_udp(); }
  koru_common::AdapterPtr current_member(const koru_common::Metadata& metadata) const override {
    return inner_->current_member(metadata);
  }
  koru_common::AdapterPtr inner_for(const koru_common::Metadata& metadata) const override {
    return inner_->inner_for(metadata);
  }
  std::optional<std::string> dial_chain() const override { return inner_->dial_chain(); }
  bool udp_fail_closed(bool requested) const override { return inner_->udp_fail_closed(requested); }
  void reset() override { inner_->reset(); }
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return inner_->health_state(); }
  std::optional<std::string> tls_server_name() const override { return inner_->tls_server_name(); }
  std::optional<koru_common::RematchTarget> rematch_target() const override {
    return inner_->rematch_target();
  }

 protected:
  explicit ForwardingAdapter(koru_common::AdapterPtr inner) : inner_(std::move(inner)) {}

  koru_common::AdapterPtr inner_;
};

}  // namespace koru_config
