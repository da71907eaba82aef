#include "tarvo_profile/secret_protector.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <openssl/mem.h>

#include <koru_common/fs.hpp>

#include "aes_gcm.hpp"

namespace tarvo_profile {

namespace {

namespace stdfs = std::filesystem;
using koru_common::fail;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kBlobVersion = 1;
constexpr std::size_t kHeader = 1 + aes_gcm::kNonceSize;

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Wiped when it goes.
struct KeyBytes {
  Key key{};
  ~KeyBytes() { OPENSSL_cleanse(key.data(), key.size()); }
};

std::string associated_data(uid_t uid) { return fmt::format("pendra secret v{} uid {}", kBlobVersion, uid); }

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The key file as it is: absent (nullopt), the key, or why it cannot be used.
koru_common::Result<std::optional<Key>, std::string> read_key(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Key>{};
    return fail(fmt::format("secret key file {}: {}", path.string(), os_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("secret key file {} is not a regular file", path.string()));
  if ((st.st_mode & 077) != 0)
    return fail(fmt::format("secret key file {} is open to other users (mode {:o})", path.string(),
                            st.st_mode & 0777));
  auto text = koru_common::fs::read_regular_file(path);
  if (!text) return fail(fmt::format("secret key file {}: {}", path.string(), text.error()));
  if (text->size() != std::tuple_size_v<Key>) {
    OPENSSL_cleanse(text->data(), text->size());
    return fail(fmt::format("secret key file {} is damaged ({} bytes)", path.string(), text->size()));
  }
  Key key{};
  std::copy(text->begin(), text->end(), key.begin());
  OPENSSL_cleanse(text->data(), text->size());
  return std::optional<Key>(key);
}

// A new key, written without replacing one that another process made first.
koru_common::Result<Key, std::string> create_key(const stdfs::path& path) {
  const stdfs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    if (folder.has_parent_path()) stdfs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(fmt::format("secret key folder {}: {}", folder.string(), os_text(errno)));
  }
  KeyBytes fresh;
  aes_gcm::random_bytes(fresh.key);
  koru_common::fs::AtomicWriteOptions options;
  options.replace = false;
  options.mode = 0600;
  const std::string_view text(reinterpret_cast<const char*>(fresh.key.data()), fresh.key.size());
  auto written = koru_common::fs::write_atomic(path, text, options);
  if (written) return fresh.key;
  if (written.error().cause.kind() != koru_common::IoErrorKind::AlreadyExists)
    return fail(fmt::format("secret key file {}: {}", path.string(), written.error().to_io_error().message()));
  auto theirs = read_key(path);
  if (!theirs) return fail(std::move(theirs.error()));
  if (!*theirs) return fail(fmt::format("secret key file {} vanished while it was made", path.string()));
  return **theirs;
}

koru_common::Result<Key, std::string> load_key(const stdfs::path& path, bool create) {
  auto existing = read_key(path);
  if (!existing) return fail(std::move(existing.error()));
  if (*existing) return **existing;
  if (!create) return fail(fmt::format("no secret key at {}", path.string()));
  return create_key(path);
}

}  // namespace

stdfs::path SecretProtector::state_folder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && stdfs::path(state).is_absolute()) return stdfs::path(state) / "pendra";
  const char* home = std::getenv("HOME");
  std::string base = home != nullptr ? home : "";
  if (base.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) base = pw->pw_dir;
  }
  return stdfs::path(base) / ".local" / "state" / "pendra";
}

SecretProtector SecretProtector::for_current_user() {
  return SecretProtector(state_folder() / kKeyFileName, ::getuid());
}

SecretProtector::SecretProtector(stdfs::path key_file, uid_t uid) : key_file_(std::move(key_file)), uid_(uid) {}

koru_common::Result<Bytes, std::string> SecretProtector::protect(std::span<const std::uint8_t> secret) const {
  auto loaded = load_key(key_file_, true);
  if (!loaded) return fail(std::move(loaded.error()));
  KeyBytes key{*loaded};
  OPENSSL_cleanse(loaded->data(), loaded->size());
  const aes_gcm::Nonce nonce = aes_gcm::uuid_v4_nonce();
  std::string sealed(secret.begin(), secret.end());
  auto ok = aes_gcm::seal_in_place(key.key, nonce, sealed, bytes_of(associated_data(uid_)));
  if (!ok) {
    OPENSSL_cleanse(sealed.data(), sealed.size());
    return fail("secret sealing failed: " + ok.error());
  }
  Bytes blob;
  blob.reserve(kHeader + sealed.size());
  blob.push_back(kBlobVersion);
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return blob;
}

koru_common::Result<Bytes, std::string> SecretProtector::unprotect(std::span<const std::uint8_t> blob) const {
  if (blob.size() < kHeader + aes_gcm::kTagSize || blob[0] != kBlobVersion)
    return fail(std::string("not a protected secret of this program"));
  auto loaded = load_key(key_file_, false);
  if (!loaded) return fail(std::move(loaded.error()));
  KeyBytes key{*loaded};
  OPENSSL_cleanse(loaded->data(), loaded->size());
  aes_gcm::Nonce nonce{};
  std::copy_n(blob.begin() + 1, aes_gcm::kNonceSize, nonce.begin());
  auto plain = aes_gcm::open(key.key, nonce, blob.subspan(kHeader), bytes_of(associated_data(uid_)));
  if (!plain) return fail(std::string("the secret does not open for this user (another account's or damaged)"));
  Bytes out(plain->begin(), plain->end());
  OPENSSL_cleanse(plain->data(), plain->size());
  return out;
}

}  // namespace tarvo_profile
