// Reader of the "ntp" block.

#include "document/blocks/ntp_block.hpp"

#include "document/blocks/block_fields.hpp"

namespace koru_config {

namespace {

using M = yaml_tree::YamlMapAccess;
using N = RawNtp;

constexpr auto kNtpFields = detail::fields<detail::UnknownKeys::SetAside>(std::array{
    detail::field<&N::enable, &M::next_value_opt_bool>("enable"),
    detail::field<&N::server, &M::next_value_opt_string>("server"),
    detail::field<&N::port, &M::next_value_opt_u16>("port"),
    detail::field<&N::interval, &M::next_value_opt_u64>("interval"),
    detail::field<&N::dialer_proxy, &M::next_value_opt_string>("dialer-proxy"),
    detail::field<&N::write_to_system, &M::next_value_opt_bool>("write-to-system"),
});

}  // namespace

koru_common::Result<RawNtp, yaml_tree::TreeError> de_ntp_block(yaml_tree::YamlMapAccess& map) {
  return detail::read_block(map, kNtpFields);
}

}  // namespace koru_config
