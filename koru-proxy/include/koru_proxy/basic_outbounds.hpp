#pragma once
// The builders of the outbounds that come with the core itself: direct (and
// COMPATIBLE), REJECT, REJECT-DROP, PASS, PASS-RULE, http, socks5 and rematch.
// The process-wide registry holds them from its first use; a test that
// builds its own registry installs them with register_basic_outbounds.
//
// The reject kinds and PASS do not read the record they are given.

#include <koru_proxy/outbound_builders.hpp>

namespace koru_proxy {

void register_basic_outbounds(OutboundBuilderRegistry& registry);

}  // namespace koru_proxy
