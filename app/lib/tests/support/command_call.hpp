#pragma once
// One command through the table, as the door calls it, waited for.
//
//   auto answer = pendra_app_test::call(table, app, "pendra_logs", {{"n", 3}});

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pendra_app/app.hpp"
#include "pendra_app/command_table.hpp"

namespace pendra_app_test {

inline pendra_app::Answer call(const pendra_app::CommandTable& table, pendra_app::App& app, std::string_view name,
                               const nlohmann::json& args = nlohmann::json::object(),
                               std::chrono::seconds limit = std::chrono::seconds(90)) {
  auto answer = std::make_shared<std::promise<pendra_app::Answer>>();
  auto future = answer->get_future();
  if (!table.invoke(app, name, &args, [answer](pendra_app::Answer a) { answer->set_value(std::move(a)); }))
    return koru_common::fail(pendra_app::not_found(name));
  if (future.wait_for(limit) != std::future_status::ready)
    return koru_common::fail(std::string("no answer within the limit"));
  return future.get();
}

// The failure text of an answer, or "ok: <value>" for a success.
inline std::string text_of(const pendra_app::Answer& a) { return a ? "ok: " + a->dump() : a.error(); }

}  // namespace pendra_app_test
