#include "pendra_service/net_diag.hpp"

#include <span>

#include <koru_common/result.hpp>
#include <tarvo_runtime/http_client.hpp>

#include "pendra_service/unlock.hpp"

namespace pendra_service {
namespace {

namespace http = tarvo_runtime::http;
using koru_common::fail;

constexpr std::size_t kMaxRedirects = 10;
constexpr std::uint64_t kLookupBodyCap = 1 << 20;

std::string string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<NetDiagProbe> net_diag_probes(const std::vector<std::string>& urls) {
  std::vector<NetDiagProbe> probes;
  for (const std::string& url : urls) {
    std::string_view host = url;
    if (const auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (host.starts_with('[')) {
      host = host.substr(0, host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    if (host.starts_with("www.")) host.remove_prefix(4);
    probes.push_back({std::string(host), url});
  }
  return probes;
}

asio::awaitable<koru_common::Result<nlohmann::json, std::string>> net_diag(asio::ip::tcp::endpoint listen,
                                                                           NetDiagSettings settings) {
  const http::ExplicitProxy proxy = listener_proxy(listen);
  http::ClientSettings client_settings;
  client_settings.timeout = settings.timeout;
  client_settings.extra_ca_file = settings.extra_ca_file;
  client_settings.redirect = [](const boost::urls::url&,
                                std::span<const boost::urls::url> earlier) -> koru_common::Result<void, std::string> {
    if (earlier.size() > kMaxRedirects) return fail(std::string("too many redirects"));
    return {};
  };
  auto client = http::Client::build(std::move(client_settings));
  if (!client) co_return fail(std::string(client.error().text()));

  std::string base = settings.lookup_base;
  while (base.ends_with('/')) base.pop_back();
  http::Request lookup;
  lookup.url = base + "/json/?fields=status,query,country,city,isp";
  lookup.proxy = proxy;
  lookup.max_body = kLookupBodyCap;
  auto asking = client->send(std::move(lookup));
  auto answered = co_await std::move(asking);
  if (!answered) co_return fail(std::string("无法获取出口 IP（代理可能未正常工作）"));
  auto reading = answered->text();
  auto body = co_await std::move(reading);
  if (!body) co_return fail(std::string("无法获取出口 IP（代理可能未正常工作）"));
  const nlohmann::json answer = nlohmann::json::parse(*body, nullptr, false);
  if (answer.is_discarded()) co_return fail(std::string("出口 IP 服务响应异常"));
  if (!answer.is_object() || string_member(answer, "status") != "success")
    co_return fail(std::string("出口 IP 查询失败"));

  nlohmann::json probes = nlohmann::json::array();
  for (const NetDiagProbe& probe : settings.probes) {
    http::Request request;
    request.url = probe.url;
    request.proxy = proxy;
    const auto sent = std::chrono::steady_clock::now();
    auto sending = client->send(std::move(request));
    auto response = co_await std::move(sending);
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count());
    const bool ok = response && response->status() >= 200 && response->status() <= 299;
    probes.push_back({{"host", probe.host}, {"ok", ok}, {"ms", ms}});
  }
  co_return nlohmann::json{{"ip", string_member(answer, "query")},
                           {"country", string_member(answer, "country")},
                           {"city", string_member(answer, "city")},
                           {"isp", string_member(answer, "isp")},
                           {"probes", std::move(probes)}};
}

}  // namespace pendra_service
