// Saved group selections: reading the file in the data folder, the two
// warnings that leave the store empty, saves written back to disk (or kept in
// memory only), and the store that a configuration load creates and hands to
// the groups.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <koru_common/log.hpp>
#include <koru_common/selection_store.hpp>
#include <koru_config/load_config.hpp>
#include "graph/proxy_group_parser.hpp"
#include <koru_config/selector_store.hpp>

#include "proxies/proxy_test_util.hpp"
#include "support/fake_dns.hpp"

namespace {

namespace fs = std::filesystem;
using koru_common::log::Capture;
using koru_common::log::Level;
using namespace koru_config;

constexpr std::string_view kReadFailed = "selector store: read failed, starting empty";
constexpr std::string_view kMalformed = "selector store: malformed JSON, starting empty";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The warnings of the store, message texts only.
std::vector<std::string> store_warnings(const Capture& capture) {
  std::vector<std::string> out;
  for (const auto& record : capture.records()) {
    if (record.level == Level::Warn && record.target == "koru_config::selector_store")
      out.push_back(record.message);
  }
  return out;
}

class SelectionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "koru-selections-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path cache() const { return dir_ / kSelectorCacheFile; }

  fs::path dir_;
  test_support::ScopedDnsFactory dns_;
};

TEST_F(SelectionStore, LoadsGoodFileAndWarnsForBadOnes) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file at all
    bool as_folder = false;
    std::string_view warning;  // empty: loads cleanly
    SelectorStore::Selections expected;
    bool as_dangling_link = false;
  };
  const Case cases[] = {
      {"good",
       R"({"Proxy": "hk-1", "Auto": "jp", "空": ""})",
       false,
       {},
       {{"Proxy", "hk-1"}, {"Auto", "jp"}, {"空", ""}}},
      {"empty object", "{}", false, {}, {}},
      // the first start: nothing saved yet, nothing to warn about
      {"missing", std::nullopt, false, {}, {}},
      // there but unreadable
      {"folder", std::nullopt, true, kReadFailed, {}},
      {"dangling link", std::nullopt, false, kReadFailed, {}, true},
      {"empty file", "", false, kMalformed, {}},
      {"not json", "{\"Proxy\": ", false, kMalformed, {}},
      {"array", R"(["Proxy", "hk-1"])", false, kMalformed, {}},
      {"non-text choice", R"({"Proxy": "hk-1", "Auto": 3})", false, kMalformed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(cache(), ignored);
    if (c.content) write_file(cache(), *c.content);
    if (c.as_folder) fs::create_directory(cache());
    if (c.as_dangling_link) fs::create_symlink(dir_ / "gone.json", cache());

    auto store = std::make_shared<SelectorStore>(cache());
    store->save("stale", "x", false);  // a load replaces what the store held
    Capture capture;
    store->load();
    EXPECT_EQ(store->snapshot(), c.expected);
    const auto warnings = store_warnings(capture);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{std::string(c.warning)});
    }
  }
}

TEST_F(SelectionStore, SavedChoicesSurviveAReload) {
  const fs::path nested = dir_ / "not-yet" / kSelectorCacheFile;
  auto store = std::make_shared<SelectorStore>(nested);
  auto handle = SelectorStore::handle(store, true);
  EXPECT_EQ(handle->selected("Proxy"), std::nullopt);
  handle->save("Proxy", "hk-1");
  handle->save("Auto", "jp \"east\"");
  handle->save("Proxy", "sg-2");
  EXPECT_EQ(handle->selected("Proxy"), "sg-2");

  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto reloaded = std::make_shared<SelectorStore>(nested);
  Capture capture;
  reloaded->load();
  EXPECT_TRUE(store_warnings(capture).empty());
  EXPECT_EQ(reloaded->snapshot(), (SelectorStore::Selections{{"Auto", "jp \"east\""}, {"Proxy", "sg-2"}}));
}

TEST_F(SelectionStore, PersistOffKeepsChoicesInMemoryOnly) {
  {
    auto store = std::make_shared<SelectorStore>(cache());
    store->set_persist(false);
    SelectorStore::handle(store, true)->save("Proxy", "hk-1");
    EXPECT_EQ(store->get("Proxy"), "hk-1");
    EXPECT_FALSE(fs::exists(cache()));
  }
  {
    auto store = std::make_shared<SelectorStore>(cache());
    auto handle = SelectorStore::handle(store, false);
    handle->save("Proxy", "hk-1");
    EXPECT_EQ(handle->selected("Proxy"), "hk-1");
    EXPECT_FALSE(fs::exists(cache()));
  }
  {
    // Turned back on: the next save writes everything kept so far.
    auto store = std::make_shared<SelectorStore>(cache());
    store->set_persist(false);
    auto handle = SelectorStore::handle(store, true);
    handle->save("Proxy", "hk-1");
    store->set_persist(true);
    handle->save("Auto", "jp");
    auto reloaded = std::make_shared<SelectorStore>(cache());
    reloaded->load();
    EXPECT_EQ(reloaded->snapshot(), (SelectorStore::Selections{{"Auto", "jp"}, {"Proxy", "hk-1"}}));
  }
}

TEST_F(SelectionStore, FailedWriteIsLoggedAndTheChoiceKept) {
  write_file(dir_ / "plain", "x");
  auto store = std::make_shared<SelectorStore>(dir_ / "plain" / kSelectorCacheFile);
  Capture capture;
  SelectorStore::handle(store, true)->save("Proxy", "hk-1");
  EXPECT_EQ(store->get("Proxy"), "hk-1");
  EXPECT_EQ(store_warnings(capture),
            std::vector<std::string>{"selector store: saving the selections failed"});
}

// Group builders that keep the saved-selection handle each group was given.
class HandleCatcher {
 public:
  HandleCatcher() {
    for (std::size_t i = 0; i < kGroupKindCount; ++i) {
      GroupBuilderRegistry::global().set(
          static_cast<GroupKind>(i),
          [this](const GroupOptions& options) -> koru_common::Result<koru_common::AdapterPtr, std::string> {
            if (options.context) handles[options.name] = options.context->selections;
            return std::make_shared<proxy_test::FakeOutbound>(options.name,
                                                              koru_common::AdapterType::Selector);
          });
    }
  }
  ~HandleCatcher() {
    for (std::size_t i = 0; i < kGroupKindCount; ++i)
      GroupBuilderRegistry::global().set(static_cast<GroupKind>(i), {});
  }
  std::map<std::string, koru_common::SelectionHandlePtr> handles;
};

constexpr std::string_view kGroupDoc =
    "proxy-groups: [{name: Proxy, type: select, proxies: [DIRECT, REJECT]}]\n";

TEST_F(SelectionStore, LoadConfigReadsTheStoreOfTheDataFolder) {
  proxy_test::FakeBuilders outbounds;
  HandleCatcher groups;
  write_file(cache(), R"({"Proxy": "REJECT"})");

  auto loaded = load_config(kGroupDoc, dir_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(loaded->selector_store);
  EXPECT_EQ(loaded->selector_store->path(), cache());
  EXPECT_TRUE(loaded->selector_store->persist());
  EXPECT_EQ(loaded->selector_store->get("Proxy"), "REJECT");
  auto handle = groups.handles["Proxy"];
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->selected("Proxy"), "REJECT");

  handle->save("Proxy", "DIRECT");
  auto reloaded = std::make_shared<SelectorStore>(cache());
  reloaded->load();
  EXPECT_EQ(reloaded->get("Proxy"), "DIRECT");
}

TEST_F(SelectionStore, LoadConfigOnTheFirstStartIsQuiet) {
  // No file yet: nothing has been saved, which is not worth a warning.
  proxy_test::FakeBuilders outbounds;
  HandleCatcher groups;
  Capture capture;
  auto loaded = load_config(kGroupDoc, dir_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(loaded->selector_store->persist());
  EXPECT_TRUE(loaded->selector_store->snapshot().empty());
  EXPECT_TRUE(store_warnings(capture).empty());
}

TEST_F(SelectionStore, LoadConfigLeavesTheFileAloneWhenSelectionsAreNotStored) {
  proxy_test::FakeBuilders outbounds;
  HandleCatcher groups;
  const std::string saved = R"({"Proxy": "REJECT"})";
  write_file(cache(), saved);

  Capture capture;
  auto loaded = load_config(std::string("profile: {store-selected: false}\n") + std::string(kGroupDoc), dir_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_FALSE(loaded->selector_store->persist());
  EXPECT_EQ(loaded->selector_store->get("Proxy"), std::nullopt);
  auto handle = groups.handles["Proxy"];
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->selected("Proxy"), std::nullopt);
  handle->save("Proxy", "DIRECT");
  EXPECT_EQ(handle->selected("Proxy"), "DIRECT");
  EXPECT_EQ(read_file(cache()), saved);
  EXPECT_TRUE(store_warnings(capture).empty());
}

TEST_F(SelectionStore, LoadConfigWithoutDataFolderTouchesNoFile) {
  proxy_test::FakeBuilders outbounds;
  HandleCatcher groups;
  const fs::path here = fs::current_path() / kSelectorCacheFile;
  const bool existed = fs::exists(here);

  Capture capture;
  auto loaded = load_config(kGroupDoc, std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(loaded->selector_store);
  EXPECT_EQ(loaded->selector_store->path(), std::nullopt);
  auto handle = groups.handles["Proxy"];
  ASSERT_TRUE(handle);
  handle->save("Proxy", "REJECT");
  EXPECT_EQ(loaded->selector_store->get("Proxy"), "REJECT");
  EXPECT_EQ(fs::exists(here), existed);
  EXPECT_TRUE(store_warnings(capture).empty());  // no read was tried
}

}  // namespace
