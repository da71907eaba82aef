#pragma once
// The section block readers of the configuration document.

#include <koru_config/section_collections.hpp>
#include <koru_config/section_controller.hpp>
#include <koru_config/section_dns_rules.hpp>
#include <koru_config/section_geodata.hpp>
#include <koru_config/section_listeners.hpp>
#include <koru_config/section_providers.hpp>
#include <koru_config/section_proxy_group.hpp>
#include "document/blocks/section_sniffer.hpp"
#include <koru_config/section_subscription.hpp>
#include <koru_config/section_switches.hpp>
