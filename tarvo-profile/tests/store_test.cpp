// The profile store: loading in every state of its file (none, plain, sealed,
// unusable), the upgrade to the sealed form, the unreadable file set aside at
// the first save, every operation's edge cases as tables, and saves that fail
// while the change stays in memory.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <koru_common/log.hpp>

#include "support/store_fixture.hpp"
#include "koru_test/peer_process.hpp"
#include "support/files.hpp"
#include "tarvo_profile/store.hpp"

namespace {

using namespace tarvo_profile_test;
using koru_test::TempDir;
namespace log = koru_common::log;
using tarvo_profile::Profile;
using tarvo_profile::ProfileStore;
using tarvo_profile::StoreError;

// Runs ProfileStore through its life on a real file: load it, change it, then check the result in
// memory, in the file through read_store_file, and in a second load. Most tests start from the
// fixture's seeded store, whose changes are each saved at once, so the file can be inspected after
// any step. Log records are captured where the store reports a problem by logging. Failures are
// provoked by putting folders where the store wants to write files. The two node makers supply a
// proxy entry and a direct one, which the store treats differently.
tarvo_node::Node trojan_node(std::string id) {
  tarvo_node::Node n;
  n.name = "node " + id;
  n.id = std::move(id);
  n.server = "trojan.test";
  n.port = 443;
  n.protocol = tarvo_node::ProtocolKind::Trojan;
  n.credentials.kind = tarvo_node::CredentialKind::Trojan;
  n.credentials.password = "secret";
  return n;
}

// Starts from the Trojan node and clears its credentials, so no password is left on a direct
// entry. The store accepts such an entry on replacement but leaves it out of the nodes it lists.
tarvo_node::Node direct_node(std::string id) {
  tarvo_node::Node n = trojan_node(std::move(id));
  n.protocol = tarvo_node::ProtocolKind::Direct;
  n.credentials = {};
  return n;
}

// Turns a result into text so that tables can hold success and refusals in one column.
std::string text_of(const ProfileStore::Result<void>& r) { return r ? "ok" : r.error().message(); }

// Copies the ids in the order list() gives, which makes order as well as content comparable in one
// check.
std::vector<std::string> listed_ids(const ProfileStore& s) {
  std::vector<std::string> out;
  for (const Profile& p : s.list()) out.push_back(p.id);
  return out;
}

// GoogleTest builds a new fixture for each test, so every test has an empty folder. The key object
// is shared by the loads within a test, which is why a store sealed by one load opens in the next.
class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "profiles.json"; }
  // A store on file() with profiles "a" (nodes a1, a2 and direct ad) and "b".
  ProfileStore seeded(std::shared_ptr<const tarvo_profile::KeyProvider> key = nullptr) {
    // "a" is created an hour after "b", so the listing is "b", "a" and list()[1] means "a" in the
    // tests below. EXPECT is used because ASSERT cannot leave a function that returns a value.
    auto s = ProfileStore::load(file(), key);
    EXPECT_TRUE(s.insert(make_profile("a", "2024-05-01T10:00:00Z")));
    EXPECT_TRUE(s.insert(make_profile("b", "2024-05-01T09:00:00Z")));
    EXPECT_TRUE(s.replace_subscription_nodes("a", {trojan_node("a1"), trojan_node("a2"), direct_node("ad")}));
    return s;
  }
  TempDir dir_;
  std::shared_ptr<const FixedKey> key_ = std::make_shared<const FixedKey>();
};

TEST_F(StoreTest, LoadingEveryStateOfTheFile) {
  {
    // A capture lives as long as its block, so each step counts just its own records.
    log::Capture cap;
    auto none = ProfileStore::load(file(), key_);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(cap.records().size(), 0u) << "no file: nothing logged";
    EXPECT_FALSE(std::filesystem::exists(file()));
    // Without a path the store lives in memory alone, and a key makes no difference.
    EXPECT_EQ(ProfileStore::load(std::nullopt, key_).size(), 0u);
  }
  {
    // The returned store is dropped at once; what counts is the sealed file it leaves. The capture
    // starts afterwards, so the records are those of the load alone.
    seeded(key_);
    log::Capture cap;
    auto no_key = ProfileStore::load(file(), nullptr);
    EXPECT_EQ(no_key.size(), 0u);
    const auto records = cap.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].message, "profile store load failed; starting empty");
    EXPECT_EQ(*records[0].field("err"), "crypto error: 配置文件已加密，但当前未提供密钥");
  }
  {
    // The load without a key came back empty but did not write that empty state: with the key,
    // both profiles are still there.
    auto sealed = ProfileStore::load(file(), key_);
    EXPECT_EQ(listed_ids(sealed), (std::vector<std::string>{"b", "a"}));
    // Three entries were put in, and the direct one is not counted as a node.
    EXPECT_EQ(sealed.nodes("a")->size(), 2u);
  }
  // A plain file read with a key is saved again sealed; without one it stays.
  std::filesystem::remove(file());
  seeded(nullptr);
  const std::string plain = slurp(file());
  // Guards the steps below: had the file been sealed already, the upgrade would have nothing to
  // do.
  ASSERT_TRUE(plain.starts_with("{\n  \"schema_version\": 1,"));
  {
    log::Capture cap;
    auto kept_plain = ProfileStore::load(file(), nullptr);
    EXPECT_EQ(kept_plain.size(), 2u);
    EXPECT_EQ(slurp(file()), plain);
    EXPECT_EQ(cap.records().size(), 0u);
  }
  log::Capture cap;
  auto upgraded = ProfileStore::load(file(), key_);
  EXPECT_EQ(upgraded.size(), 2u);
  EXPECT_TRUE(cap.contains(log::Level::Info, "profile store: upgrading legacy plaintext file to encrypted"));
  // The upgrade is saved during load, with no change made by the caller. The file reader is used
  // here because it reports whether the file was plain, which the store itself hides.
  auto reread = tarvo_profile::read_store_file(file(), key_.get());
  ASSERT_TRUE(reread);
  EXPECT_FALSE(reread->plain);
  EXPECT_EQ(reread->state.profiles.size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, TwoProfilesWithOneIdLoadAsTheLater) {
  // The file is written by hand because insert refuses an id that is already there, so the store
  // could not produce this state itself.
  spill(file(), store_json(profile_json("x", "2024-01-01T00:00:00Z") + "," +
                           profile_json("x", "2024-02-02T00:00:00Z")));
  auto s = ProfileStore::load(file(), nullptr);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(tarvo_profile::rfc3339::format(s.list()[0].get().created_at), "2024-02-02T00:00:00Z");
}

TEST_F(StoreTest, AnUnreadableFileIsSetAsideBeforeTheFirstSave) {
  // One example for each way a load can fail: text that does not parse, a schema version above the
  // supported one, and an envelope that this key cannot open.
  const std::string damaged[] = {
      "{\"schema_version\": 1, \"profiles\": [",                                  // cut short
      R"({"schema_version": 9, "profiles": [], "active_nodes": {}})",            // from a later version
      R"({"enc": 1, "alg": "AES-256-GCM", "nonce": "AAAAAAAAAAAAAAAA", "ct": "AAAAAAAAAAAAAAAAAAAAAA=="})",  // wrong key
  };
  for (const std::string& text : damaged) {
    // Each text gets a folder of its own, since the checks below count files.
    TempDir dir;
    const auto path = dir.path() / "profiles.json";
    spill(path, text);
    auto s = ProfileStore::load(path, key_);
    EXPECT_EQ(slurp(path), text) << "loading leaves it as it is";
    log::Capture cap;
    // The first change triggers the save. The old file has to be moved before that save, or the
    // new state would overwrite the one copy the user has.
    ASSERT_TRUE(s.insert(make_profile("new")));
    // The end of the new name is not fixed, so the folder is searched by prefix.
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("profiles.json.unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(slurp(aside[0]), text) << "the user's file survives whole";
    const auto records = cap.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(*records[0].field("aside"), aside[0].string());
    // One profile, not more: the new file starts from the empty state, and nothing from the
    // damaged text is merged in.
    EXPECT_EQ(ProfileStore::load(path, key_).size(), 1u) << "the new state is saved";
    // Later saves replace the new file only.
    ASSERT_TRUE(s.insert(make_profile("newer")));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    // The store file and one file set aside. A third would mean that the later save moved the good
    // file away too, or left its temporary file behind.
    EXPECT_EQ(files, 2u);
  }
}

TEST_F(StoreTest, ListOrdersByCreationTime) {
  auto s = ProfileStore::load(std::nullopt, nullptr);
  // The insertion order differs from the expected one, and sorting by id would put "eleven" first,
  // so just the creation time can produce the result. The fraction counts as well: 09:00:00.5
  // comes after 09:00:00.
  for (const auto& [id, at] : {std::pair{"ten", "2024-05-01T10:00:00Z"}, {"nine", "2024-05-01T09:00:00Z"},
                               {"eleven", "2024-05-01T11:00:00Z"}, {"nine-fraction", "2024-05-01T09:00:00.5Z"}})
    ASSERT_TRUE(s.insert(make_profile(id, at)));
  EXPECT_EQ(listed_ids(s), (std::vector<std::string>{"nine", "nine-fraction", "ten", "eleven"}));
  EXPECT_TRUE(ProfileStore::load(std::nullopt, nullptr).list().empty());
}

TEST_F(StoreTest, ChangingOperationsAndTheirRefusals) {
  auto s = seeded();
  // Makes "a" the active profile, which the first refusal below depends on.
  ASSERT_TRUE(s.set_active_profile("a"));
  ASSERT_TRUE(s.set_active_node("a", "a1"));
  // (operation, expected) in order; each refusal leaves the store as it was.
  const std::vector<std::pair<std::function<ProfileStore::Result<void>()>, std::string>> steps = {
      {[&] { return s.delete_profile("a"); }, "invalid profile data: cannot delete active profile"},
      {[&] { return s.delete_profile("zz"); }, "profile not found: zz"},
      {[&] { return s.insert(make_profile("b")); }, "invalid profile data: profile id already exists: b"},
      {[&] {
         auto p = make_profile("c");
         p.name = "n-b";
         return s.insert(p);
       },
       "ok"},
      {[&] { return s.set_active_node("a", "nope"); }, "invalid profile data: node not found in profile: nope"},
      {[&] { return s.set_active_node("zz", "a1"); }, "profile not found: zz"},
      {[&] { return s.set_active_profile("zz"); }, "profile not found: zz"},
      {[&] { return s.set_active_node("a", "ad"); }, "ok"},  // a direct entry counts
      {[&] { return s.set_active_node("b", "a1"); }, "invalid profile data: node not found in profile: a1"},
      {[&] { return s.delete_profile("c"); }, "ok"},
  };
  // The operations are stored as lambdas and run here, one after the other on the same store, so
  // their order matters: "c" can be deleted at the end because an earlier step inserted it.
  for (const auto& [op, want] : steps) EXPECT_EQ(text_of(op()), want);
  EXPECT_EQ(s.active_profile_id(), "a");
  // "ad" was the last choice that succeeded; the refused "nope" did not replace or clear it.
  EXPECT_EQ(s.active_node("a"), "ad");
  EXPECT_EQ(s.active_node("b"), std::nullopt);
  EXPECT_EQ(listed_ids(s), (std::vector<std::string>{"b", "a"}));

  // Deleting a profile takes its remembered node along, also from the file.
  ASSERT_TRUE(s.set_active_profile("b"));
  // "b" had to become active first, since an active profile cannot be deleted.
  ASSERT_TRUE(s.delete_profile("a"));
  EXPECT_EQ(s.active_node("a"), std::nullopt);
  auto reread = tarvo_profile::read_store_file(file(), nullptr);
  ASSERT_TRUE(reread);
  // A remembered node left in the file would come back with the next load, even though memory
  // looks right.
  EXPECT_TRUE(reread->state.active_nodes.empty());
  EXPECT_EQ(reread->state.active_profile_id, "b");
}

TEST_F(StoreTest, ReplacingSubscriptionNodes) {
  auto s = seeded();
  ASSERT_TRUE(s.set_active_node("a", "a1"));
  // list() returns references into the store, so `a` outlives the temporary vector. The time
  // stamps are copied because the reference would show the new values after the replacement.
  const Profile& a = s.list()[1];
  const auto before = a.updated_at;
  const auto created = a.created_at;
  tarvo_node::Node bad = trojan_node("bad");
  bad.port = 0;
  // One invalid node refuses the whole list, so "x" is not stored either. The second row has two
  // faults, an unknown id and port 0, and reports the port.
  const std::vector<std::pair<std::string, std::vector<tarvo_node::Node>>> refused = {
      {"a", {trojan_node("x"), bad}},
      {"zz", {bad}},  // the node check comes before the id
  };
  for (const auto& [id, nodes] : refused)
    EXPECT_EQ(text_of(s.replace_subscription_nodes(id, nodes)),
              "invalid profile data: invalid port: 0 (expected 1 to 65535)");
  // With valid nodes the same unknown id is reported as such, which completes the order of the two
  // checks.
  EXPECT_EQ(text_of(s.replace_subscription_nodes("zz", {trojan_node("x")})), "profile not found: zz");
  EXPECT_EQ(s.nodes("a")->size(), 2u) << "nothing changed";

  // A fixed clock 60 seconds on, with a fraction of 0.1234567 seconds, lets updated_at be compared
  // exactly and shows that the fraction is not cut to whole seconds.
  const tarvo_profile::rfc3339::Timestamp later{before.seconds + 60, 123'456'700};
  s.set_clock(std::make_shared<koru_common::time::ManualTimeSource>(std::chrono::system_clock::time_point{
      std::chrono::seconds(later.seconds) + std::chrono::nanoseconds(later.nanos)}));
  ASSERT_TRUE(s.replace_subscription_nodes("a", {trojan_node("n1"), direct_node("nd")}));
  const auto nodes = *s.nodes("a");
  // Two entries went in, one of them direct, so one node is left. The earlier nodes are gone: the
  // list is replaced, not extended.
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].id, "n1");
  EXPECT_EQ(nodes[0].credentials.password, "secret");
  EXPECT_EQ(s.list()[1].get().updated_at, later);
  EXPECT_EQ(s.list()[1].get().created_at, created) << "created_at never moves";
  EXPECT_EQ(s.active_node("a"), "a1") << "the remembered node stays, though gone";

  ASSERT_TRUE(s.replace_subscription_nodes("a", {direct_node("d1"), direct_node("d2")}));
  // The result itself is checked before its content, because an error and an empty list mean
  // different things here.
  ASSERT_TRUE(s.nodes("a"));
  EXPECT_TRUE(s.nodes("a")->empty()) << "all direct: no nodes, no error";
  ASSERT_TRUE(s.replace_subscription_nodes("b", {}));
  EXPECT_EQ(s.nodes("zz").error().message(), "profile not found: zz");
}

TEST_F(StoreTest, FailedSavesKeepTheChangeAndReportTheirKind) {
  auto s = seeded();
  // The temporary file cannot be created: io.
  std::filesystem::create_directory(dir_.path() / "profiles.tmp");
  log::Capture cap;
  // The operation reports success although its save failed: the change is in memory, and the lost
  // save shows up in the log. Calling save() directly returns the same failure to the caller
  // instead.
  EXPECT_TRUE(s.set_active_profile("b"));
  EXPECT_EQ(s.active_profile_id(), "b");
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message, "profile store persist failed; changes may be lost");
  // A folder stands where the temporary file should go, so opening it for writing fails with
  // EISDIR, which is 21 on Linux.
  EXPECT_EQ(*records[0].field("err"), "io error: Is a directory (os error 21)");
  EXPECT_EQ(s.save().error().kind, StoreError::Kind::Io);
  // The temporary file has to be writable again, or the next save would fail at the same step and
  // not reach the rename.
  std::filesystem::remove(dir_.path() / "profiles.tmp");

  // The rename cannot replace the target: atomic-write, the target as it was.
  std::filesystem::remove(file());
  // A file cannot be renamed over a folder, so writing the temporary file works and the last step
  // fails.
  std::filesystem::create_directories(file() / "inside");
  auto saved = s.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, StoreError::Kind::AtomicWrite);
  EXPECT_TRUE(saved.error().message().starts_with("atomic write failed: ")) << saved.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(file() / "inside"));
  // The failed save removes its temporary file, so nothing is left to hinder the next one.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "profiles.tmp"));
}

TEST_F(StoreTest, EmptyStoreSavesSixLinesAndSealedSavesDiffer) {
  auto plain = ProfileStore::load(file(), nullptr);
  // An explicit save writes the file even though nothing has changed since loading.
  ASSERT_TRUE(plain.save());
  EXPECT_EQ(slurp(file()),
            "{\n  \"schema_version\": 1,\n  \"profiles\": [],\n  \"active_profile_id\": null,\n  \"active_nodes\": {}\n}");
  auto sealed = ProfileStore::load(dir_.path() / "sealed.json", key_);
  ASSERT_TRUE(sealed.save());
  const std::string first = slurp(dir_.path() / "sealed.json");
  ASSERT_TRUE(sealed.save());
  EXPECT_NE(slurp(dir_.path() / "sealed.json"), first) << "a fresh nonce per save";
  EXPECT_TRUE(ProfileStore::load(std::nullopt, key_).save()) << "no path: nothing to write";
}

// The node index: each profile's row under its own id, the first node of
// the listing order for a stored id or a name (the ids and remembered
// nodes of earlier versions), kept through every change and a reload.
TEST_F(StoreTest, NodeIndexFindsEachProfilesRowAndTheFirstByIdOrName) {
  auto s = seeded(key_);
  // "b" lists before "a" (older); both hold a1, and b's second node is
  // named as a's a2 is.
  tarvo_node::Node named_a2 = trojan_node("b2");
  named_a2.name = "node a2";
  // Both profiles now hold the stored id "a1" and both have a node named "node a2", so the cases
  // below have real ties to settle.
  ASSERT_TRUE(s.replace_subscription_nodes("b", {trojan_node("a1"), named_a2}));
  EXPECT_EQ(tarvo_profile::node_row_id("a", "a1"), "a/a1");

  // Takes the store as a parameter so that the same table runs on the changed store and on one
  // loaded from its file. Any difference would mean that the index is built differently while
  // loading.
  const auto check = [](const ProfileStore& store) {
    struct Case {
      std::string key;
      std::string profile;  // empty: not found
      std::string stored;
    };
    // The lookups show an order of precedence: a full row id, then a stored id in any profile,
    // then a name. "a2" finds a's node by its id although b, which lists first, has a node with a
    // similar name; "node a2" matches no id and so goes to b.
    const Case cases[] = {
        {"a/a1", "a", "a1"},        // each profile's row is its own
        {"b/a1", "b", "a1"},
        {"a1", "b", "a1"},          // a stored id: the first in listing order
        {"node a1", "b", "a1"},     // a name likewise
        {"a2", "a", "a2"},          // the id of a's node ...
        {"node a2", "b", "b2"},     // ... though b's node of that name comes first
        {"a/a2", "a", "a2"},
        {"a/ad", "", ""},           // a direct entry is no node
        {"c/a1", "", ""},
        {"zz", "", ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      const auto found = store.find_node(c.key);
      if (c.profile.empty()) {
        EXPECT_FALSE(found);
        continue;
      }
      // ASSERT leaves just this lambda, so a failure here ends the table, and the test itself goes
      // on.
      ASSERT_TRUE(found);
      EXPECT_EQ(found->profile_id, c.profile);
      EXPECT_EQ(found->stored_id, c.stored);
      // The returned node carries the row id, while `stored_id` keeps the id as saved. Code that
      // writes back to the profile needs the latter.
      EXPECT_EQ(found->node.id, c.profile + "/" + c.stored) << "the node comes under its row id";
      EXPECT_EQ(found->node.credentials.password, "secret");
    }
    EXPECT_EQ(store.node_count("a"), 2u);
    EXPECT_EQ(store.node_count("b"), 2u);
    // The count answers 0 for an unknown profile, while node_rows reports an error for it, so a
    // caller that must tell "empty" from "missing" needs the second.
    EXPECT_EQ(store.node_count("zz"), 0u);
    const auto rows = store.node_rows("a");
    ASSERT_TRUE(rows);
    std::vector<std::string> ids;
    for (const auto& n : *rows) ids.push_back(n.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a/a1", "a/a2"}));
    EXPECT_EQ(store.node_rows("zz").error().message(), "profile not found: zz");
  };
  check(s);
  check(ProfileStore::load(file(), key_));

  // Changes reach the index: new nodes, a profile inserted, one deleted.
  ASSERT_TRUE(s.replace_subscription_nodes("a", {trojan_node("n1")}));
  // The lookup uses the row id on purpose: plain "a1" would still find b's node.
  EXPECT_FALSE(s.find_node("a/a1"));
  EXPECT_EQ(s.find_node("n1")->profile_id, "a");
  auto c = make_profile("c", "2024-05-01T08:00:00Z");
  // The node is placed in the profile's proxies by hand, so insert has to index what a profile
  // already brings along. insert_with_nodes below gets the nodes as a separate list.
  c.config.proxies.push_back(tarvo_profile::Proxy::from_node(trojan_node("n1")));
  ASSERT_TRUE(s.insert(c));
  EXPECT_EQ(s.find_node("n1")->profile_id, "c") << "c lists first now";
  EXPECT_EQ(s.find_node("a/n1")->profile_id, "a");
  ASSERT_TRUE(s.insert_with_nodes(make_profile("d", "2024-05-01T07:00:00Z"), {trojan_node("n1")}));
  // "d" is the oldest of the four and takes the shared id over from "c".
  EXPECT_EQ(s.find_node("n1")->profile_id, "d");
  ASSERT_TRUE(s.delete_profile("d"));
  EXPECT_FALSE(s.find_node("d/n1"));
  // After the deletion the id must fall back to the next profile in listing order, not vanish with
  // the one that held it.
  EXPECT_EQ(s.find_node("n1")->profile_id, "c");
}

// A selection is one change and one save, and none when nothing changes.
TEST_F(StoreTest, SelectMakesProfileAndNodeActiveInOneSave) {
  auto s = seeded();
  // Gives "b" a node with the same stored id as one in "a", so a selection must respect the
  // profile it names.
  ASSERT_TRUE(s.replace_subscription_nodes("b", {trojan_node("a1")}));
  EXPECT_EQ(text_of(s.select("zz", "a1")), "profile not found: zz");
  EXPECT_EQ(text_of(s.select("b", "a2")), "invalid profile data: node not found in profile: a2");
  // A direct entry is refused here, although set_active_node accepts one.
  EXPECT_EQ(text_of(s.select("a", "ad")), "invalid profile data: node not found in profile: ad");
  // The unknown node came with a valid profile, so an active profile at this point would mean that
  // half of a selection had been applied.
  EXPECT_EQ(s.active_profile_id(), std::nullopt) << "a refusal changes nothing";

  ASSERT_TRUE(s.select("b", "a1"));
  // Both halves are read from the file after one call, so the save happened when both were set.
  auto reread = tarvo_profile::read_store_file(file(), nullptr);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->state.active_profile_id, "b");
  EXPECT_EQ(reread->state.active_nodes.at("b"), "a1");

  // Unchanged: the file is not written again (a folder in the temporary
  // file's place would fail any save).
  std::filesystem::create_directory(dir_.path() / "profiles.tmp");
  // Success is the proof that no save was tried, since the folder would have made it fail.
  EXPECT_TRUE(s.select("b", "a1"));
  // Unlike set_active_profile, which logs a failed save and succeeds, select hands the failure to
  // its caller. A failure therefore does not mean that the selection was refused.
  EXPECT_FALSE(s.select("a", "a1")) << "a change saves, and this save fails";
  EXPECT_EQ(s.active_profile_id(), "a") << "the change stays in memory";
  std::filesystem::remove(dir_.path() / "profiles.tmp");
}

}  // namespace
