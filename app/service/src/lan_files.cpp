#include "pendra_service/lan_files.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/mem.h>

#include <koru_common/unicode_text.hpp>

#include "pendra_service/state_file.hpp"

namespace pendra_service {
namespace {

using koru_common::fail;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Clears a text that held the password before it is let go.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

bool load_lan_enabled(const std::filesystem::path& data_dir) {
  auto text = read_state_text(data_dir / kLanFileName);
  if (!text) return false;
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return false;
  const auto it = doc.find("enabled");
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

koru_common::Result<void, std::string> save_lan_enabled(const std::filesystem::path& auth_path, bool enabled) {
  if (!auth_path.has_parent_path()) return {};
  const std::string_view text = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
  if (auto written = write_file_atomic(auth_path.parent_path() / kLanFileName, text); !written)
    return fail(written.error().message());
  return {};
}

std::optional<tarvo_engine::LanCredentials> load_lan_credentials(const std::filesystem::path& auth_path,
                                                                 const tarvo_profile::SecretProtector& protector) {
  auto blob = read_state_bytes(auth_path);
  if (!blob) return std::nullopt;
  auto plain = protector.unprotect(bytes_of(*blob));
  if (!plain) return std::nullopt;
  Wiped json{std::string(plain->begin(), plain->end())};
  OPENSSL_cleanse(plain->data(), plain->size());
  const auto doc = nlohmann::json::parse(json.text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto user = doc.find("user");
  const auto pass = doc.find("pass");
  if (user == doc.end() || pass == doc.end() || !user->is_string() || !pass->is_string()) return std::nullopt;
  return tarvo_engine::LanCredentials{user->get<std::string>(), pass->get<std::string>()};
}

koru_common::Result<tarvo_engine::LanCredentials, std::string> check_lan_credentials(
    const std::optional<std::string>& user, const std::optional<std::string>& pass) {
  const std::string name(koru_common::unicode_text::trim(user.value_or("")));
  const std::string& password = pass ? *pass : std::string();
  if (name.empty()) return fail(std::string("开启局域网共享必须设置用户名"));
  if (password.size() < 6) return fail(std::string("入站口令至少 6 位（否则局域网内任何人都能直接用你的代理）"));
  if (name.find_first_of(":\n") != std::string::npos || password.find('\n') != std::string::npos)
    return fail(std::string("用户名/口令不能包含冒号或换行"));
  return tarvo_engine::LanCredentials{name, password};
}

koru_common::Result<void, std::string> save_lan_credentials(const std::filesystem::path& auth_path,
                                                            const tarvo_engine::LanCredentials& credentials,
                                                            const tarvo_profile::SecretProtector& protector) {
  // Keys in byte order: "pass", then "user".
  const nlohmann::json object = {{"pass", credentials.password}, {"user", credentials.username}};
  Wiped json;
  try {
    json.text = object.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(e.what()));
  }
  auto blob = protector.protect(bytes_of(json.text));
  if (!blob) return fail(std::string("CryptProtectData 调用失败"));
  const std::string_view bytes(reinterpret_cast<const char*>(blob->data()), blob->size());
  if (auto written = write_file_atomic(auth_path, bytes); !written)
    return fail(fmt::format("保存入站凭据失败: {}", written.error().message()));
  return {};
}

}  // namespace pendra_service
