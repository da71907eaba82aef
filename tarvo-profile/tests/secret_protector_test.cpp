// Secrets at rest: round trip through a key file made on first use (0600 in
// a 0700 folder), a blob that another user, another key file or any changed
// byte cannot open, the state folder's place, and key files that are unsafe
// or damaged.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "koru_test/peer_process.hpp"
#include "support/files.hpp"
#include "tarvo_profile/secret_protector.hpp"

namespace {

using tarvo_profile::SecretProtector;
using koru_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Each test drives SecretProtector against real files in its own TempDir, so the file system
// checks look at what was truly written. The first protect makes the key file, and the tests that
// tamper with a blob or a key file therefore call protect before anything else. The uid is a
// constructor argument, which lets one process play two users. Refusals come back as results
// without a value, and their error text is read only where it matters. The last test changes the
// environment of the whole process and puts it back at its end.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The zero byte and 0xff show that a secret is counted bytes and not text: code that stopped at
// the zero would return 8 bytes instead of 10.
const Bytes kSecret = {'l', 'a', 'n', ' ', 'p', 'a', 's', 's', 0, 0xff};

TEST(SecretProtector, RoundTripsUnderAKeyFileMadeOnFirstUse) {
  TempDir dir;
  const auto key_file = dir.path() / "state" / "pendra" / "secret.key";
  SecretProtector p(key_file, 1000);
  EXPECT_FALSE(p.unprotect(Bytes(40, 1))) << "nothing opens before a key exists";
  EXPECT_FALSE(std::filesystem::exists(key_file)) << "opening never makes a key";
  auto blob = p.protect(kSecret);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
  EXPECT_EQ(std::filesystem::file_size(key_file), 32u);
  // The ciphertext is as long as the secret, so the blob has a fixed overhead of 29 bytes: 1 + 12
  // + 10 + 16 = 39 here.
  EXPECT_EQ(blob->size(), 1 + 12 + kSecret.size() + 16);
  EXPECT_EQ(p.unprotect(*blob), kSecret);
  // The same key file serves a second protector of the same user, and a second
  // blob of the same secret differs (fresh nonce).
  auto again = SecretProtector(key_file, 1000).protect(kSecret);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);
  EXPECT_EQ(SecretProtector(key_file, 1000).unprotect(*again), kSecret);
  // An empty secret must open as a value that holds no bytes, which differs from a refusal.
  EXPECT_EQ(p.unprotect(*p.protect({})), Bytes{});
}

TEST(SecretProtector, OtherUserOtherKeyOrAnyChangedByteIsRefused) {
  TempDir dir;
  SecretProtector p(dir.path() / "secret.key", 1000);
  const Bytes blob = *p.protect(kSecret);

  EXPECT_FALSE(SecretProtector(dir.path() / "secret.key", 1001).unprotect(blob)) << "the uid is in the associated data";
  TempDir other;
  // This protect makes the second key file. Without it the next check would fail for want of a key
  // and prove nothing about a wrong one.
  ASSERT_TRUE(SecretProtector(other.path() / "secret.key", 1000).protect(kSecret));
  EXPECT_FALSE(SecretProtector(other.path() / "secret.key", 1000).unprotect(blob)) << "another user's key";
  for (std::size_t i = 0; i < blob.size(); ++i) {
    Bytes changed = blob;
    changed[i] ^= 0x01;
    EXPECT_FALSE(p.unprotect(changed)) << i;
  }
  EXPECT_FALSE(p.unprotect(Bytes(blob.begin(), blob.end() - 1)));
  EXPECT_FALSE(p.unprotect(Bytes(blob.begin(), blob.begin() + 28))) << "shorter than header and tag";
}

TEST(SecretProtector, UnsafeOrDamagedKeyFilesAreRefusedNotReplaced) {
  TempDir dir;
  const auto key_file = dir.path() / "secret.key";
  SecretProtector p(key_file, 1000);
  const Bytes blob = *p.protect(kSecret);

  ::chmod(key_file.c_str(), 0644);
  auto open_to_others = p.unprotect(blob);
  ASSERT_FALSE(open_to_others);
  EXPECT_NE(open_to_others.error().find("open to other users"), std::string::npos) << open_to_others.error();
  EXPECT_FALSE(p.protect(kSecret)) << "no new secret under a key others can read";

  ::chmod(key_file.c_str(), 0600);
  // With the mode back at 0600 the length is the one fault left: 31 of the 32 bytes are written
  // back.
  const std::string kept = tarvo_profile_test::slurp(key_file);
  tarvo_profile_test::spill(key_file, kept.substr(0, 31));
  auto damaged = p.protect(kSecret);
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().find("damaged (31 bytes)"), std::string::npos) << damaged.error();
  EXPECT_EQ(std::filesystem::file_size(key_file), 31u) << "a damaged key is never replaced";
}

TEST(SecretProtector, StateFolderFollowsXdgStateHomeElseHome) {
  // setenv may invalidate what getenv returned, so the values are copied first; the old pointers
  // serve later just to tell unset from empty.
  const char* old_state = std::getenv("XDG_STATE_HOME");
  const char* old_home = std::getenv("HOME");
  const std::string keep_state = old_state ? old_state : "";
  const std::string keep_home = old_home ? old_home : "";
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_STATE_HOME", "/var/state-of-someone", 1);
  EXPECT_EQ(SecretProtector::state_folder(), "/var/state-of-someone/pendra");
  ::setenv("XDG_STATE_HOME", "relative/state", 1);
  // A relative XDG_STATE_HOME counts as unset, so HOME decides.
  EXPECT_EQ(SecretProtector::state_folder(), "/home/someone/.local/state/pendra");
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(SecretProtector::state_folder(), "/home/someone/.local/state/pendra");
  EXPECT_EQ(SecretProtector::for_current_user().key_file(), "/home/someone/.local/state/pendra/secret.key");
  // The checks above are EXPECT, not ASSERT, so a failure among them still reaches these two
  // restoring lines.
  old_state ? ::setenv("XDG_STATE_HOME", keep_state.c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
  old_home ? ::setenv("HOME", keep_home.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
