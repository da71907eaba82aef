// Node, traffic, connection and version commands.

#include <fstream>
#include <sstream>

#include <pendra_service/service.hpp>
#include <pendra_service/xray_update.hpp>

#include "commands/groups.hpp"
#include "pendra_app/app.hpp"

namespace pendra_app::commands {
namespace {

using pendra_service::PendraService;
using tarvo_node::ProtocolKind;

// Answers what the page shows about versions, nodes, TUN, traffic and connections, without
// changing any of them. Version details are gathered here from this constant, the data directory
// and the Xray executable. The other bodies await the service and reshape its result as JSON,
// except the connection list, which arrives as text and is passed on as such.
constexpr std::string_view kAppVersion = "0.2.0";

// These labels are what the page receives, such as "SS" for Shadowsocks. A kind without a case
// here shows as "UNKNOWN", so a new protocol needs its own line.
std::string_view protocol_label(ProtocolKind kind) {
  switch (kind) {
    case ProtocolKind::Vless: return "VLESS";
    case ProtocolKind::Vmess: return "VMess";
    case ProtocolKind::Trojan: return "Trojan";
    case ProtocolKind::Shadowsocks: return "SS";
    case ProtocolKind::Hysteria2: return "Hysteria2";
    case ProtocolKind::Socks5: return "SOCKS5";
    case ProtocolKind::Http: return "HTTP";
    case ProtocolKind::AnyTls: return "AnyTLS";
    case ProtocolKind::Snell: return "Snell";
    default: return "UNKNOWN";
  }
}

// The "version" of the installed disk UI package ("ui/current.json"), when
// the pointer reads and names one.
std::optional<std::string> disk_ui_version(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / "ui" / "current.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // Parsing runs with exceptions off: malformed or empty text gives a discarded value, which is
  // not an object and so ends in no version.
  const auto pointer = nlohmann::json::parse(text.str(), nullptr, false);
  if (!pointer.is_object()) return std::nullopt;
  auto version = pointer.find("version");
  // The order matters: the string type is checked before get_ref, which throws on any other type.
  // An empty version counts as none.
  if (version == pointer.end() || !version->is_string() || version->get_ref<const std::string&>().empty())
    return std::nullopt;
  return version->get<std::string>();
}

asio::awaitable<Answer> version_info(Call& c) {
  // The executable the connect would run: the service's locator (the row
  // takes no service argument, the application holds it).
  pendra_service::XrayUpdateContext ctx;
  // Without a service only the kernel directory is filled in, as kernels/xray under the data
  // directory; the context's other fields keep their defaults.
  if (c.app.service) {
    ctx = c.app.service->xray_update_context();
  } else {
    ctx.kernel_dir = c.app.data_dir / "kernels" / "xray";
  }
  auto detecting = pendra_service::xray_version_text(std::move(ctx));
  std::string xray = co_await std::move(detecting);
  // When no disk package names a version, the UI version is answered as "内置", meaning built in.
  co_return nlohmann::json{{"app_version", kAppVersion},
                           {"ui_version", disk_ui_version(c.app.data_dir).value_or("内置")},
                           {"ui_channel", "stable"},
                           {"xray_version", std::move(xray)}};
}

asio::awaitable<Answer> nodes(Call& c) {
  auto listing = c.svc->list_nodes();
  auto listed = co_await std::move(listing);
  if (!listed) co_return koru_common::fail(std::move(listed.error()));
  // Made an array from the start, so that no nodes gives [] and not null.
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [group, n] : *listed) {
    // The group comes from the pair, not from the node, and is flattened into the row. Latency is
    // null because listing measures nothing; pendra_node_test_latency does that for one node.
    rows.push_back({{"id", n.id},
                    {"name", n.name},
                    {"group", group},
                    {"protocol", protocol_label(n.protocol)},
                    {"server", n.server},
                    {"port", n.port},
                    {"tls", n.tls_on()},
                    {"latency_ms", nullptr}});
  }
  co_return rows;
}

asio::awaitable<Answer> tun_status(Call& c) {
  auto asking = c.svc->tun_status();
  auto status = co_await std::move(asking);
  co_return pendra_service::to_json(status);
}

asio::awaitable<Answer> traffic(Call& c) {
  auto reading = c.svc->traffic();
  auto totals = co_await std::move(reading);
  co_return pendra_service::to_json(totals);
}

asio::awaitable<Answer> connections(Call& c) {
  auto listing = c.svc->connections();
  std::string text = co_await std::move(listing);
  // The text is wrapped as JsonText and not parsed here. Turned into a nlohmann::json value, it
  // would become one quoted string instead.
  co_return AnswerValue(JsonText{std::move(text)});
}

}  // namespace

void bind_node(CommandTable& table) {
  table.bind("pendra_version_info", TaskBody(version_info));
  table.bind("pendra_nodes", TaskBody(nodes));
  table.bind("pendra_tun_status", TaskBody(tun_status));
  table.bind("pendra_traffic", TaskBody(traffic));
  table.bind("pendra_connections", TaskBody(connections));
}

}  // namespace pendra_app::commands
