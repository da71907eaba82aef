#pragma once
// Metadata: the record of one connection. An inbound fills it from the
// client's handshake and hands it to the tunnel; every later stage reads it
// (pre-handling, sniffing, rule matching, the owning-process lookup, the
// outbound dial), and the connection table keeps a trimmed copy of it.
//
// Copies are cheap: short texts are inline, long texts and the shared fields
// (listener route, rematch name, process cache) are reference-counted and
// shared by every copy.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/basic_endpoint.hpp>
#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "koru_common/compact_text.hpp"
#include "koru_common/enums.hpp"

namespace koru_common {

using IpAddr = asio::ip::address;

// How the destination name of a connection was obtained.
enum class DnsMode : std::uint8_t { Normal = 0, Mapping = 1, FakeIp = 2 };
std::string_view to_string(DnsMode mode) noexcept;  // "normal", "mapping", "fake-ip"

// An IP socket address, independent of the transport.
struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;

  // "1.2.3.4:80", "[::1]:53".
  std::string to_string() const;
  // For asio: asio::ip::tcp::endpoint ep = addr.endpoint<asio::ip::tcp>();
  template <class Protocol>
  asio::ip::basic_endpoint<Protocol> endpoint() const {
    return asio::ip::basic_endpoint<Protocol>(ip, port);
  }
  template <class Protocol>
  static SocketAddr from(const asio::ip::basic_endpoint<Protocol>& ep) {
    return SocketAddr{ep.address(), ep.port()};
  }
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// A destination: an IP socket address or a name with a port.
class Address {
 public:
  struct Domain {
    CompactText name;
    std::uint16_t port = 0;
    friend bool operator==(const Domain&, const Domain&) = default;
  };

  Address(SocketAddr addr) : value_(addr) {}  // NOLINT(google-explicit-constructor)
  static Address socket(IpAddr ip, std::uint16_t port) { return Address(SocketAddr{ip, port}); }
  static Address domain(CompactText name, std::uint16_t port) {
    return Address(Domain{std::move(name), port});
  }

  bool is_socket() const noexcept { return std::holds_alternative<SocketAddr>(value_); }
  bool is_domain() const noexcept { return std::holds_alternative<Domain>(value_); }
  // nullptr when the address is of the other form.
  const SocketAddr* socket_addr() const noexcept { return std::get_if<SocketAddr>(&value_); }
  const Domain* domain() const noexcept { return std::get_if<Domain>(&value_); }
  std::uint16_t port() const noexcept;

  // The socket address in standard form, or name ":" port.
  std::string to_string() const;
  friend bool operator==(const Address&, const Address&) = default;

 private:
  explicit Address(Domain d) : value_(std::move(d)) {}
  std::variant<SocketAddr, Domain> value_;
};

class Metadata;

// A borrowed view of a destination for messages.
struct Destination {
  std::string_view host;
  std::uint16_t port = 0;
  std::optional<IpAddr> ip;

  // The destination of a connection: its host, destination port and IP.
  static Destination of(const Metadata& m) noexcept;
  // host ":" port when the host is set; else the socket address of ip and
  // port; else ":" port.
  std::string to_string() const;
};

// The owner of a connection's local socket: its program and the user id the
// socket belongs to. Either may be unknown (the socket tables name the user
// even when the program is not ours to read).
struct ProcessInfo {
  CompactText name;
  CompactText path;
  std::optional<std::uint32_t> uid;
  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

namespace sync {
class AsyncLock;
}

// The once-only result of the owning-process lookup, shared by every copy of
// a Metadata: not looked up yet, looked up and none found, or the process.
// Safe for concurrent readers and racing settlers (the first one wins). Its
// lookup lock lets one routing of a connection look up while the others of
// the same connection wait for its result.
class ProcessCache {
 public:
  ProcessCache() = default;
  ProcessCache(const ProcessCache&) = delete;
  ProcessCache& operator=(const ProcessCache&) = delete;
  ~ProcessCache();

  // nullptr while not looked up; otherwise the settled value (nullopt: no
  // owner was found).
  const std::optional<ProcessInfo>* get() const noexcept { return settled_.load(std::memory_order_acquire); }
  // Stores the result when the cell is still unsettled; returns whether it
  // did (a value offered to a settled cell is dropped).
  bool settle(std::optional<ProcessInfo> value);
  // The lock a lookup holds until it settled the cell; made on first use.
  std::shared_ptr<sync::AsyncLock> lookup_lock();

 private:
  // Every connection's metadata makes a cell, and most are never looked
  // up: three words until then, the value and the lock made when needed.
  std::atomic<const std::optional<ProcessInfo>*> settled_{nullptr};
  std::atomic<std::shared_ptr<sync::AsyncLock>> lookup_lock_;
};

// The route override a listener attaches to its connections: the outbound it
// forces (published as "specialProxy") and a second name configured with it.
struct ListenerRoute {
  std::optional<CompactText> first;
  std::optional<CompactText> second;
};

class Metadata {
 public:
  NetworkType network = NetworkType::Tcp;
  InboundType inbound_type = InboundType::HTTP;
  std::optional<IpAddr> source_ip;
  std::optional<IpAddr> destination_ip;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  CompactText host;
  DnsMode dns_mode = DnsMode::Normal;
  CompactText process;
  CompactText process_path;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint8_t> dscp;
  std::vector<CompactText> source_geoip;
  std::vector<CompactText> destination_geoip;
  CompactText sniff_host;
  CompactText inbound_name;
  std::uint16_t inbound_port = 0;
  std::optional<CompactText> inbound_user;
  // Shared by every copy (a fresh cell per default-constructed Metadata).
  std::shared_ptr<ProcessCache> process_cache = std::make_shared<ProcessCache>();
  // When set, the tunnel never looks up the owning process of this connection.
  bool skip_process_lookup = false;

  // The name domain rules match: the sniffed host when set, else the host,
  // with every trailing "." removed.
  std::string_view effective_host() const noexcept;

  // The destination as an address: the host when set (an IP literal, also in
  // brackets, gives a socket address), else destination_ip; none when neither.
  std::optional<Address> remote_address() const;

  // The override when given; else destination_ip with destination_port; else
  // 0.0.0.0 with destination_port.
  SocketAddr destination_socket_addr(std::optional<SocketAddr> override_addr = std::nullopt) const;

  // The listener route (nullptr when absent). Shared copy-on-write.
  const ListenerRoute* listener_route() const noexcept { return listener_route_.get(); }
  // Merges two optional names into the listener route: present names replace
  // the stored ones, absent names keep them. Copies made before see the old pair.
  void set_listener_route(std::optional<CompactText> first, std::optional<CompactText> second);
  // The second name of the listener route, or the empty text.
  std::string_view listener_route_second() const noexcept;

  // The rematch name, or the empty text; an empty text clears it.
  std::string_view rematch_name() const noexcept {
    return rematch_name_ ? rematch_name_->view() : std::string_view();
  }
  void set_rematch_name(std::string_view name);
  bool has_rematch_name() const noexcept { return rematch_name_ != nullptr; }

  // The copy the connection table keeps: the addressing, process and rematch
  // fields (process cache and rematch name shared); GeoIP lists, sniffed
  // host, inbound name, port and user and the listener route reset.
  Metadata tracking_copy() const;

  // One line describing the flow, e.g. "127.0.0.1:5000: --> example.com:443 (tcp)".
  std::string to_string() const;

  // The object of the connection list; keys in declaration order.
  nlohmann::ordered_json to_json() const;

 private:
  std::shared_ptr<const ListenerRoute> listener_route_;
  std::shared_ptr<const CompactText> rematch_name_;
};

void to_json(nlohmann::ordered_json& j, const Metadata& m);

}  // namespace koru_common

namespace koru_common::detail {
// fmt support for the types that display through their to_string().
template <class T>
struct ToStringFormatter : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const T& value, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(value.to_string(), ctx);
  }
};
}  // namespace koru_common::detail

template <>
struct fmt::formatter<koru_common::Metadata> : koru_common::detail::ToStringFormatter<koru_common::Metadata> {
};
template <>
struct fmt::formatter<koru_common::Address> : koru_common::detail::ToStringFormatter<koru_common::Address> {};
template <>
struct fmt::formatter<koru_common::SocketAddr>
    : koru_common::detail::ToStringFormatter<koru_common::SocketAddr> {};
template <>
struct fmt::formatter<koru_common::Destination>
    : koru_common::detail::ToStringFormatter<koru_common::Destination> {};

template <>
struct fmt::formatter<koru_common::DnsMode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(koru_common::DnsMode m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(koru_common::to_string(m), ctx);
  }
};
