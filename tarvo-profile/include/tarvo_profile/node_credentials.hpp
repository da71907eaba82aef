#pragma once
// A node's credentials as the profile store keeps them (the engine's
// `ProxyCredentials`): an object tagged by "type" ("none", "vless", "vmess",
// "trojan", "shadowsocks", "hysteria2", "socks5", "http", "anytls", "snell")
// holding that kind's fields, or the array form [tag, fields...].
//
//   json_record::read_text<std::optional<tarvo_engine::ProxyCredentials>>(text);  // null: absent

#include <tarvo_engine/node.hpp>
#include <tarvo_profile/json_record.hpp>

namespace tarvo_profile::json_record {

template <>
struct Codec<tarvo_engine::ProxyCredentials> {
  static Read<tarvo_engine::ProxyCredentials> read(Value v);
  static void write(Writer& w, const tarvo_engine::ProxyCredentials& credentials);
};

}  // namespace tarvo_profile::json_record
