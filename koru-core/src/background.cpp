#include "background.hpp"

#include <chrono>

#include <koru_tunnel/tunnel.hpp>
#include <koru_tunnel/udp.hpp>

namespace koru_core::background {

std::vector<std::pair<std::string, koru_common::task::TaskPtr>> start(
    const koru_config::RuntimeConfig& config, const std::shared_ptr<koru_tunnel::tunnel::Tunnel>& tunnel,
    asio::any_io_executor executor) {
  (void)config;
  std::vector<std::pair<std::string, koru_common::task::TaskPtr>> out;
  // Idle UDP sessions leave the NAT table after 60 s; the table is swept every 15 s.
  out.emplace_back("udp nat sweeper",
                   koru_common::task::spawn(executor, koru_tunnel::udp::nat_sweeper(
                                                          tunnel->nat_table(), std::chrono::seconds(60),
                                                          std::chrono::seconds(15), tunnel->time_source())));
  return out;
}

}  // namespace koru_core::background
