#pragma once
// The "dns" outbound: it sends nothing to the network. A TCP connection
// routed to it is served as DNS over TCP, and each UDP datagram as one DNS
// query, by the core's own DNS server (hosts, fake-IP pool, resolver) through
// the resolver in the configuration's slot. While the slot is empty, queries
// get error answers without any lookup.
//
//   OutboundBuilderRegistry::global().set(AdapterType::Dns, dns_adapter::builder(serving));
//
// Log target: koru_proxy::dns_adapter.

#include <memory>
#include <string>

#include <koru_common/adapter.hpp>
#include <koru_common/dns_serving.hpp>
#include <koru_common/resolver_slot.hpp>
#include <koru_proxy/outbound_builders.hpp>

namespace koru_proxy::dns_adapter {

// The outbound named `name`; a null slot gets a new empty one.
koru_common::AdapterPtr make(std::string name, koru_common::ResolverSlotPtr slot, koru_common::DnsServingPtr serving);

// The builder of DnsNodeOptions records.
OutboundBuilder builder(koru_common::DnsServingPtr serving);

// Registers `builder(serving)` for AdapterType::Dns in the global registry.
void register_builder(koru_common::DnsServingPtr serving);

}  // namespace koru_proxy::dns_adapter
