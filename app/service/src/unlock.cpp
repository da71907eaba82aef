/*
 * Tests through the local listener which sites can be used from the exit region, and returns one
 * JSON item for each target. unlock_test() builds one HTTP client, looks up the exit country once,
 * then starts the probes side by side and waits until the last has finished. The probes share a
 * run object that holds one result slot for each target and a count of those still running. A
 * probe judges by region code, HTTP status or phrases in the page, and its failure becomes a
 * "failed" item, not an error of the whole test.
 */
#include "pendra_service/unlock.hpp"

#include <atomic>
#include <ctime>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <koru_common/sync/wake.hpp>
#include <koru_common/unicode_text.hpp>

namespace pendra_service {
namespace {

namespace http = tarvo_runtime::http;
using koru_common::fail;

// Goes out with the country lookup and the probes alike, as they share one client.
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";
constexpr std::size_t kMaxRedirects = 5;
// Pages this long or longer are judged by their status alone.
constexpr std::size_t kPhraseLimit = 50'000;
// The TikTok check searches for the broader phrase "not available", so it is trusted only on
// shorter pages.
constexpr std::size_t kTiktokLimit = 20'000;
// 1,048,576 bytes, set on the country lookup only; the probes keep a bounded part of the page
// instead.
constexpr std::uint64_t kLookupBodyCap = 1 << 20;

http::Request get(std::string url, const http::ExplicitProxy& proxy) {
  http::Request request;
  request.url = std::move(url);
  request.proxy = proxy;
  return request;
}

std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  // The text takes 19 characters, so it fits the buffer; strftime returns the length without the
  // terminator.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

nlohmann::json item(const UnlockTarget& target, std::string_view status, const std::string& region,
                    std::string detail, const std::string& checked_at) {
  return {{"id", target.id},   {"name", target.name},          {"status", status},
          {"region", region},  {"detail", std::move(detail)},  {"checked_at", checked_at}};
}

// The search is by exact bytes, so upper and lower case count as different.
bool region_block(std::string_view page) {
  constexpr std::string_view kPhrases[] = {"not available in your", "not available in this region",
                                           "isn't available in your", "is not available in your country"};
  for (std::string_view phrase : kPhrases)
    if (page.find(phrase) != std::string_view::npos) return true;
  return false;
}

// The exit country of the listener's road, or the empty text.
asio::awaitable<std::string> exit_region(const http::Client& client, const http::ExplicitProxy& proxy,
                                         std::string base) {
  while (base.ends_with('/')) base.pop_back();
  http::Request request = get(base + "/json/?fields=status,countryCode,query", proxy);
  request.max_body = kLookupBodyCap;
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  // Each failure from here on gives the empty text and not an error, so the other probes still
  // run; only the region checks then fail.
  if (!response) co_return std::string();
  auto reading = response->text();
  auto body = co_await std::move(reading);
  if (!body) co_return std::string();
  const auto answer = nlohmann::json::parse(*body, nullptr, false);
  if (!answer.is_object()) co_return std::string();
  const auto code = answer.find("countryCode");
  if (code == answer.end() || !code->is_string()) co_return std::string();
  co_return code->get<std::string>();
}

// What a probe run shares with the caller: the items in table order and the
// count of probes still running.
struct ProbeRun {
  explicit ProbeRun(const asio::any_io_executor& ex) : done(ex) {}
  std::vector<nlohmann::json> items;
  // Set to the number of probes before the first one starts; each completion takes one off.
  std::atomic<std::size_t> left{0};
  koru_common::sync::Event done;
};

// The arguments are taken by value because the coroutine is started on its own and its frame must
// keep them alive.
asio::awaitable<void> probe_into(std::shared_ptr<ProbeRun> run, std::size_t slot, UnlockTarget target,
                                 std::string region, std::string checked_at, http::Client client,
                                 http::ExplicitProxy proxy) {
  auto probing = probe_region_unlock(std::move(target), std::move(region), std::move(checked_at), client,
                                     std::move(proxy));
  // Each probe writes only its own slot of a list that no longer grows, so the items need no lock.
  // If the probe throws, the slot keeps the item put there beforehand.
  run->items[slot] = co_await std::move(probing);
}

}  // namespace

// The order here is the order of the items in the result. The last field picks the way of judging;
// the region checks have no address, as they look only at the exit country.
std::vector<UnlockTarget> unlock_targets() {
  return {
      {"bilibili_cn", "哔哩哔哩大陆", "", "region_cn"},
      {"bilibili_hk", "哔哩哔哩港澳台", "", "region_hk"},
      {"bahamut", "Bahamut Anime", "https://ani.gamer.com.tw/", "status"},
      {"chatgpt", "ChatGPT Web", "https://chatgpt.com/", "status"},
      {"claude", "Claude", "https://claude.ai/", "status"},
      {"disney", "Disney+", "https://www.disneyplus.com/", "status"},
      {"gemini", "Gemini", "https://gemini.google.com/", "status"},
      {"muse", "Muse AI", "https://muse.ai/", "status"},
      {"netflix", "Netflix", "https://www.netflix.com/title/81280792", "status"},
      {"prime", "Prime Video", "https://www.primevideo.com/", "status"},
      {"spotify", "Spotify", "https://www.spotify.com/", "status"},
      {"tiktok", "TikTok", "https://www.tiktok.com/", "tiktok"},
      {"youtube", "YouTube Premium", "https://www.youtube.com/premium", "youtube"},
  };
}

// The client is held by reference and must outlive the coroutine; probe_into() passes the copy in
// its own frame.
asio::awaitable<nlohmann::json> probe_region_unlock(UnlockTarget target, std::string region, std::string checked_at,
                                                    const http::Client& client, http::ExplicitProxy proxy) {
  if (target.check == "region_cn" || target.check == "region_hk") {
    if (region.empty()) co_return item(target, "failed", region, "无法获取出口地区", checked_at);
    // With exit region "TW" the "region_hk" target is supported and the "region_cn" target is not.
    const bool supported = target.check == "region_cn"
                               ? region == "CN"
                               : (region == "HK" || region == "TW" || region == "MO");
    co_return item(target, supported ? "supported" : "unsupported", region, "出口地区 " + region, checked_at);
  }
  if (target.url.empty()) co_return item(target, "failed", region, "未配置探测地址", checked_at);

  auto first = client.send(get(target.url, proxy));
  auto response = co_await std::move(first);
  // One more try for errors other than a timeout, which would make the user wait the full time
  // twice. The request is built anew because the first was handed over to send().
  if (!response && response.error().cause != http::Cause::Timeout) {
    auto second = client.send(get(target.url, proxy));
    response = co_await std::move(second);
  }
  if (!response) {
    const bool timeout = response.error().cause == http::Cause::Timeout;
    co_return item(target, "failed", region, timeout ? "请求超时" : "网络错误", checked_at);
  }
  const int code = response->status();
  const std::string http_code = fmt::format("HTTP {}", code);
  // These two statuses mean a refusal and are picked out before the general test: 403 gives
  // "unsupported", while 404 or 500 gives "failed".
  if (code == 403 || code == 451) co_return item(target, "unsupported", region, http_code, checked_at);
  if (code < 200 || code > 299) co_return item(target, "failed", region, http_code, checked_at);

  // The whole body is read; only its length and first bytes are kept, as
  // nothing past the phrase limit is searched.
  std::string head;
  std::uint64_t length = 0;
  while (true) {
    auto next = response->next_piece();
    auto piece = co_await std::move(next);
    if (!piece) co_return item(target, "failed", region, "响应读取失败", checked_at);
    // An empty piece marks the end of the body.
    if (piece->empty()) break;
    length += piece->size();
    if (head.size() < kPhraseLimit) {
      // With 49,000 bytes kept, a piece of 4,000 adds only 1,000 to the head, while the length
      // grows by the full 4,000.
      const std::size_t take = std::min(piece->size(), kPhraseLimit - head.size());
      head.append(reinterpret_cast<const char*>(piece->data()), take);
    }
  }
  // Below the limit the head is the whole page, so the search misses nothing: 49,999 bytes are
  // searched, 50,000 are not.
  const bool blocked = length < kPhraseLimit && region_block(head);
  if (target.check == "tiktok") {
    // Uses its own phrase and the limit of 20,000 bytes instead of the common test above.
    if (length < kTiktokLimit && head.find("not available") != std::string::npos)
      co_return item(target, "unsupported", region, "页面提示地区不可用", checked_at);
    co_return item(target, "supported", region, http_code, checked_at);
  }
  if (target.check == "youtube") {
    if (blocked) co_return item(target, "unsupported", region, "Premium 在出口地区不可用", checked_at);
    co_return item(target, "supported", region, "页面可访问 Premium", checked_at);
  }
  if (blocked) co_return item(target, "unsupported", region, "页面提示地区不可用", checked_at);
  co_return item(target, "supported", region, http_code, checked_at);
}

// A listener on the wildcard address accepts on all interfaces, but that address is no destination
// to connect to, so the loopback address of the same family takes its place. The port stays.
http::ExplicitProxy listener_proxy(const asio::ip::tcp::endpoint& listen) {
  asio::ip::address address = listen.address();
  if (address.is_unspecified())
    address = address.is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                              : asio::ip::address(asio::ip::address_v6::loopback());
  return http::ExplicitProxy{http::ExplicitProxy::Scheme::Http, address.to_string(), listen.port(), {}, {}};
}

asio::awaitable<koru_common::Result<nlohmann::json, std::string>> unlock_test(
    std::optional<asio::ip::tcp::endpoint> listen, std::optional<std::string> only, UnlockSettings settings) {
  if (!listen) co_return fail(std::string("请先连接节点再运行解锁测试"));
  const http::ExplicitProxy proxy = listener_proxy(*listen);

  http::ClientSettings client_settings;
  client_settings.user_agent = kUserAgent;
  client_settings.timeout = settings.timeout;
  client_settings.redirect = [](const boost::urls::url&,
                                std::span<const boost::urls::url> earlier) -> koru_common::Result<void, std::string> {
    // A redirect with 5 earlier addresses is followed, one with 6 ends the request with an error.
    if (earlier.size() > kMaxRedirects) return fail(std::string("too many redirects"));
    return {};
  };
  client_settings.extra_ca_file = settings.extra_ca_file;
  auto client = http::Client::build(std::move(client_settings));
  if (!client) co_return fail(std::string(client.error().text()));

  auto looking = exit_region(*client, proxy, settings.lookup_base);
  const std::string region = co_await std::move(looking);

  std::vector<UnlockTarget> chosen;
  if (!only) {
    chosen = settings.targets;
  } else {
    const std::string_view id = koru_common::unicode_text::trim(*only);
    // An id that is blank after trimming matches nothing and ends in the error below, unlike an
    // absent one, which selects all targets.
    for (const UnlockTarget& t : settings.targets)
      if (!id.empty() && t.id == id) chosen.push_back(t);
    if (chosen.empty()) co_return fail(std::string("未知的测试项"));
  }

  // Taken once, so the items and the result carry the same time.
  const std::string tested_at = settings.local_time ? settings.local_time() : local_time_now();
  const auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<ProbeRun>(ex);
  run->left = chosen.size();
  // Fills the slots before any probe starts, so each index is valid and a probe that ends by an
  // exception still leaves a "failed" item.
  for (const UnlockTarget& t : chosen) run->items.push_back(item(t, "failed", region, "网络错误", tested_at));
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    asio::co_spawn(ex, probe_into(run, i, chosen[i], region, tested_at, *client, proxy),
                   [run](const std::exception_ptr&) {
                     // fetch_sub returns the count before the subtraction: with 3 probes the
                     // completions see 3, 2 and 1, and the last sets the event. This runs after an
                     // exception too, so the wait still ends. The captured pointer keeps the run
                     // alive.
                     if (run->left.fetch_sub(1) == 1) run->done.set();
                   });
  }
  // With no targets no completion would set the event, and the wait would not end.
  if (!chosen.empty()) {
    auto waiting = run->done.wait();
    co_await std::move(waiting);
  }
  nlohmann::json items = nlohmann::json::array();
  // Moved out only after the wait, when no probe writes to the slots any more.
  for (auto& entry : run->items) items.push_back(std::move(entry));
  co_return nlohmann::json{{"tested_at", tested_at}, {"region", region}, {"items", std::move(items)}};
}

}  // namespace pendra_service
