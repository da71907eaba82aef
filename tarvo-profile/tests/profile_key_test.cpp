// The profile key: made once and then read back unchanged, the failure texts
// of each step, and start-up's fallback to the plain form with its event.

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include <koru_common/log.hpp>

#include "koru_test/peer_process.hpp"
#include "support/files.hpp"
#include "tarvo_profile/profile_key.hpp"

namespace {

namespace log = koru_common::log;
using tarvo_profile::Key;
using tarvo_profile::SecretProtector;
using tarvo_profile_test::slurp;
using tarvo_profile_test::spill;
using koru_test::TempDir;

std::string loaded(const std::filesystem::path& data, const SecretProtector& p) {
  auto key = tarvo_profile::load_profile_key(data, p);
  return key ? "ok" : key.error();
}

TEST(ProfileKey, MadeOnceThenReadBackAndNeverReplaced) {
  TempDir state, data;
  const SecretProtector p(state.path() / "secret.key", 1000);
  auto first = tarvo_profile::load_profile_key(data.path(), p);
  ASSERT_TRUE(first) << first.error();
  const auto file = data.path() / "profile.key";
  const std::string blob = slurp(file);
  EXPECT_EQ(blob.size(), 1 + 12 + 32 + 16u) << "the protected form, not the key";
  EXPECT_EQ(blob.find(std::string(first->begin(), first->end())), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(data.path() / ".profile.key.tmp"));

  auto second = tarvo_profile::load_profile_key(data.path(), p);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(slurp(file), blob);
}

TEST(ProfileKey, EachFailureHasItsText) {
  TempDir state, data;
  const SecretProtector p(state.path() / "secret.key", 1000);

  // Protected, but 31 bytes long.
  const std::vector<std::uint8_t> short_key(31, 7);
  const auto blob = *p.protect(short_key);
  spill(data.path() / "profile.key", std::string(blob.begin(), blob.end()));
  EXPECT_EQ(loaded(data.path(), p), "密钥长度异常: 31 字节");

  // Plain bytes: the protector refuses them; the file stays.
  spill(data.path() / "profile.key", std::string(32, 'k'));
  EXPECT_EQ(loaded(data.path(), p), "not a protected secret of this program");
  EXPECT_EQ(slurp(data.path() / "profile.key"), std::string(32, 'k'));

  // No data folder to write into.
  auto made = tarvo_profile::load_profile_key(data.path() / "x", p);
  EXPECT_FALSE(made) << "no folder, no key file";
  EXPECT_EQ(made.error(), "写入密钥文件失败: No such file or directory (os error 2)");

  // A folder in its place: metadata exist, so nothing is made; reading fails.
  std::filesystem::remove(data.path() / "profile.key");
  std::filesystem::create_directory(data.path() / "profile.key");
  EXPECT_EQ(loaded(data.path(), p), "读取密钥文件失败: Is a directory");
}

TEST(ProfileKey, StartUpFallsBackToThePlainFormWithTheErrorEvent) {
  TempDir state, data;
  const SecretProtector p(state.path() / "secret.key", 1000);
  {
    log::Capture cap;
    auto opened = tarvo_profile::open_profile_key(data.path(), p);
    ASSERT_TRUE(opened.provider);
    EXPECT_FALSE(opened.fallback_reason);
    EXPECT_EQ(opened.provider->describe(), "DpapiKeyProvider(..)");
    auto key = opened.provider->key();
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, *tarvo_profile::load_profile_key(data.path(), p));
    EXPECT_EQ(cap.records().size(), 0u);
  }
  // The same key file opened for another user.
  log::Capture cap;
  auto opened = tarvo_profile::open_profile_key(data.path(), SecretProtector(state.path() / "secret.key", 1001));
  EXPECT_FALSE(opened.provider);
  ASSERT_TRUE(opened.fallback_reason);
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message, "profile encryption unavailable; falling back to PLAINTEXT storage");
  ASSERT_NE(records[0].field("error"), nullptr);
  EXPECT_EQ(*records[0].field("error"), *opened.fallback_reason);
}

}  // namespace
