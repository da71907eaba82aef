#pragma once
// The Xray configuration of one node: its outbound, the routing rules of a
// mode, the pinned certificate digest, and the whole document.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>

#include <tarvo_node/node.hpp>

namespace tarvo_engine::xray_cfg {

// The node's outbound: "tag" (the node's outbound tag), "protocol",
// "settings" and, for transports and TLS, "streamSettings".
koru_common::Result<nlohmann::json, std::string> build_outbound(const tarvo_node::Node& node);
// "routing"."rules" for "rule", "global" or "direct".
nlohmann::json routing_rules(std::string_view mode, std::string_view outbound_tag);
// Sets "streamSettings"."tlsSettings"."pinnedPeerCertSha256" where both exist.
void pin_peer_cert(nlohmann::json& outbound, std::string_view digest);
// The four-key document: "log", "inbounds" (the "tarvo-in" mixed inbound on
// 127.0.0.1:port), "outbounds" (the node's, then "direct") and "routing".
nlohmann::json build_document(nlohmann::json outbound, std::string_view mode, std::uint16_t port);

}  // namespace tarvo_engine::xray_cfg
