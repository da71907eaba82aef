#pragma once
// One command through the table, as the door calls it, waited for.
//
//   auto answer = pendra_app_test::call(table, app, "pendra_logs", {{"n", 3}});

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "pendra_app/app.hpp"
#include "pendra_app/command_table.hpp"

namespace pendra_app_test {

// An answer as the page reads it: the JSON value (a written text parsed
// back; a text that is not JSON is a failure), or the failure text.
using Answered = koru_common::Result<nlohmann::json, std::string>;

inline Answered read(pendra_app::Answer a) {
  if (!a) return koru_common::fail(std::move(a.error().text));
  if (auto* written = std::get_if<pendra_app::JsonText>(&*a)) {
    auto value = nlohmann::json::parse(written->text, nullptr, false);
    if (value.is_discarded())
      return koru_common::fail("the written answer is no JSON text: " + written->text);
    return value;
  }
  return std::move(std::get<nlohmann::json>(*a));
}

inline Answered call(const pendra_app::CommandTable& table, pendra_app::App& app, std::string_view name,
                               const nlohmann::json& args = nlohmann::json::object(),
                               std::chrono::seconds limit = std::chrono::seconds(90)) {
  auto answer = std::make_shared<std::promise<pendra_app::Answer>>();
  auto future = answer->get_future();
  if (!table.invoke(app, name, &args, [answer](pendra_app::Answer a) { answer->set_value(std::move(a)); }))
    return koru_common::fail(pendra_app::not_found(name));
  if (future.wait_for(limit) != std::future_status::ready)
    return koru_common::fail(std::string("no answer within the limit"));
  return read(future.get());
}

// The failure text of an answer, or "ok: <value>" for a success.
inline std::string text_of(const Answered& a) { return a ? "ok: " + a->dump() : a.error(); }

}  // namespace pendra_app_test
