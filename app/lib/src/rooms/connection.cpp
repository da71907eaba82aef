// The connection room: connecting and disconnecting, the node list, the
// proxy mode, the routing group and the traffic totals (the connection
// controller's), the state snapshot (the service's own composition of the
// connection's and the rooms' facts) and the version facts.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <koru_common/fs.hpp>
#include <koru_common/log.hpp>
#include <pendra_service/connection_controller.hpp>
#include <pendra_service/rooms/xray.hpp>
#include <pendra_service/service.hpp>
#include <pendra_service/xray_update.hpp>

#include "pendra_app/app.hpp"
#include "rooms/rooms.hpp"

namespace pendra_app::rooms::connection {
namespace {

namespace log = koru_common::log;
using pendra_service::kServiceTarget;
using tarvo_node::ProtocolKind;

constexpr std::string_view kAppVersion = "0.2.0";
constexpr std::array<std::string_view, 4> kRoutingGroups = {"single", "url-test", "fallback", "load-balance"};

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
  const auto text = koru_common::fs::read_file(data_dir / "ui" / "current.json");
  if (!text) return std::nullopt;
  const auto pointer = nlohmann::json::parse(*text, nullptr, false);
  if (!pointer.is_object()) return std::nullopt;
  auto version = pointer.find("version");
  if (version == pointer.end() || !version->is_string() || version->get_ref<const std::string&>().empty())
    return std::nullopt;
  return version->get<std::string>();
}

asio::awaitable<Answer> version_info(Call& c) {
  // The executable the connect would run: the service's locator (the row
  // takes no service argument, the application holds it).
  pendra_service::XrayUpdateContext ctx;
  if (c.app.service) {
    ctx = c.app.service->rooms().xray.update_context();
  } else {
    ctx.kernel_dir = c.app.data_dir / "kernels" / "xray";
  }
  auto detecting = pendra_service::xray_version_text(std::move(ctx));
  std::string xray = co_await std::move(detecting);
  co_return nlohmann::json{{"app_version", kAppVersion},
                           {"ui_version", disk_ui_version(c.app.data_dir).value_or("内置")},
                           {"ui_channel", "stable"},
                           {"xray_version", std::move(xray)}};
}

asio::awaitable<Answer> state(Call& c) {
  auto snapshotting = c.svc->state();
  auto snapshot = co_await std::move(snapshotting);
  co_return pendra_service::to_json(snapshot);
}

asio::awaitable<Answer> nodes(Call& c) {
  auto listing = c.rooms().connection.list_nodes();
  auto listed = co_await std::move(listing);
  if (!listed) co_return koru_common::fail(std::move(listed.error()));
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [group, n] : *listed) {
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

asio::awaitable<Answer> connect(Call& c) {
  auto connecting = c.rooms().connection.connect(c.args.text("nodeId"));
  auto addr = co_await std::move(connecting);
  co_return answer_of(std::move(addr));
}

asio::awaitable<Answer> disconnect(Call& c) {
  auto stopping = c.rooms().connection.disconnect();
  co_await std::move(stopping);
  co_return nullptr;
}

// A refused mode says so before the service's own text.
asio::awaitable<Answer> proxy_mode(Call& c) {
  auto switching = c.rooms().connection.set_proxy_mode(c.args.text("mode"));
  auto done = co_await std::move(switching);
  if (!done) co_return koru_common::fail("运行模式切换失败：" + done.error());
  co_return answer_of(std::move(done));
}

asio::awaitable<Answer> proxy_toggle(Call& c) {
  pendra_service::ConnectionController& connection = c.rooms().connection;
  if (c.args.boolean("on")) {
    auto toggling = connection.connect_active();
    auto addr = co_await std::move(toggling);
    co_return answer_of(std::move(addr));
  }
  auto stopping = connection.disconnect();
  co_await std::move(stopping);
  co_return "disconnected";
}

asio::awaitable<Answer> traffic(Call& c) {
  auto reading = c.rooms().connection.traffic();
  auto totals = co_await std::move(reading);
  co_return pendra_service::to_json(totals);
}

asio::awaitable<Answer> routing_group(Call& c) {
  pendra_service::ConnectionController& connection = c.rooms().connection;
  const auto& kind = c.args.optional_text("kind");
  if (!kind) co_return connection.routing_group();
  if (std::find(kRoutingGroups.begin(), kRoutingGroups.end(), *kind) == kRoutingGroups.end())
    co_return koru_common::fail(fmt::format("unknown routing group: {}", *kind));
  const std::string old = connection.routing_group();
  connection.set_routing_group(*kind);
  log::info(kServiceTarget, "GROUP: changed", {{"old", old}, {"new", *kind}});
  auto asking = connection.running();
  const bool running = co_await std::move(asking);
  // The connect through the current node again, forced: a plain connect
  // to the node already connected keeps the running engine as it is.
  if (running && connection.current_node()) {
    auto reconnecting = connection.reconnect_current();
    auto done = co_await std::move(reconnecting);
    if (!done) co_return koru_common::fail(std::move(done.error()));
  }
  co_return connection.routing_group();
}

}  // namespace

void register_commands(CommandTable& table) {
  using K = ArgKind;
  constexpr Runs T = Runs::Task;
  table.add({"pendra_version_info", {}, false, T}, TaskBody(version_info));
  table.add({"pendra_state", {}, true, T}, TaskBody(state));
  table.add({"pendra_nodes", {}, true, T}, TaskBody(nodes));
  table.add({"pendra_connect", {{"nodeId", K::Text}}, true, T}, TaskBody(connect));
  table.add({"pendra_disconnect", {}, true, T}, TaskBody(disconnect));
  table.add({"pendra_proxy_mode", {{"mode", K::Text}}, true, T}, TaskBody(proxy_mode));
  table.add({"pendra_proxy_toggle", {{"on", K::Bool}}, true, T}, TaskBody(proxy_toggle));
  table.add({"pendra_traffic", {}, true, T}, TaskBody(traffic));
  table.add({"pendra_routing_group", {{"kind", K::OptionalText}}, true, T}, TaskBody(routing_group));
}

}  // namespace pendra_app::rooms::connection
