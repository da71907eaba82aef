#pragma once
// The multiplexing settings of an outbound ("smux" block): which multiplexer
// carries the streams, how many connections and streams it keeps, padding and
// the optional Brutal congestion rates. Checked values only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace koru_proxy {

enum class MuxProtocol : std::uint8_t { Smux, Yamux, H2mux, Muxcool };

struct BrutalRates {
  std::uint64_t up = 0;    // bytes per second
  std::uint64_t down = 0;  // bytes per second
};

struct MuxOptions {
  MuxProtocol protocol = MuxProtocol::H2mux;
  std::uint64_t max_connections = 4;
  std::uint64_t min_streams = 4;
  std::uint64_t max_streams = 4;
  bool padding = false;
  bool only_tcp = false;
  std::optional<BrutalRates> brutal;
};

std::string_view to_string(MuxProtocol v) noexcept;  // "smux", "yamux", "h2mux", "muxcool"

std::string dump(const MuxOptions& v);

}  // namespace koru_proxy
