#pragma once
// The key of the profile store file: 32 random bytes kept protected for the
// current user in "profile.key" in the data folder, made on the first start
// and never replaced afterwards.
//
//   auto opened = open_profile_key(data_folder, SecretProtector::for_current_user());
//   auto store = ProfileStore::load(data_folder / "profiles.json", opened.provider);

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <koru_common/result.hpp>

#include "tarvo_profile/key_provider.hpp"
#include "tarvo_profile/secret_protector.hpp"

namespace tarvo_profile {

inline constexpr std::string_view kProfileKeyFileName = "profile.key";

// Holds the key that start-up loaded and hands out copies; never fails.
class DpapiKeyProvider final : public KeyProvider {
 public:
  explicit DpapiKeyProvider(const Key& key) : key_(key) {}
  ~DpapiKeyProvider() override;
  DpapiKeyProvider(const DpapiKeyProvider&) = delete;
  DpapiKeyProvider& operator=(const DpapiKeyProvider&) = delete;

  std::string describe() const override { return "DpapiKeyProvider(..)"; }
  koru_common::Result<Key, StoreError> key() const override { return key_; }

 private:
  Key key_;
};

// The key of "profile.key" in `data_folder`. A missing file gets a new key,
// protected and written without replacing a file that appeared meanwhile.
// Errors: "写入密钥文件失败: <reason>", "读取密钥文件失败: <reason>",
// "密钥长度异常: <n> 字节", or the protector's own text.
koru_common::Result<Key, std::string> load_profile_key(const std::filesystem::path& data_folder,
                                                       const SecretProtector& protector);

struct ProfileKey {
  // Absent when the key could not be loaded: the store then keeps its file
  // in the plain form.
  std::shared_ptr<const KeyProvider> provider;
  // Why there is no provider.
  std::optional<std::string> fallback_reason;
};

// Start-up's step: load_profile_key, and on failure the error event
// "profile encryption unavailable; falling back to PLAINTEXT storage"
// (field "error") and no provider.
ProfileKey open_profile_key(const std::filesystem::path& data_folder, const SecretProtector& protector);

}  // namespace tarvo_profile
