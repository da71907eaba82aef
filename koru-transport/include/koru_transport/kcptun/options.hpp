#pragma once
// KcptunOptions: a kcptun node's settings with their defaults and the mode
// presets applied, as the plugin's option reader leaves them. The KCP
// session reads the transport half; the multiplexer and the session pool
// read the rest.

#include <cstdint>
#include <string>
#include <string_view>

namespace koru_transport::kcptun {

// The key both ends use when none is configured (spelled as kcptun spells it).
inline constexpr std::string_view kDefaultKey = "it's a secrect";

struct KcptunOptions {
  std::string key = std::string(kDefaultKey);
  std::string crypt = "aes";
  std::string mode = "fast";
  std::size_t datashard = 10;
  std::size_t parityshard = 3;
  std::uint32_t mtu = 1350;
  std::uint32_t sndwnd = 128;
  std::uint32_t rcvwnd = 512;
  std::uint32_t dscp = 0;
  std::int32_t nodelay = 0;
  std::int32_t interval = 30;
  std::int32_t resend = 2;
  std::int32_t nc = 1;
  std::uint32_t sockbuf = 4194304;
  bool acknodelay = false;
  std::uint64_t ratelimit = 0;
  // The plugin's and the multiplexer's settings.
  std::uint16_t conn = 1;
  std::uint32_t autoexpire = 0;
  std::uint32_t scavengettl = 600;
  std::uint32_t smuxver = 1;
  std::uint32_t smuxbuf = 4194304;
  std::uint32_t framesize = 8192;
  std::uint32_t streambuf = 2097152;
  std::uint32_t keepalive = 10;
  bool nocomp = false;
};

}  // namespace koru_transport::kcptun
