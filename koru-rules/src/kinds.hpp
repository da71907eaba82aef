#pragma once
// Constructors of the rule kinds, called by the rule-line parser with a
// trimmed payload and an interned target.

#include <string>
#include <string_view>

#include "koru_common/result.hpp"
#include "koru_rules/rule.hpp"
#include "koru_rules/rule_context.hpp"

namespace koru_rules::kinds {

using RuleResult = koru_common::Result<RulePtr, std::string>;

RuleResult match(SharedName target);
RuleResult domain(std::string_view payload, SharedName target);
RuleResult domain_suffix(std::string_view payload, SharedName target);
RuleResult domain_keyword(std::string_view payload, SharedName target);
RuleResult domain_regex(std::string_view payload, SharedName target);
RuleResult domain_wildcard(std::string_view payload, SharedName target);
RuleResult geosite(std::string_view payload, SharedName target, const RuleContext& ctx);
// GEOIP (or SRC-GEOIP when src); the index must be present.
RuleResult geoip(std::string_view keyword, std::string_view payload, SharedName target,
                 const RuleContext& ctx, bool src, bool skip_resolve);
// IP-ASN (or SRC-IP-ASN when src); the index must be present.
RuleResult ip_asn(std::string_view keyword, std::string_view payload, SharedName target,
                  const RuleContext& ctx, bool src, bool skip_resolve);
RuleResult ip_cidr(std::string_view payload, SharedName target, bool src, bool skip_resolve);
RuleResult ip_suffix(std::string_view payload, SharedName target, bool src, bool skip_resolve);
RuleResult port(std::string_view payload, SharedName target, bool src);
RuleResult in_port(std::string_view payload, SharedName target);
RuleResult dscp(std::string_view payload, SharedName target);
RuleResult uid(std::string_view payload, SharedName target);
RuleResult network(std::string_view payload, SharedName target);
RuleResult in_name(std::string_view payload, SharedName target);
RuleResult in_user(std::string_view payload, SharedName target);
RuleResult in_type(std::string_view payload, SharedName target);
RuleResult process_name(std::string_view payload, SharedName target);
RuleResult process_path(std::string_view payload, SharedName target);
// PROCESS-NAME-REGEX / PROCESS-PATH-REGEX.
RuleResult process_regex(RuleType type, std::string_view payload, SharedName target);
// PROCESS-NAME-WILDCARD / PROCESS-PATH-WILDCARD.
RuleResult process_wildcard(RuleType type, std::string_view payload, SharedName target);
RuleResult rematch_name(std::string_view payload, SharedName target);
RuleResult rule_set(std::string_view payload, SharedName target, const RuleProvider& provider, bool src,
                    bool skip_resolve);

// Whether the platform can look up the user id of a connection.
bool uid_lookup_supported() noexcept;

}  // namespace koru_rules::kinds
