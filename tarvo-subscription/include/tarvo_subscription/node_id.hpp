#pragma once
// Node ids and fingerprints, "fingerprint v1": SipHash-1-3 under zero keys
// over a fixed byte framing. Stored profiles and de-duplication rely on these
// values never changing; a new framing is a new version beside this one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tarvo_node/node.hpp>

namespace tarvo_subscription {

// "node-" and 16 lower-case hex digits of the hash of
// name 0xFF type_word 0xFF server 0xFF port(2 bytes, little-endian).
std::string make_node_id(std::string_view name, std::string_view type_word, std::string_view server,
                         std::uint16_t port);

// The hash of what makes two nodes the same server and login: protocol,
// server, port, credentials, TLS on/SNI/REALITY, transport kind/path/service.
// Name, id, ALPN, ClientHello fingerprint, transport host and the Hysteria2
// rates and extras do not count.
std::uint64_t node_fingerprint(const tarvo_node::Node& node);

// The list without repeated fingerprints: the first of each stays, in order.
std::vector<tarvo_node::Node> dedupe_nodes(std::vector<tarvo_node::Node> nodes);

}  // namespace tarvo_subscription
