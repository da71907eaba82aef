#pragma once
// The two files of LAN sharing in the data folder: "lan.json" ({"enabled":
// true} or false, compact) and "lan_auth.bin" (the protected compact JSON
// {"pass":…,"user":…}, nothing before or after the blob). Both go through
// the atomic writer. The start-up reads them into the service's inputs:
//
//   in.lan_enabled = load_lan_enabled(data_dir);
//   in.lan_credentials = load_lan_credentials(data_dir / kLanAuthFileName, protector);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <koru_common/result.hpp>
#include <tarvo_engine/compiler.hpp>
#include <tarvo_profile/secret_protector.hpp>

namespace pendra_service {

inline constexpr std::string_view kLanFileName = "lan.json";
inline constexpr std::string_view kLanAuthFileName = "lan_auth.bin";

// True only for an object whose "enabled" is JSON true; a missing or
// unusable file is false.
bool load_lan_enabled(const std::filesystem::path& data_dir);
// Writes "lan.json" beside `auth_path` (nothing when it has no parent).
koru_common::Result<void, std::string> save_lan_enabled(const std::filesystem::path& auth_path, bool enabled);

// The credentials only when the file unprotects to an object whose "user"
// and "pass" are both strings; none otherwise.
std::optional<tarvo_engine::LanCredentials> load_lan_credentials(const std::filesystem::path& auth_path,
                                                                 const tarvo_profile::SecretProtector& protector);
// The credentials as the page gave them after the checks: the user trimmed,
// the password as it is. "开启局域网共享必须设置用户名", "入站口令至少 6 位
// （否则局域网内任何人都能直接用你的代理）" or "用户名/口令不能包含冒号或换行".
koru_common::Result<tarvo_engine::LanCredentials, std::string> check_lan_credentials(
    const std::optional<std::string>& user, const std::optional<std::string>& pass);
// Protects and writes them: "CryptProtectData 调用失败" or "保存入站凭据失败: {reason}".
koru_common::Result<void, std::string> save_lan_credentials(const std::filesystem::path& auth_path,
                                                            const tarvo_engine::LanCredentials& credentials,
                                                            const tarvo_profile::SecretProtector& protector);

}  // namespace pendra_service
