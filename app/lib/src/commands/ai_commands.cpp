// AI, assistant and connection-analysis commands.

#include <fmt/format.h>

#include <koru_common/unicode_text.hpp>
#include <pendra_service/service.hpp>

#include "commands/groups.hpp"

namespace pendra_app::commands {
namespace {

using nlohmann::json;

// The rule-based answer, phrased by the chat service when it can: the chat's
// text with the rule-based evidence, figures and proposal, or the rule-based
// answer itself with the chat's failure as "ai_error".
asio::awaitable<Answer> assistant(Call& c) {
  const std::string& question = c.args.text("question");
  // The rule-based answer is built before the chat is asked, so there is a complete answer to
  // return whichever way the chat goes.
  json rule = c.svc->assistant_answer(question);
  // The note below goes into this copy only, so the question in the call's arguments keeps the
  // user's own words.
  std::string asked = question;
  // The note is added only when "proposed" is an object with a string "label". It tells the chat
  // which step is already prepared and asks it to explain the result, not to send the user
  // elsewhere.
  if (auto p = rule.find("proposed"); p != rule.end() && p->is_object()) {
    if (auto label = p->find("label"); label != p->end() && label->is_string())
      asked += fmt::format("\n\n[系统已准备执行：{}。请围绕这一步回答它会产生什么结果，不要让用户自己手动去别的页面操作。]",
                           label->get<std::string>());
  }
  auto asking = c.svc->ai_ask(std::move(asked));
  auto chat = co_await std::move(asking);
  // A failed chat does not fail the command: the caller gets a normal answer with the reason in
  // "ai_error".
  if (!chat) {
    rule["ai_error"] = std::move(chat.error());
    co_return rule;
  }
  // A missing or non-string "answer" becomes an empty string here and is then handled like a blank
  // reply.
  const auto text = chat->find("answer");
  const std::string answer = text != chat->end() && text->is_string() ? text->get<std::string>() : std::string();
  // A reply of white space alone counts as none, and the rule-based answer goes out without the
  // chat's "ai_error".
  if (koru_common::unicode_text::trim(answer).empty()) co_return rule;
  const auto model = chat->find("model");
  const std::string model_name = model != chat->end() && model->is_string() ? model->get<std::string>() : "";
  // A model named "abc" gives the source "model:abc", an absent or empty name plain "model".
  json out = {{"answer", answer},
              {"source", model_name.empty() ? std::string("model") : "model:" + model_name},
              {"ai_error", nullptr}};
  // All five keys are written, with null for those the rules left out, so the shape of the answer
  // stays the same.
  for (const char* key : {"evidence", "metrics", "confidence", "insufficient_data", "proposed"})
    out[key] = rule.contains(key) ? rule[key] : json(nullptr);
  co_return out;
}

}  // namespace

void bind_ai(CommandTable& table) {
  table.bind("pendra_intelligence",
             TaskBody([](Call& c) -> asio::awaitable<Answer> { co_return c.svc->connection_analysis(); }));
  table.bind("pendra_assistant", TaskBody(&assistant));
  table.bind("pendra_ai_ask", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               auto asking = c.svc->ai_ask(c.args.text("question"));
               auto answer = co_await std::move(asking);
               co_return answer;
             }));
  table.bind("pendra_ai_status", TaskBody([](Call& c) -> asio::awaitable<Answer> { co_return c.svc->ai_status(); }));
  table.bind("pendra_ai_set", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               co_return c.svc->ai_set(c.args.text("provider"), c.args.optional_text("baseUrl"), c.args.text("key"),
                                       c.args.optional_text("model"));
             }));
  table.bind("pendra_ai_clear", TaskBody([](Call& c) -> asio::awaitable<Answer> { co_return c.svc->ai_clear(); }));
}

}  // namespace pendra_app::commands
