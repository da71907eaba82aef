#pragma once
// The configuration compiler: a node (or a list of nodes) and the routing
// mode become the core's YAML document, which koru_config::load_config loads
// without a warning about unknown or ignored keys.
//
//   auto yaml = compile_single_node(node, "rule", std::nullopt, options);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/result.hpp>

#include <tarvo_node/node.hpp>

namespace tarvo_engine {

// The user name and password of the inbound when it is shared on the LAN.
struct LanCredentials {
  std::string username;
  std::string password;
};

struct ConnectOptions {
  std::string log_level = "info";
  std::optional<std::string> dns_nameserver;  // replaces the default upstreams
  std::optional<std::string> controller_secret;
  std::uint16_t http_port = 0;
  std::uint16_t socks_port = 0;
  std::uint16_t mixed_port = 17890;
  std::uint16_t api_port = 0;  // 0: no external controller
  bool allow_lan = false;
  bool ipv6 = false;
  bool tun = false;
  std::vector<std::string> user_rules;  // core rule lines (compiler::validate_user_rule)
};

using CompileResult = koru_common::Result<std::string, std::string>;

// The test address of a tested group when the user gave none.
inline constexpr std::string_view kDefaultGroupTestUrl = "http://www.gstatic.com/generate_204";

// Everything a connect starts, whatever the routing group: the nodes and the
// selected one, the group, the routing mode and the settings the document
// carries. compile_plan turns any plan into the core's document, so a group
// runs with the same mode, ports, LAN sharing, DNS, log level, TUN and user
// rules as a single node.
//
//   ConnectPlan plan{.nodes = nodes, .selected_id = id, .group = "url-test", .mode = "global"};
//   plan.options.mixed_port = 7890;
//   auto yaml = compile_plan(plan);
struct ConnectPlan {
  std::vector<tarvo_node::Node> nodes;  // a single plan uses the selected one only
  std::string selected_id;
  // "single"; or the group PROXY of the members: "url-test", "fallback" and
  // "load-balance" test them against `test_url`, any other kind is a select
  // group. The selected node comes first.
  std::string group = "single";
  std::string mode = "rule";
  std::string test_url = std::string(kDefaultGroupTestUrl);
  std::optional<LanCredentials> lan;
  ConnectOptions options;  // user_rules and controller_secret included
};

// Refuses a mode other than "rule", "global" and "direct", LAN sharing
// without credentials, a plan without its selected node ("group has no
// members" when it has no nodes at all), and a protocol the embedded core
// does not serve.
CompileResult compile_plan(const ConnectPlan& plan);

// The plan of the one node (compile_plan's refusals).
CompileResult compile_single_node(const tarvo_node::Node& node, std::string_view mode,
                                  const std::optional<LanCredentials>& lan, const ConnectOptions& options);
// Why a node does not compile for the embedded core, in one of five cases.
struct NodeCompileError {
  enum class Kind : std::uint8_t { InvalidNode, UnsupportedProtocol, Missing, InvalidValue, TransportRequires };
  Kind kind = Kind::InvalidNode;
  // What is wrong with the node, the protocol, the missing field, the value
  // or what the transport needs.
  std::string subject;
  std::string reason;  // why the value is invalid (InvalidValue only)
  friend bool operator==(const NodeCompileError&, const NodeCompileError&) = default;
};

// Writes the error's text: "invalid node: {}", "unsupported protocol: {}",
// "missing {}", "invalid {}: {}" or "transport requires {}". Fails only
// when the output does.
std::ostream& display_field_error(const NodeCompileError& error, std::ostream& out);
std::string to_string(const NodeCompileError& error);

// The latency test's temporary engine document for the node on
// `mixed_port` (compile_test_node in "global" mode), or why the node does
// not compile: no server, port 0, a transport only Xray serves (HTTP/2,
// XHTTP), a protocol the embedded core does not serve, a missing credential, a malformed UUID; any other refusal
// of the compiler as an invalid node with its words.
koru_common::Result<std::string, NodeCompileError> compile_latency_test_node(const tarvo_node::Node& node,
                                                                             std::uint16_t mixed_port);

// The latency test's document: the node on `mixed_port`, log level "warn".
CompileResult compile_test_node(const tarvo_node::Node& node, std::uint16_t mixed_port, std::string_view mode,
                                bool allow_lan, const std::optional<LanCredentials>& lan);

namespace compiler {

// The group every compiled document routes proxied traffic through.
inline constexpr std::string_view kProxyGroupName = "PROXY";

// The plan of the nodes under a group of `group_kind` with the default
// settings and mode "rule" on `mixed_port`.
using tarvo_engine::kDefaultGroupTestUrl;
CompileResult compile(const std::vector<tarvo_node::Node>& nodes, std::string_view selected_id, std::uint16_t mixed_port,
                      std::string_view group_kind, std::string_view test_url = kDefaultGroupTestUrl);

// The text with its "tun:" block replaced (or added).
std::string tun_section(std::string_view yaml, bool enable);
// The text with `lines` in its "rules:" block, before the lines it held.
std::string rules_section(std::string_view yaml, const std::vector<std::string>& lines);
// With a secret and an "external-controller:" line: a "secret:" line after
// it, earlier "secret:" lines removed. Otherwise the text unchanged.
std::string external_controller_section(std::string_view yaml, std::string_view secret);

// A user rule's core line, nothing for a rule that compiles to no line, or
// the refusal text.
koru_common::Result<std::optional<std::string>, std::string> validate_user_rule(std::string_view type,
                                                                                std::string_view value,
                                                                                std::string_view target);
// Whether the geosite data file is in the core's data folder (asked afresh).
bool geosite_available(const std::filesystem::path& data_folder);

struct BuiltinRule {
  std::string_view type, value, target;
};
// The 150 built-in rows, in order.
std::span<const BuiltinRule> builtin_rules() noexcept;

}  // namespace compiler
}  // namespace tarvo_engine
