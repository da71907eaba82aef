#pragma once
// Secrets at rest for the current user: the stand-in, on this platform, for
// the per-user data protection of the desktop system. A secret is sealed with
// AES-256-GCM under a key of the user's own, kept in an owner-only file
// outside the data folder, with the user id in the associated data: a blob
// opens only for the same user with the same key file.
//
//   auto protector = SecretProtector::for_current_user();
//   auto blob = protector.protect(bytes);
//   auto again = protector.unprotect(*blob);

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <koru_common/result.hpp>

namespace tarvo_profile {

class SecretProtector {
 public:
  // The key file's name in the state folder.
  static constexpr std::string_view kKeyFileName = "secret.key";

  // $XDG_STATE_HOME/pendra when that is an absolute path, else
  // $HOME/.local/state/pendra. Reads the environment on every call.
  static std::filesystem::path state_folder();
  // The protector of the calling process's user, keyed in state_folder().
  static SecretProtector for_current_user();

  SecretProtector(std::filesystem::path key_file, uid_t uid);

  // The blob: a version byte, the 12-byte nonce, the ciphertext and the tag.
  // The key file (and its folder, 0700) is made on first use; errors name the
  // key file and the system's reason.
  koru_common::Result<std::vector<std::uint8_t>, std::string> protect(std::span<const std::uint8_t> secret) const;
  // The secret, or an error when the blob is malformed, was made for another
  // user or key, or was changed.
  koru_common::Result<std::vector<std::uint8_t>, std::string> unprotect(std::span<const std::uint8_t> blob) const;

  const std::filesystem::path& key_file() const noexcept { return key_file_; }

 private:
  std::filesystem::path key_file_;
  uid_t uid_;
};

}  // namespace tarvo_profile
