#pragma once
// The user's own routing rules in "user_rules.json": a JSON array of
// [type, value, target] string arrays, written indented by two spaces.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/result.hpp>

#include "pendra_service/state_file.hpp"

namespace pendra_service {

inline constexpr std::string_view kUserRulesFileName = "user_rules.json";

struct UserRule {
  std::string type;
  std::string value;
  std::string target;
  friend bool operator==(const UserRule&, const UserRule&) = default;
};

// The rules of "user_rules.json" in `data_dir`. An inner array holds at least
// three strings (more are ignored; a shorter one is dropped); an element that
// is not an array of strings makes the whole file Damaged.
koru_common::Result<std::vector<UserRule>, StateFileError> read_user_rules(
    const std::filesystem::path& data_dir);

// The whole list to "user_rules.json.tmp", renamed over "user_rules.json".
// Errors: "规则序列化失败：{}", "规则文件写入失败 {path}：{reason}" (the
// temporary file) and "规则文件保存失败 {path}：{reason}" (the rename).
koru_common::Result<void, std::string> save_user_rules(const std::filesystem::path& data_dir,
                                                       const std::vector<UserRule>& rules);

}  // namespace pendra_service
