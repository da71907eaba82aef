#pragma once
// A shared place for a resolver that is filled after the holders exist: the
// configuration build hands one slot to every `dns` outbound and installs the
// configured resolver into it once the DNS section is built.

#include <atomic>
#include <memory>

#include "koru_common/host_resolver.hpp"

namespace koru_common {

class ResolverSlot {
 public:
  // The resolver in the slot, or nullptr while it is empty.
  std::shared_ptr<HostResolver> get() const { return resolver_.load(std::memory_order_acquire); }
  // Replaces the resolver (nullptr empties the slot).
  void set(std::shared_ptr<HostResolver> resolver) {
    resolver_.store(std::move(resolver), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<HostResolver>> resolver_;
};

using ResolverSlotPtr = std::shared_ptr<ResolverSlot>;

}  // namespace koru_common
