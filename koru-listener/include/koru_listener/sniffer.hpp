#pragma once
// The sniff policy of a running configuration: which connections have their
// first bytes read for a host name (by destination port, by whether the
// destination already is a name, by the force-domain list), and what a
// sniffed name changes in the connection's Metadata. Shared read-only by
// every connection.
//
//   auto s = Sniffer::from_config(runtime.sniffer);
//   co_await s->sniff_with_timeout(client, metadata);   // TCP, before routing

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/metadata.hpp>
#include <koru_config/sniffer_config.hpp>
#include <koru_trie/trie.hpp>

#include "koru_listener/client_stream.hpp"

namespace koru_common::time {
class TimeSource;
}

namespace koru_listener::sniffer {

inline constexpr std::string_view kTarget = "koru_listener::sniffer";

enum class SniffProtocol : std::uint8_t { Http, Tls };

class Sniffer {
 public:
  // The domain lists become sets with the wildcard forms of the rules
  // ("+.", "*.", "."); a port listed for both HTTP and TLS is sniffed as TLS.
  // The peeks' timeout and pauses run on `time` (nullptr: the steady clock).
  static std::shared_ptr<const Sniffer> from_config(const koru_config::SnifferConfig& config,
                                                    std::shared_ptr<koru_common::time::TimeSource> time = nullptr);

  // The sniffer for this TCP connection, or none.
  std::optional<SniffProtocol> protocol_for(const koru_common::Metadata& m) const;
  // Whether the datagrams of this UDP flow are offered to the QUIC sniffer.
  bool should_sniff_udp(const koru_common::Metadata& m) const;
  // Applies a sniffed name to the metadata as the policy says.
  void accept_sniffed_host(std::string_view name, koru_common::Metadata& m) const;
  // Sniffs bytes already received from the client.
  void sniff_tcp_payload(std::span<const std::uint8_t> data, koru_common::Metadata& m) const;
  // Peeks at the client's first bytes for at most the timeout; never fails
  // and never consumes a byte.
  asio::awaitable<void> sniff_with_timeout(ClientStream& client, koru_common::Metadata& m) const;

  bool enabled() const noexcept { return enable_; }
  std::chrono::nanoseconds timeout() const noexcept { return timeout_; }

 private:
  bool enable_ = false;
  bool parse_pure_ip_ = true;
  bool override_destination_ = false;
  koru_trie::DomainTrie<> skip_domain_;
  koru_trie::DomainTrie<> force_domain_;
  std::unordered_map<std::uint16_t, SniffProtocol> tcp_ports_;
  std::vector<std::uint16_t> quic_ports_;
  std::chrono::nanoseconds timeout_{std::chrono::milliseconds(100)};
  std::shared_ptr<koru_common::time::TimeSource> time_;
};

}  // namespace koru_listener::sniffer
