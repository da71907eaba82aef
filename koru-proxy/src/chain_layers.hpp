#pragma once
// Turns the checked stream-layer records of an entry into the running layers
// of its transport chain, in order of application.

#include <string_view>

#include <koru_common/result.hpp>
#include "first_flight.hpp"
#include <koru_proxy/outbound_builders.hpp>
#include <koru_proxy/transport_chain.hpp>

namespace koru_proxy {

// Every layer of StreamLayer has its running layer; a kind added there before
// its layer is written is refused with
// "<kind>: transport '<layer>' is not compiled into this build".
koru_common::Result<transport_chain::Layers, OutboundBuildError> build_layers(const TransportChain& chain,
                                                                              std::string_view kind);

}  // namespace koru_proxy
