/*
 * Puts one question to a chat model over HTTP, either at a provider the user configured or at the
 * built-in service, and turns the outcome into a JSON answer or a text for the user. Both ways
 * build a body, send it through dump and post_json, and pick strings out of the parsed reply with
 * string_at. Transport and parse failures come back as Failed, while an HTTP error with a JSON
 * body is still a Reply that the caller has to judge. Nothing is kept between calls.
 */
#include "pendra_service/ai_chat.hpp"

#include <fmt/format.h>

#include <koru_common/unicode_text.hpp>
#include <tarvo_runtime/http_client.hpp>

namespace pendra_service {
namespace {

namespace http = tarvo_runtime::http;
namespace ut = koru_common::unicode_text;
using koru_common::fail;
using json = nlohmann::json;
using Answer = koru_common::Result<json, std::string>;

// The assistant's instructions to a provider of the user's own.
constexpr std::string_view kSystemPrompt =
    "你是 Pendra（一款 Windows 桌面代理客户端）内置的网络助手。回答纪律：1. 语言跟随用户提问语言，中文提问用简体中文；先给结论，再给 1-3 条可执行建议，全篇不超过 200 字。2. 只使用「运行状态摘要」里出现的数字和事实；摘要里没有的项目（如成功率、延迟样本）必须说明「当前无样本/未测量」，禁止猜测或编造具体数值。3. 未连接或未选节点时，先讲清当前状态，再给下一步（选节点、开启代理），不要假设已经在运行。4. 与代理、网络、本软件使用无关的问题，礼貌拒绝并把话题拉回本软件。5. 看到「系统已准备执行：…」时，说明界面上的确认按钮已经承载这一步：直接讲它会带来什么结果和注意点，不要让用户自己去别的页面手动操作。6. 不确定就明说不知道，不要用「可能」「一般来说」堆砌空话。7. 回答里不要出现端口号、协议名、内部字段名（如 SOCKS5、127.0.0.1、last_probe_ms、rule 模式），一律换成用户能懂的说法（如「已连接日本 01」「分流模式」）。8. 样本数少于 5 次时，明确说「样本偏少，仅供参考」，不要用百分比下结论。";

// A chat answer is text; anything this large is not one.
constexpr std::uint64_t kMaxAnswerBody = 4 * 1024 * 1024;

// Bytes that are not valid UTF-8 become the replacement character; with the default handler dump
// would throw on them.
std::string dump(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

// A missing step and a value of another type both give an empty string, so callers test only for
// empty. With {"choices": []}, "/choices/0/message/content" stops at contains, where at alone
// would throw.
std::string string_at(const json& doc, const char* pointer) {
  const json::json_pointer p(pointer);
  if (!doc.contains(p)) return {};
  const json& v = doc.at(p);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The text with every copy of the key masked: a provider may quote the key
// it refused, and the page shows what it says.
std::string without_key(std::string text, std::string_view key) {
  // An empty key is found at every position and would insert masks without end.
  if (key.empty()) return text;
  const std::string mask = mask_api_key(key);
  // The search goes on behind the inserted mask, which keeps it finite: the key "*" has the mask
  // "****", which holds the key again.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + mask.size()))
    text.replace(at, key.size(), mask);
  return text;
}

// The status is carried unjudged: a 401 or 500 with a JSON body is a Reply, not a Failed.
struct Reply {
  int status = 0;
  json body;
};

// POSTs the JSON body and reads the answer as JSON: the reply, or which step
// failed (sent: no answer arrived; otherwise the body was no JSON).
struct Failed {
  bool answered = false;
  std::string client_error;  // the client could not be built
};

// Parameters are taken by value so that they live in the coroutine frame across both awaits.
asio::awaitable<koru_common::Result<Reply, Failed>> post_json(std::string url, http::HeaderPairs headers,
                                                               std::string body,
                                                               std::chrono::milliseconds timeout) {
  http::ClientSettings settings;
  settings.timeout = timeout;
  auto client = http::Client::build(std::move(settings));
  if (!client) co_return fail(Failed{false, std::string(client.error().text())});
  headers.emplace_back("Content-Type", "application/json");
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.max_body = kMaxAnswerBody;
  auto sending = client->send(std::move(request));
  auto response = co_await std::move(sending);
  // The default Failed means that no answer arrived. Later failures set `answered`, and the
  // callers choose their text by it.
  if (!response) co_return fail(Failed{});
  const int status = response->status();
  auto reading = response->text();
  auto text = co_await std::move(reading);
  if (!text) co_return fail(Failed{true, {}});
  // With exceptions turned off, a syntax error gives a discarded value, for instance when the body
  // is an HTML error page.
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded()) co_return fail(Failed{true, {}});
  co_return Reply{status, std::move(doc)};
}

}  // namespace

// Only the base comes from the endpoints; the model is fixed here. The match is exact, so "OpenAI"
// gives nullopt.
std::optional<AiPreset> ai_preset(const AiEndpoints& e, std::string_view provider) {
  if (provider == "openai") return AiPreset{e.openai_base, "gpt-4o-mini"};
  if (provider == "deepseek") return AiPreset{e.deepseek_base, "deepseek-chat"};
  if (provider == "zhigpu") return AiPreset{e.zhigpu_base, "glm-4.7-flash"};
  return std::nullopt;
}

// Counts characters rather than bytes, so a cut never splits a multi-byte one. "sk-abcdefgh" has
// 11 characters: the head ends at starts[4], the tail begins at starts[7], and the result is
// "sk-a…efgh". With eight or fewer, head and tail would show the whole key, hence the plain mask.
std::string mask_api_key(std::string_view key) {
  const std::string_view k = ut::trim(key);
  std::vector<std::size_t> starts;  // byte offset of every character
  for (std::size_t i = 0; i < k.size(); i += ut::char_len(k.substr(i))) starts.push_back(i);
  if (starts.size() <= 8) return "****";
  return fmt::format("{}…{}", k.substr(0, starts[4]), k.substr(starts[starts.size() - 4]));
}

// Accepts a bare host, a versioned base or the full endpoint: "host/" becomes
// "host/v1/chat/completions", "host/api/v4" becomes "host/api/v4/chat/completions", and a base
// already ending in "chat/completions" loses at most its trailing slashes.
std::string chat_completions_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.ends_with("chat/completions")) return std::string(base);
  const auto slash = base.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? base : base.substr(slash + 1);
  // Only the "v" and the first digit count, so "v1beta" is taken as a version too.
  const bool version = last.size() >= 2 && last[0] == 'v' && last[1] >= '0' && last[1] <= '9';
  return fmt::format("{}{}", base, version ? "/chat/completions" : "/v1/chat/completions");
}

std::string ai_user_message(std::string_view question, std::string_view summary) {
  if (summary.empty()) return std::string(question);
  return fmt::format("【运行状态摘要】\n{}\n\n【用户提问】\n{}", summary, question);
}

asio::awaitable<Answer> ask_provider(AiConfig config, std::string question, std::string summary,
                                     std::chrono::milliseconds timeout) {
  const json body = {{"max_tokens", 2000},
                     {"messages",
                      json::array({{{"content", kSystemPrompt}, {"role", "system"}},
                                   {{"content", ai_user_message(question, summary)}, {"role", "user"}}})},
                     {"model", config.model},
                     {"temperature", 0.5}};
  http::HeaderPairs headers;
  headers.emplace_back("Authorization", "Bearer " + config.key);
  auto posting = post_json(chat_completions_url(config.base_url), std::move(headers), dump(body), timeout);
  auto reply = co_await std::move(posting);
  if (!reply) {
    if (!reply.error().client_error.empty()) co_return fail(std::move(reply.error().client_error));
    if (!reply.error().answered) co_return fail(fmt::format("无法连接 {}（不影响代理功能）", config.provider));
    co_return fail(std::string("AI 服务响应异常"));
  }
  // Content wins over the status, which is looked at only when the trimmed content is empty.
  const std::string content = std::string(ut::trim(string_at(reply->body, "/choices/0/message/content")));
  if (!content.empty())
    co_return json{{"answer", without_key(content, config.key)}, {"model", config.model}, {"remaining", -1}};
  if (reply->status == 401 || reply->status == 403)
    co_return fail(std::string("API Key 无效或无权限，请检查设置 → AI 助手"));
  if (reply->status == 429) co_return fail(std::string("你配置的 AI 模型限流中，请稍后再试"));
  // 401, 403 and 429 have had their own texts by now, so the provider's message is quoted for the
  // other statuses only.
  if (auto message = string_at(reply->body, "/error/message"); !message.empty())
    co_return fail(fmt::format("AI 服务返回错误：{}", without_key(std::move(message), config.key)));
  co_return fail(fmt::format("AI 服务返回异常（HTTP {}）", reply->status));
}

asio::awaitable<Answer> ask_builtin(std::string base, std::string install_id, std::string question,
                                    std::string summary, std::chrono::milliseconds timeout) {
  const json body = {{"context", std::move(summary)}, {"install_id", std::move(install_id)},
                     {"question", std::move(question)}};
  auto posting = post_json(base + "/v1/ai/ask", {}, dump(body), timeout);
  auto reply = co_await std::move(posting);
  if (!reply) {
    if (!reply.error().client_error.empty()) co_return fail(std::move(reply.error().client_error));
    if (!reply.error().answered) co_return fail(std::string("AI 服务暂时不可达（不影响代理功能）"));
    co_return fail(std::string("AI 服务响应异常"));
  }
  const json& doc = reply->body;
  // An empty object is refused like a non-object; past this line doc is an object with at least
  // one member.
  if (!doc.is_object() || doc.empty()) co_return fail(std::string("AI 请求被拒绝：unknown"));
  // The body's own "status" member decides here; the HTTP status is not consulted.
  if (string_at(doc, "/status") == "ok") {
    // Stays 0 when the member is missing, negative or not an integer; 3.0 parses as a float and so
    // counts as 0 too.
    std::uint64_t remaining = 0;
    if (auto it = doc.find("remaining"); it != doc.end() && it->is_number_unsigned())
      remaining = it->get<std::uint64_t>();
    else if (it != doc.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
      remaining = static_cast<std::uint64_t>(it->get<std::int64_t>());
    co_return json{{"answer", string_at(doc, "/answer")}, {"model", string_at(doc, "/model")},
                   {"remaining", remaining}};
  }
  // A refusal without a string "reason" ends in the last return as "unknown".
  const auto reason_it = doc.find("reason");
  const std::string reason =
      reason_it != doc.end() && reason_it->is_string() ? reason_it->get<std::string>() : std::string("unknown");
  if (reason == "daily_limit")
    co_return fail(std::string(
        "今日内置 AI 次数已用完（每设备每日 50 次），可在设置 → AI 助手 改用自己的 Key 解除限制"));
  if (reason == "upstream_error") co_return fail(std::string("AI 模型暂时繁忙，请稍后再试"));
  if (reason == "ai_not_configured") co_return fail(std::string("AI 服务未配置"));
  co_return fail(fmt::format("AI 请求被拒绝：{}", reason));
}

}  // namespace pendra_service
