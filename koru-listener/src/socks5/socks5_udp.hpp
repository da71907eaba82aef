#pragma once
// The SOCKS5 UDP association: one relay socket per UDP ASSOCIATE, datagrams
// from the client grouped into one session per destination, each session a
// task of its own that routes and dials through the tunnel and writes the
// replies back with a SOCKS5 header. The association lives as long as the
// client's TCP control connection.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_tunnel/udp.hpp>

#include "koru_listener/client_stream.hpp"
#include "koru_listener/inbound.hpp"
#include "socks5/udp_header.hpp"

namespace koru_listener::socks5_udp {

inline constexpr std::string_view kTarget = "koru_listener::socks5_udp";
inline constexpr std::size_t kQueueEntries = 64;

// The activity stamp that sessions write and the sweep reads: milliseconds
// on `time`'s steady clock.
std::uint64_t activity_ms(const koru_common::time::TimeSource& time);

// What a session task is started with.
struct SessionStart {
  koru_common::Metadata metadata;
  std::shared_ptr<koru_tunnel::udp::DatagramQueue> queue;  // the taking side is the task's
  std::shared_ptr<asio::ip::udp::socket> relay;
  koru_common::SocketAddr client;  // where replies go
  std::shared_ptr<std::atomic<std::uint64_t>> last_active;
  std::shared_ptr<std::atomic<bool>> closed;  // set when the task ends
  std::shared_ptr<koru_common::time::TimeSource> clock;
};

// A session task; the association sets `closed` after it returns.
using SessionRunner = std::function<asio::awaitable<void>(SessionStart)>;

// A session key: an IP socket address, or a name with a port.
struct UdpRelayKey {
  std::variant<koru_common::SocketAddr, std::pair<koru_common::CompactText, std::uint16_t>> value;
  friend bool operator==(const UdpRelayKey&, const UdpRelayKey&) = default;
  std::string to_string() const;
};
struct UdpRelayKeyHash {
  std::size_t operator()(const UdpRelayKey& k) const noexcept;
};

// The key a datagram is looked up under: names lower-cased, IP literals and
// IPv4-mapped addresses as their address.
UdpRelayKey lookup_key(const UdpRequest& request);
// The key a session is stored under: its host with the port, else its
// address as sent.
UdpRelayKey session_key(const koru_common::Metadata& m);

// The sessions of one association. Used by the association's task only.
class UdpAssociation {
 public:
  UdpAssociation(koru_common::Metadata tmpl, std::shared_ptr<asio::ip::udp::socket> relay,
                 std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel, UdpAssociateSettings settings,
                 SessionRunner runner, std::shared_ptr<koru_common::time::TimeSource> clock,
                 asio::any_io_executor tasks);
  ~UdpAssociation();
  UdpAssociation(const UdpAssociation&) = delete;
  UdpAssociation& operator=(const UdpAssociation&) = delete;

  // Parses the datagram and queues its payload to its session, opening one
  // when needed. Drops (full queue, session limit, unmapped fake IP) are
  // logged here and count as success; the error is a header refusal.
  koru_common::Result<void, std::string> handle_datagram(koru_common::SocketAddr source,
                                                         std::span<const std::uint8_t> datagram);
  // Removes closed sessions and those idle for the idle limit or longer.
  void sweep();
  // Removes every session.
  void clear();
  std::size_t session_count() const noexcept { return sessions_.size(); }

 private:
  struct Session {
    std::shared_ptr<koru_tunnel::udp::DatagramQueue> queue;
    std::shared_ptr<std::atomic<std::uint64_t>> last_active;
    std::shared_ptr<std::atomic<bool>> closed;
  };
  enum class Delivery : std::uint8_t { Taken, Dropped, NoSession };

  Delivery deliver(const UdpRelayKey& key, std::span<const std::uint8_t> payload);
  void remove(std::unordered_map<UdpRelayKey, Session, UdpRelayKeyHash>::iterator it);
  void count_drop(std::uint64_t& counter, std::string_view text);

  koru_common::Metadata template_;
  std::shared_ptr<asio::ip::udp::socket> relay_;
  std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel_;
  UdpAssociateSettings settings_;
  SessionRunner runner_;
  std::shared_ptr<koru_common::time::TimeSource> clock_;
  asio::any_io_executor tasks_;
  std::unordered_map<UdpRelayKey, Session, UdpRelayKeyHash> sessions_;
  std::uint64_t queue_drops_ = 0;
  std::uint64_t limit_drops_ = 0;
};

// Binds the relay socket on the control connection's local address, replies
// to the client and relays until the control connection ends. Errors: the
// relay socket cannot be bound or read back, or the reply cannot be written.
asio::awaitable<koru_common::IoResult<void>> run_association(
    ClientStream& control, koru_common::SocketAddr peer, koru_common::Address requested,
    koru_common::Metadata tmpl, const InboundContext& context, SessionRunner runner = {},
    std::shared_ptr<koru_common::time::TimeSource> clock = {});

// The session task: the tunnel's UDP session (route, dial, send the queued
// payloads) with the reply writer below as its reply reader.
asio::awaitable<void> run_session(SessionStart start, std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel);

// Carries the replies of one packet connection back to the client, each
// with a header naming its source; ends on the first receive or send error.
asio::awaitable<koru_common::Result<void, std::string>> reply_writer(koru_common::PacketConn& conn,
                                                                     const SessionStart& session);

}  // namespace koru_listener::socks5_udp
