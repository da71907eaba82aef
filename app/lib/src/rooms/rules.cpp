// The rules room: the summary of the built-in rule table and the user's own
// rules (list, add, delete).

#include <tarvo_engine/compiler.hpp>

#include <pendra_service/service.hpp>
#include <pendra_service/rooms/settings.hpp>

#include "rooms/rooms.hpp"

namespace pendra_app::rooms::rules {
namespace {

using nlohmann::json;

// Writes each rule as a [type, value, target] triple, the order in which the "add" argument takes
// them, and keeps the order of the vector.
json rules_json(const std::vector<pendra_service::UserRule>& rules) {
  // Started as an explicit array so that an empty rule list gives [] and not null.
  json out = json::array();
  for (const auto& r : rules) out.push_back(json::array({r.type, r.value, r.target}));
  return out;
}

// The built-in table's figures, counted afresh at every call.
json rules_summary(bool geosite) {
  // One pass fills all the figures; a row whose target is neither PROXY nor DIRECT counts in the
  // total alone.
  std::uint64_t lan_direct = 0, cn_direct = 0, proxy_services = 0;
  json samples = json::array();
  const auto rows = tarvo_engine::compiler::builtin_rules();
  for (const auto& row : rows) {
    if (row.target == "PROXY") {
      ++proxy_services;
      // Keeps the first eight PROXY values in table order, while the count above goes on: with 20
      // such rows, proxy_services is 20 and samples_proxy holds 8.
      if (samples.size() < 8) samples.push_back(row.value);
    } else if (row.target == "DIRECT") {
      if (row.value.contains('.') && !row.value.contains("::")) ++cn_direct;
      if (row.value.contains("127.") || row.value.contains("10.") || row.value.contains("192.168")) ++lan_direct;
    }
  }
  return json{{"total_builtin", rows.size()},   {"lan_direct", lan_direct},
              {"cn_direct", cn_direct},         {"proxy_services", proxy_services},
              {"samples_proxy", samples},       {"geoip_cn_direct", false},
              {"geosite", geosite},             {"fallback", "其余流量 → 代理"}};
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add({"pendra_rules", {}, true, Runs::Task}, TaskBody([](Call& c) -> asio::awaitable<Answer> {
               // The folder is asked for at each call, so the geosite flag reflects what that
               // folder offers now.
               auto reading = c.rooms().connection.core_data_folder();
               const std::filesystem::path folder = co_await std::move(reading);
               co_return rules_summary(tarvo_engine::compiler::geosite_available(folder));
             }));
  // One command serves three uses: "del" removes a rule, "add" appends one, and with neither it
  // only lists. Each successful use answers with the rule list in the same form.
  table.add({"pendra_user_rules", {{"add", ArgKind::OptionalTexts}, {"del", ArgKind::OptionalUnsigned}}, true,
             Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> {
               // A stored change reaches the running connection before the
               // answer, as a mode switch does.
               std::optional<std::vector<pendra_service::UserRule>> changed;
               // Tested first, so when both arguments are given only the deletion happens and
               // "add" is ignored.
               if (const auto del = c.args.optional_unsigned("del")) {
                 auto deleted = c.rooms().settings.delete_user_rule(static_cast<std::size_t>(*del));
                 if (!deleted) co_return koru_common::fail(std::move(deleted.error()));
                 changed = std::move(*deleted);
               } else if (const auto& add = c.args.optional_texts("add")) {
                 // Guards the three indexed reads below: an empty or two-element list ends here
                 // with the error, and elements after the third are ignored.
                 if (add->size() < 3) co_return koru_common::fail(std::string("规则参数不足：需要 [类型, 值, 目标]"));
                 auto added = c.rooms().settings.add_user_rule((*add)[0], (*add)[1], (*add)[2]);
                 if (!added) co_return koru_common::fail(std::move(added.error()));
                 changed = std::move(*added);
               }
               // Set only by a successful add or delete, so a plain listing never touches the
               // connection. If applying fails, the error is the answer in place of the list, and
               // nothing here takes the add or delete back.
               if (changed) {
                 auto applying = c.rooms().settings.apply_user_rules();
                 if (auto applied = co_await std::move(applying); !applied)
                   co_return koru_common::fail(std::move(applied.error()));
                 co_return rules_json(*changed);
               }
               co_return rules_json(c.rooms().settings.user_rules_copy());
             }));
}

}  // namespace pendra_app::rooms::rules
