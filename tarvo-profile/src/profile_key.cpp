/*
 * Supplies the key for profile encryption, which is stored in the data folder only in the form the
 * protector gives it. load_profile_key() looks for the file, has a new key made when the look-up
 * fails, and otherwise reads and unprotects what is there. open_profile_key() wraps the result in
 * a provider, or turns a failure into a null provider with the error text.
 */
#include "tarvo_profile/profile_key.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <openssl/mem.h>

#include <koru_common/fs.hpp>
#include <koru_common/log.hpp>

#include "aes_gcm.hpp"

namespace tarvo_profile {

namespace {

namespace stdfs = std::filesystem;
using koru_common::fail;

constexpr std::string_view kTarget = "tarvo_profile::profile_key";

}  // namespace

// OPENSSL_cleanse is used because a plain memset on storage about to die may be optimised away.
DpapiKeyProvider::~DpapiKeyProvider() { OPENSSL_cleanse(key_.data(), key_.size()); }

namespace {

// A new key, protected and written; nullopt when another start wrote the file
// first (that key is then read like any other).
koru_common::Result<std::optional<Key>, std::string> create_profile_key(const stdfs::path& data_folder,
                                                                        const stdfs::path& path,
                                                                        const SecretProtector& protector) {
  Key key{};
  aes_gcm::random_bytes(key);
  auto blob = protector.protect(key);
  if (!blob) {
    OPENSSL_cleanse(key.data(), key.size());
    return fail(std::move(blob.error()));
  }
  koru_common::fs::AtomicWriteOptions options;
  // The temporary file lies in the same folder as the key file, because a rename cannot cross file
  // systems.
  options.temp_path = data_folder / fmt::format(".{}.tmp", kProfileKeyFileName);
  options.replace = false;  // a key file never gives way to another
  const std::string_view bytes(reinterpret_cast<const char*>(blob->data()), blob->size());
  auto written = koru_common::fs::write_atomic(path, bytes, options);
  if (written) return std::optional<Key>(key);
  OPENSSL_cleanse(key.data(), key.size());
  // Two starts may both find no file. The one whose rename comes second lands here, drops its own
  // key and returns an empty optional, so the caller reads the winner's file and both end up with
  // the same key.
  if (written.error().step == koru_common::fs::AtomicWriteStep::Rename &&
      written.error().cause.kind() == koru_common::IoErrorKind::AlreadyExists)
    return std::optional<Key>();
  return fail("写入密钥文件失败: " + written.error().cause.message());
}

}  // namespace

koru_common::Result<Key, std::string> load_profile_key(const stdfs::path& data_folder,
                                                       const SecretProtector& protector) {
  const stdfs::path path = data_folder / kProfileKeyFileName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    auto made = create_profile_key(data_folder, path, protector);
    if (!made) return fail(std::move(made.error()));
    // An empty optional falls through to the read below.
    if (*made) return **made;
  }
  auto blob = koru_common::fs::read_file(path);
  if (!blob) return fail("读取密钥文件失败: " + blob.error());
  const std::span<const std::uint8_t> blob_bytes(reinterpret_cast<const std::uint8_t*>(blob->data()),
                                                 blob->size());
  auto plain = protector.unprotect(blob_bytes);
  if (!plain) return fail(std::move(plain.error()));
  const std::size_t size = plain->size();
  Key key{};
  // Copied only when the length fits, as key has a fixed size. The unprotected bytes are wiped
  // before the length error is returned, so both outcomes clear them.
  if (size == key.size()) std::copy(plain->begin(), plain->end(), key.begin());
  OPENSSL_cleanse(plain->data(), plain->size());
  if (size != key.size()) return fail(fmt::format("密钥长度异常: {} 字节", size));
  return key;
}

ProfileKey open_profile_key(const stdfs::path& data_folder, const SecretProtector& protector) {
  auto key = load_profile_key(data_folder, protector);
  if (!key) {
    koru_common::log::error(kTarget, "profile encryption unavailable; falling back to PLAINTEXT storage",
                            {{"error", key.error()}});
    // Callers must check the provider for null; the second member then holds the reason, and is
    // empty on success.
    return {nullptr, std::move(key.error())};
  }
  auto provider = std::make_shared<const DpapiKeyProvider>(*key);
  OPENSSL_cleanse(key->data(), key->size());
  return {std::move(provider), std::nullopt};
}

}  // namespace tarvo_profile
