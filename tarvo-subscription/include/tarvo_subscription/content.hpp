#pragma once
// A subscription body to nodes: the format is detected, Base64 is unwrapped
// once, and the fitting reader runs. Never fails as a whole: what a reader
// refuses becomes an issue and the reading goes on.
//
//   ParseOutput out = tarvo_subscription::parse_subscription_content(body);
//   // out.nodes: not yet validated nor de-duplicated

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tarvo_node/node.hpp>

namespace tarvo_subscription {

enum class ContentFormat : std::uint8_t { Base64 = 0, YamlProxies = 1, JsonOutbounds = 2, ShareLinks = 3, Unrecognised = 4 };

struct ParseIssue {
  std::string source;   // "subscription", the reader's label, or the link's name
  std::string message;  // the reader's error text
  std::size_t line = 0;  // zero-based line of a share link; 0 otherwise
  friend bool operator==(const ParseIssue&, const ParseIssue&) = default;
};

struct ParseOutput {
  std::vector<tarvo_node::Node> nodes;
  std::vector<ParseIssue> issues;
};

// The issue sources of the two document readers.
inline constexpr std::string_view kYamlSource = "yaml proxies";
inline constexpr std::string_view kJsonSource = "json outbounds";

ContentFormat detect_content_format(std::string_view text);
ParseOutput parse_subscription_content(std::string_view text);

}  // namespace tarvo_subscription
