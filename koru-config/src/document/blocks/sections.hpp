#pragma once
// The section block readers of the configuration document.

#include "document/blocks/section_collections.hpp"
#include "document/blocks/section_controller.hpp"
#include "document/blocks/section_dns_rules.hpp"
#include "document/blocks/section_geodata.hpp"
#include "document/blocks/section_listeners.hpp"
#include "document/blocks/section_providers.hpp"
#include "document/blocks/section_proxy_group.hpp"
#include "document/blocks/section_sniffer.hpp"
#include "document/blocks/section_subscription.hpp"
#include "document/blocks/section_switches.hpp"
