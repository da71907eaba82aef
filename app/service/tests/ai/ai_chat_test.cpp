// Where a question to the user's provider goes and what it says: the
// endpoint joined to the base URL, and the user message with or without the
// state summary.

#include <gtest/gtest.h>

#include "pendra_service/ai_chat.hpp"

namespace pendra_service {
namespace {

TEST(ChatCompletionsUrl, JoinsTheEndpointToTheBase) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.example.com/v1/", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1/chat/completions/", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/openai/chat/completions", "https://api.example.com/openai/chat/completions"},
      {"https://open.example.cn/api/paas/v4", "https://open.example.cn/api/paas/v4/chat/completions"},
      {"https://api.example.com/v1beta//", "https://api.example.com/v1beta/chat/completions"},
      // "v" and a letter is no version; nor is a lone "v".
      {"https://api.example.com/version", "https://api.example.com/version/v1/chat/completions"},
      {"https://api.example.com/v", "https://api.example.com/v/v1/chat/completions"},
      {"https://api.example.com/api", "https://api.example.com/api/v1/chat/completions"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(chat_completions_url(base), url) << base;
}

TEST(AiUserMessage, TheSummaryGoesBeforeTheQuestionWhenThereIsOne) {
  EXPECT_EQ(ai_user_message("为什么慢", ""), "为什么慢");
  EXPECT_EQ(ai_user_message("为什么慢", R"({"mode":"rule"})"),
            "【运行状态摘要】\n{\"mode\":\"rule\"}\n\n【用户提问】\n为什么慢");
}

}  // namespace
}  // namespace pendra_service
