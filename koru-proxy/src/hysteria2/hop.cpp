#include "hysteria2/hop.hpp"

#include <algorithm>
#include <string>

#include <openssl/rand.h>

namespace koru_proxy::hysteria2 {

namespace {

constexpr std::size_t kMaxHopPorts = 65535;

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

template <class T>
T random_value() {
  T v{};
  RAND_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
         });
}

}  // namespace

void HopState::hop(TimePoint now) {
  if (any_port) {
    const auto r = random_value<std::uint16_t>();
    current_port = r == 65535 ? 1 : static_cast<std::uint16_t>(r + 1);
  } else if (!ports.empty()) {
    current_port = ports[random_value<std::uint64_t>() % ports.size()];
  }
  std::chrono::seconds interval = min_interval;
  if (max_interval > min_interval) {
    const auto span = static_cast<std::uint64_t>((max_interval - min_interval).count()) + 1;
    interval += std::chrono::seconds(static_cast<std::int64_t>(random_value<std::uint64_t>() % span));
  }
  next_hop = koru_common::time::deadline_after(now, interval);
}

asio::ip::udp::endpoint HopState::destination(TimePoint now) {
  if (now >= next_hop) hop(now);
  return {server.address(), current_port};
}

asio::ip::udp::endpoint HopState::map_source(const asio::ip::udp::endpoint& source) const {
  const asio::ip::address a = source.address();
  const asio::ip::address s = server.address();
  const bool same_ip = a.is_v4() && s.is_v4()   ? a.to_v4() == s.to_v4()
                       : a.is_v6() && s.is_v6() ? a.to_v6().to_bytes() == s.to_v6().to_bytes()
                                                : false;
  if (!same_ip) return source;
  const std::uint16_t port = source.port();
  const bool in_set = any_port ? port != 0 : std::binary_search(ports.begin(), ports.end(), port);
  return in_set ? server : source;
}

koru_common::Result<std::uint16_t, Hysteria2Error> parse_hop_port(std::string_view given) {
  std::string_view t = trim(given);
  const auto invalid = [&](std::string_view reason) {
    return koru_common::fail(
        Hysteria2Error::config("invalid hop port '" + std::string(given) + "': " + std::string(reason)));
  };
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return invalid(given.empty() || trim(given).empty() ? "empty input" : "invalid digit");
  std::uint32_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return invalid("invalid digit");
  }
  for (char c : t) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return invalid("number too large");
  }
  if (value == 0) return koru_common::fail(Hysteria2Error::config("hop port must be non-zero"));
  return static_cast<std::uint16_t>(value);
}

koru_common::Result<std::optional<HopState>, Hysteria2Error> parse_hop_ports(const asio::ip::udp::endpoint& server,
                                                                            std::string_view text,
                                                                            std::uint64_t min_seconds,
                                                                            std::uint64_t max_seconds,
                                                                            HopState::TimePoint now) {
  const std::string_view whole = trim(text);
  if (whole.empty()) return std::optional<HopState>();
  HopState state;
  state.server = server;
  if (whole == "*" || equals_ignoring_case(whole, "all")) {
    state.any_port = true;
  } else {
    const auto beyond = [&] {
      return koru_common::fail(Hysteria2Error::config("hop ports '" + std::string(whole) + "' expand beyond " +
                                                      std::to_string(kMaxHopPorts) + " entries"));
    };
    std::string_view rest = whole;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view piece = trim(rest.substr(0, comma));
      if (piece.empty())
        return koru_common::fail(Hysteria2Error::config("invalid hop ports '" + std::string(whole) + "'"));
      if (const auto dash = piece.find('-'); dash != std::string_view::npos) {
        auto low = parse_hop_port(piece.substr(0, dash));
        if (!low) return koru_common::fail(low.error());
        auto high = parse_hop_port(piece.substr(dash + 1));
        if (!high) return koru_common::fail(high.error());
        if (*high < *low)
          return koru_common::fail(Hysteria2Error::config("invalid hop port range '" + std::string(piece) + "'"));
        if (state.ports.size() + (*high - *low + 1u) > kMaxHopPorts) return beyond();
        for (std::uint32_t p = *low; p <= *high; ++p) state.ports.push_back(static_cast<std::uint16_t>(p));
      } else {
        if (state.ports.size() >= kMaxHopPorts) return beyond();
        auto port = parse_hop_port(piece);
        if (!port) return koru_common::fail(port.error());
        state.ports.push_back(*port);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    std::sort(state.ports.begin(), state.ports.end());
    state.ports.erase(std::unique(state.ports.begin(), state.ports.end()), state.ports.end());
  }
  std::uint64_t min = min_seconds == 0 ? 30 : std::max<std::uint64_t>(min_seconds, 5);
  min = std::min(min, kMaxHopInterval);
  const std::uint64_t max = std::min(std::max(max_seconds, min), kMaxHopInterval);
  state.min_interval = std::chrono::seconds(min);
  state.max_interval = std::chrono::seconds(max);
  state.current_port = 0;
  state.hop(now);
  return std::optional<HopState>(std::move(state));
}

}  // namespace koru_proxy::hysteria2
