#include "tarvo_engine/compiler.hpp"

#include <system_error>

#include <fmt/format.h>

namespace tarvo_engine {

namespace {

// A YAML single-quoted scalar: only the quote itself is escaped.
std::string q(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

bool known_mode(std::string_view mode) { return mode == "rule" || mode == "global" || mode == "direct"; }

koru_common::Result<void, std::string> lan_check(bool allow_lan, const std::optional<LanCredentials>& lan) {
  if (allow_lan && (!lan || lan->username.empty() || lan->password.empty()))
    return koru_common::fail(std::string("allow-lan 需要配套的入站用户名/口令"));
  return {};
}

// One entry of "proxies:", indented as a list item.
koru_common::Result<std::string, std::string> proxy_entry(const Node& node) {
  const ProxyCredentials& c = node.credentials;
  std::string type;
  switch (node.protocol) {
    case ProtocolKind::Http:
      type = "http";
      break;
    case ProtocolKind::Socks5:
      type = "socks5";
      break;
    case ProtocolKind::Direct:
      type = "direct";
      break;
    case ProtocolKind::Shadowsocks:
      type = "ss";
      break;
    case ProtocolKind::Trojan:
      type = "trojan";
      break;
    case ProtocolKind::Snell:
      type = "snell";
      break;
    default:
      return koru_common::fail(
          fmt::format("protocol {} is not compiled for the embedded core", display_name(node.protocol)));
  }
  std::string out = fmt::format("  - name: {}\n    type: {}\n", q(node.outbound_tag()), type);
  if (node.protocol == ProtocolKind::Direct) return out;
  out += fmt::format("    server: {}\n    port: {}\n", q(node.server), node.port);
  switch (node.protocol) {
    case ProtocolKind::Shadowsocks:
      out += fmt::format("    cipher: {}\n    password: {}\n", q(c.method), q(c.password));
      return out;
    case ProtocolKind::Snell:
      out += fmt::format("    psk: {}\n", q(c.psk));
      if (c.version) out += fmt::format("    version: {}\n", *c.version);
      return out;
    case ProtocolKind::Trojan:
      out += fmt::format("    password: {}\n", q(c.password));
      if (node.tls && node.tls->sni) out += fmt::format("    sni: {}\n", q(*node.tls->sni));
      if (node.tls && node.tls->insecure) out += "    skip-cert-verify: true\n";
      return out;
    default:
      break;
  }
  if (c.username && !c.username->empty()) {
    out += fmt::format("    username: {}\n    password: {}\n", q(*c.username), q(c.password));
  }
  if (node.tls_on()) {
    out += "    tls: true\n";
    if (node.tls->insecure) out += "    skip-cert-verify: true\n";
  }
  return out;
}

struct Document {
  std::uint16_t mixed_port = 17890;
  std::string mode = "rule";
  std::string log_level = "info";
  bool allow_lan = false;
  bool ipv6 = false;
  std::optional<LanCredentials> lan;
  std::optional<std::string> nameserver;
  std::uint16_t http_port = 0, socks_port = 0, api_port = 0;
  std::string proxies;  // the "proxies:" entries
  std::string groups;   // the "proxy-groups:" entries
  std::vector<std::string> user_rules;
};

std::string render(const Document& d) {
  std::string out;
  out += fmt::format("mixed-port: {}\n", d.mixed_port);
  if (d.http_port) out += fmt::format("port: {}\n", d.http_port);
  if (d.socks_port) out += fmt::format("socks-port: {}\n", d.socks_port);
  out += fmt::format("allow-lan: {}\n", d.allow_lan ? "true" : "false");
  out += fmt::format("bind-address: {}\n", d.allow_lan ? q("*") : q("127.0.0.1"));
  out += fmt::format("mode: {}\nlog-level: {}\nipv6: {}\n", d.mode, d.log_level, d.ipv6 ? "true" : "false");
  if (d.allow_lan && d.lan)
    out += fmt::format("authentication:\n  - {}\n", q(d.lan->username + ":" + d.lan->password));
  if (d.api_port) out += fmt::format("external-controller: {}\n", q(fmt::format("127.0.0.1:{}", d.api_port)));
  out += "dns:\n  enable: true\n";
  out += "  nameserver:\n";
  if (d.nameserver) {
    out += fmt::format("    - {}\n", q(*d.nameserver));
  } else {
    out += "    - 'https://223.5.5.5/dns-query'\n    - 'https://1.12.12.12/dns-query'\n";
  }
  out += "sniffer:\n  enable: true\n  override-destination: false\n  sniff:\n";
  out += "    HTTP:\n      ports: [80, 8080]\n    TLS:\n      ports: [443, 8443]\n";
  out += "tun:\n  enable: false\n";
  out += "proxies:\n" + d.proxies;
  out += "proxy-groups:\n" + d.groups;
  out += "  - name: 'GLOBAL'\n    type: select\n    proxies:\n      - 'PROXY'\n      - 'DIRECT'\n";
  out += "rules:\n";
  for (const auto& line : d.user_rules) out += fmt::format("  - {}\n", q(line));
  for (const auto& r : compiler::builtin_rules())
    out += fmt::format("  - {}\n", q(fmt::format("{},{},{}", r.type, r.value, r.target)));
  out += "  - 'MATCH,PROXY'\n";
  return out;
}

}  // namespace

CompileResult compile_single_node(const Node& node, std::string_view mode,
                                  const std::optional<LanCredentials>& lan, const ConnectOptions& options) {
  if (!known_mode(mode)) return koru_common::fail(fmt::format("unsupported proxy strategy: {}", mode));
  if (auto ok = lan_check(options.allow_lan, lan); !ok) return koru_common::fail(ok.error());
  auto entry = proxy_entry(node);
  if (!entry) return koru_common::fail(entry.error());
  Document d;
  d.mixed_port = options.mixed_port;
  d.mode = std::string(mode);
  d.log_level = options.log_level;
  d.allow_lan = options.allow_lan;
  d.ipv6 = options.ipv6;
  d.lan = lan;
  d.nameserver = options.dns_nameserver;
  d.http_port = options.http_port;
  d.socks_port = options.socks_port;
  d.api_port = options.api_port;
  d.proxies = *entry;
  d.groups =
      fmt::format("  - name: 'PROXY'\n    type: select\n    proxies:\n      - {}\n", q(node.outbound_tag()));
  d.user_rules = options.user_rules;
  std::string yaml = render(d);
  yaml = compiler::tun_section(yaml, options.tun);
  if (options.controller_secret)
    yaml = compiler::external_controller_section(yaml, *options.controller_secret);
  return yaml;
}

CompileResult compile_test_node(const Node& node, std::uint16_t mixed_port, std::string_view mode,
                                bool allow_lan, const std::optional<LanCredentials>& lan) {
  ConnectOptions options;
  options.log_level = "warn";
  options.mixed_port = mixed_port;
  options.allow_lan = allow_lan;
  return compile_single_node(node, mode, lan, options);
}

namespace compiler {

CompileResult compile(const std::vector<Node>& nodes, std::string_view selected_id, std::uint16_t mixed_port,
                      std::string_view group_kind) {
  if (nodes.empty()) return koru_common::fail(std::string("group has no members"));
  Document d;
  d.mixed_port = mixed_port;
  std::vector<const Node*> order;
  for (const Node& n : nodes)
    if (n.id == selected_id) order.push_back(&n);
  for (const Node& n : nodes)
    if (n.id != selected_id) order.push_back(&n);
  for (const Node* n : order) {
    auto entry = proxy_entry(*n);
    if (!entry) return koru_common::fail(entry.error());
    d.proxies += *entry;
  }
  const bool tested = group_kind == "url-test" || group_kind == "fallback" || group_kind == "load-balance";
  d.groups = fmt::format("  - name: 'PROXY'\n    type: {}\n", tested ? group_kind : "select");
  if (tested)
    d.groups += "    url: 'http://www.gstatic.com/generate_204'\n    interval: 300\n    lazy: true\n";
  d.groups += "    proxies:\n";
  for (const Node* n : order) d.groups += fmt::format("      - {}\n", q(n->outbound_tag()));
  return render(d);
}

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool top_level_key(std::string_view line) { return !line.empty() && line[0] != ' ' && line[0] != '#'; }

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

std::string tun_section(std::string_view yaml, bool enable) {
  std::vector<std::string> out;
  bool skipping = false;
  for (std::string_view line : split_lines(yaml)) {
    if (skipping && !top_level_key(line)) continue;
    skipping = false;
    if (line.starts_with("tun:")) {
      skipping = true;
      continue;
    }
    out.emplace_back(line);
  }
  if (enable) {
    out.insert(out.end(),
               {"tun:", "  enable: true", "  auto-route: true", "  dns-hijack:", "    - 'any:53'"});
  } else {
    out.insert(out.end(), {"tun:", "  enable: false"});
  }
  return join(out);
}

std::string rules_section(std::string_view yaml, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  bool found = false;
  for (std::string_view line : split_lines(yaml)) {
    out.emplace_back(line);
    if (line.starts_with("rules:")) {
      found = true;
      for (const auto& rule : lines) out.push_back("  - " + q(rule));
    }
  }
  if (!found) {
    out.emplace_back("rules:");
    for (const auto& rule : lines) out.push_back("  - " + q(rule));
  }
  return join(out);
}

std::string external_controller_section(std::string_view yaml, std::string_view secret) {
  const auto lines = split_lines(yaml);
  const bool has_controller = std::any_of(
      lines.begin(), lines.end(), [](std::string_view l) { return l.starts_with("external-controller:"); });
  if (secret.empty() || !has_controller) return std::string(yaml);
  std::vector<std::string> out;
  for (std::string_view line : lines) {
    if (line.starts_with("secret:")) continue;
    out.emplace_back(line);
    if (line.starts_with("external-controller:")) out.push_back("secret: " + q(secret));
  }
  return join(out);
}

namespace {

std::string trim_upper(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

koru_common::Result<std::optional<std::string>, std::string> validate_user_rule(std::string_view type,
                                                                                std::string_view value,
                                                                                std::string_view target) {
  const std::string t = trim_upper(type);
  std::string kind;
  if (t == "DOMAIN")
    kind = "DOMAIN";
  else if (t == "DOMAIN-SUFFIX" || t == "SUFFIX")
    kind = "DOMAIN-SUFFIX";
  else if (t == "DOMAIN-KEYWORD" || t == "KEYWORD")
    kind = "DOMAIN-KEYWORD";
  else if (t == "IP-CIDR")
    kind = "IP-CIDR";
  else if (t == "GEOIP")
    kind = "GEOIP";
  else if (t == "GEOSITE")
    kind = "GEOSITE";
  else if (t == "MATCH")
    kind = "MATCH";
  else
    return koru_common::fail(fmt::format("不支持的规则类型：{}", t));
  const std::string_view v = trim(value);
  if (v.empty() && kind != "MATCH") return koru_common::fail(std::string("规则值不能为空"));
  if (v.find_first_of("\r\n,") != std::string_view::npos)
    return koru_common::fail(std::string("规则值不能包含换行或逗号"));
  const std::string to = trim_upper(target);
  if (to != "DIRECT" && to != "PROXY" && to != "REJECT")
    return koru_common::fail(fmt::format("目标必须为 DIRECT / PROXY / REJECT，当前：{}", to));
  if (kind == "IP-CIDR" && v.find(':') != std::string_view::npos) kind = "IP-CIDR6";
  if (kind == "MATCH") return std::optional<std::string>(fmt::format("MATCH,{}", to));
  return std::optional<std::string>(fmt::format("{},{},{}", kind, v, to));
}

bool geosite_available(const std::filesystem::path& data_folder) {
  std::error_code ec;
  for (const char* name : {"geosite.dat", "GeoSite.dat", "geosite.mrs"})
    if (std::filesystem::is_regular_file(data_folder / name, ec)) return true;
  return false;
}

}  // namespace compiler
}  // namespace tarvo_engine
