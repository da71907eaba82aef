#pragma once
// Whole documents of nodes: a YAML document's "proxies" sequence in the
// core's proxy-entry form, and a JSON document's "outbounds" array. An
// entry that cannot become a node is left out, and named with why in
// `skipped` when one is given; a document-wide fault (syntax, the list
// missing, a port over 65535) fails the whole document.

#include <string_view>
#include <vector>

#include <tarvo_subscription/content.hpp>
#include <tarvo_subscription/share_link.hpp>

namespace tarvo_subscription {

ParseResult<std::vector<Node>> parse_yaml_proxies(std::string_view text, std::vector<ParseIssue>* skipped = nullptr);
ParseResult<std::vector<Node>> parse_json_outbounds(std::string_view text,
                                                    std::vector<ParseIssue>* skipped = nullptr);

}  // namespace tarvo_subscription
