#pragma once
// The resolver's answer cache: per name and address family the addresses,
// NODATA or NXDOMAIN an upstream gave, until their TTL runs out, and per
// address the name that led to it. Two tables of 16 shards, each an LRU map
// under its own short lock; the shard of a key is the low four bits of its
// 32-bit FNV-1a hash (names with ASCII letters lowered). Nothing sweeps in the
// background: an expired entry goes when a lookup finds it or newer ones push
// it out. Any thread may call any operation. Log target: koru_dns::cache.
//
//   DnsCache cache(4096);
//   cache.lookup_merge("example.com", QueryFamilies::ipv4(), AnswerKind::Addresses, {ip}, 300s, "udp://...");
//   cache.lookup("Example.COM")->v4;   // Addresses {ip}, about 300 s left

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>

#include <koru_common/time/clock.hpp>
#include <koru_dns/lookup_result.hpp>

namespace koru_dns::cache {

using Clock = std::chrono::steady_clock;

enum class AnswerKind : std::uint8_t { Addresses = 0, NoData = 1, NxDomain = 2 };

// One family's live view. A live Addresses part that holds no address of its
// own family reads as NoData, so a caller never indexes an empty list.
struct CachedFamily {
  enum class Kind : std::uint8_t { Absent, Addresses, NoData, NxDomain };
  Kind kind = Kind::Absent;
  std::vector<asio::ip::address> addresses;  // Addresses only, never empty then
  Clock::duration remaining{};               // time left of the family's part
  friend bool operator==(const CachedFamily&, const CachedFamily&) = default;
};

struct CachedLookup {
  CachedFamily v4;
  CachedFamily v6;
  std::vector<asio::ip::address> addresses;  // v4's, then v6's
  Clock::duration ttl{};                     // smallest remaining of the Addresses views; zero without one
};

class DnsCache {
 public:
  static constexpr std::size_t kShards = 16;

  // Per-shard limits: max(c / 16, 8) names and max(4c / 16, 16) addresses, c
  // raised to 16 below 17. `time` defaults to the steady clock.
  explicit DnsCache(std::size_t capacity, std::shared_ptr<koru_common::time::TimeSource> time = nullptr);

  // The live parts of the name's entry; none when neither family is live (an
  // entry found with both parts dead is removed).
  std::optional<CachedLookup> lookup(std::string_view name) const;

  // One family's live part as `lookup(name)` shows it, without copying the
  // entry: its kind, the first address (Addresses only) and the time left.
  // Allocates nothing for names of up to 255 bytes.
  struct FamilyProbe {
    CachedFamily::Kind kind = CachedFamily::Kind::Absent;
    asio::ip::address first;
    Clock::duration remaining{};
  };
  FamilyProbe probe(std::string_view name, bool v6) const;

  // Stores one family's answer (IPv4 or IPv6 only; anything else warns and
  // stores nothing). A NoData answer does not replace a live part that holds
  // addresses or NxDomain; the other family's live part is kept. Every
  // address maps back to the name for max(ttl, 600 s).
  void lookup_merge(std::string_view name, resolver::QueryFamilies family, AnswerKind kind,
                    std::vector<asio::ip::address> addresses, resolver::Ttl ttl, std::string_view source);

  // The name an earlier answer gave the address for, while it lives.
  std::optional<std::string> lookup_address(const asio::ip::address& ip) const;

  std::size_t forward_limit() const noexcept { return forward_limit_; }
  std::size_t reverse_limit() const noexcept { return reverse_limit_; }

  // The shard of a (lowered) name or of an address's octets.
  static std::size_t shard_of(std::string_view key_bytes) noexcept;

 private:
  struct Entry {
    Clock::time_point v4_expires{};
    Clock::time_point v6_expires{};
    std::vector<asio::ip::address> addresses;
    std::shared_ptr<const std::string> source;
    std::uint8_t present = 0;
    std::uint8_t kinds = 0;
  };
  struct Reverse {
    std::shared_ptr<const std::string> name;
    Clock::time_point expires{};
  };
  // Names are looked up by view as well as by string.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
  struct Lru {
    std::list<std::pair<K, V>> order;  // most recent first
    std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator, Hash, Eq> index;
    template <class Key>
    V* find(const Key& key);
    void put(K key, V value, std::size_t limit);
    template <class Key>
    void erase(const Key& key);
  };
  struct ForwardShard {
    mutable std::mutex mu;
    mutable Lru<std::string, Entry, NameHash, std::equal_to<>> map;
  };
  struct ReverseShard {
    mutable std::mutex mu;
    mutable Lru<asio::ip::address, Reverse> map;
  };

  Clock::time_point now() const { return time_->now(); }

  std::shared_ptr<koru_common::time::TimeSource> time_;
  std::size_t forward_limit_;
  std::size_t reverse_limit_;
  std::array<ForwardShard, kShards> forward_;
  std::array<ReverseShard, kShards> reverse_;
};

}  // namespace koru_dns::cache
