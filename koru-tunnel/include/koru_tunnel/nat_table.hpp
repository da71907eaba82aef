#pragma once
// The tunnel's UDP NAT table: packet connections of live UDP sessions by
// session key, each with its last activity in milliseconds of the relay
// clock. A sweeper removes the entries idle for 60 seconds or more.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <koru_common/stream.hpp>

namespace koru_tunnel::udp {

struct NatEntry {
  koru_common::PacketConnPtr conn;
  std::string name;
  std::atomic<std::uint64_t> last_activity_ms{0};
};

class NatTable {
 public:
  static constexpr std::size_t kShards = 16;

  void insert(std::string key, std::shared_ptr<NatEntry> entry);
  std::shared_ptr<NatEntry> get(std::string_view key) const;
  void remove(std::string_view key);
  std::size_t size() const;
  // Removes, shard by shard, the entries with now - last activity >= idle.
  std::size_t remove_idle(std::uint64_t now_ms, std::uint64_t idle_ms);

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<NatEntry>> entries;
  };
  Shard& shard_of(std::string_view key) const noexcept;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace koru_tunnel::udp
