#include "pendra_service/user_rules.hpp"

#include <fmt/format.h>

#include <koru_common/fs.hpp>
#include <tarvo_profile/json_record.hpp>

#include "record_file.hpp"

namespace pendra_service {

namespace jr = tarvo_profile::json_record;
using koru_common::fail;

koru_common::Result<std::vector<UserRule>, StateFileError> read_user_rules(
    const std::filesystem::path& data_dir) {
  auto lists = detail::read_record_file<std::vector<std::vector<std::string>>>(data_dir / kUserRulesFileName);
  if (!lists) return fail(std::move(lists.error()));
  std::vector<UserRule> rules;
  for (auto& list : *lists)
    if (list.size() >= 3)
      rules.push_back(UserRule{std::move(list[0]), std::move(list[1]), std::move(list[2])});
  return rules;
}

koru_common::Result<void, std::string> save_user_rules(const std::filesystem::path& data_dir,
                                                       const std::vector<UserRule>& rules) {
  std::vector<std::vector<std::string>> lists;
  lists.reserve(rules.size());
  for (const UserRule& r : rules) lists.push_back({r.type, r.value, r.target});
  auto text = jr::write(lists);
  if (!text) return fail(fmt::format("规则序列化失败：{}", text.error().message));

  const std::filesystem::path path = data_dir / kUserRulesFileName;
  koru_common::fs::AtomicWriteOptions options;
  options.temp_path = data_dir / fmt::format("{}.tmp", kUserRulesFileName);
  auto written = koru_common::fs::write_atomic(path, *text, options);
  if (!written) {
    const auto& e = written.error();
    if (e.step == koru_common::fs::AtomicWriteStep::Rename)
      return fail(fmt::format("规则文件保存失败 {}：{}", path.string(), e.cause.message()));
    return fail(fmt::format("规则文件写入失败 {}：{}", e.path.string(), e.cause.message()));
  }
  return {};
}

}  // namespace pendra_service
