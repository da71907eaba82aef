#include <koru_proxy/mux_options.hpp>

#include <fmt/format.h>

namespace koru_proxy {

std::string_view to_string(MuxProtocol v) noexcept {
  switch (v) {
    case MuxProtocol::Smux:
      return "smux";
    case MuxProtocol::Yamux:
      return "yamux";
    case MuxProtocol::H2mux:
      return "h2mux";
    case MuxProtocol::Muxcool:
      return "muxcool";
  }
  return "?";
}

std::string dump(const MuxOptions& v) {
  return fmt::format("{} {}/{}/{} padding={} only-tcp={} brutal={}", to_string(v.protocol), v.max_connections,
                     v.min_streams, v.max_streams, v.padding, v.only_tcp,
                     v.brutal ? fmt::format("{}/{}", v.brutal->up, v.brutal->down) : std::string("-"));
}

}  // namespace koru_proxy
