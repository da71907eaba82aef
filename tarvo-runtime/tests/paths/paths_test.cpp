// The data folder with its carry-over from the earlier family folder, and the
// kernel locator, on temporary trees.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "koru_test/env_var.hpp"
#include "koru_test/peer_process.hpp"
#include "paths/locator.hpp"
#include "tarvo_runtime/paths.hpp"

namespace stdfs = std::filesystem;
using namespace tarvo_runtime::paths;
using koru_test::EnvVar;

namespace {

// The mode is set once the stream has closed at the end of its own statement, and it replaces
// whatever the umask left. The default of 0600 has no execute bit, so a file written without a
// mode does not count as a program.
void write(const stdfs::path& file, const std::string& text, stdfs::perms mode = stdfs::perms::owner_read |
                                                                                  stdfs::perms::owner_write) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  stdfs::permissions(file, mode);
}

constexpr auto kExec = stdfs::perms::owner_all;

// A file that is missing or cannot be opened reads as an empty string, so a match with non-empty
// text also proves that the file is there.
std::string read(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(AppDataDir, ComesFromAppdataThenTheConfigFolder) {
  struct Case {
    const char *appdata, *xdg, *home;
    std::string expected;
  };
  // The rows step down the sources: APPDATA, then XDG_CONFIG_HOME, then .config under HOME. A
  // value that is empty, not UTF-8 (the bytes ff fe) or, for XDG_CONFIG_HOME, relative is passed
  // over. With no source left the result is the bare relative path Pendra.
  const std::vector<Case> cases = {
      {"/nowhere/roaming", "/nowhere/config", "/nowhere/home", "/nowhere/roaming/Pendra"},
      {"", "/nowhere/config", "/nowhere/home", "/nowhere/config/Pendra"},
      {"\xff\xfe", "/nowhere/config", "/nowhere/home", "/nowhere/config/Pendra"},
      {nullptr, nullptr, "/nowhere/home", "/nowhere/home/.config/Pendra"},
      {nullptr, "relative/config", "/nowhere/home", "/nowhere/home/.config/Pendra"},
      {nullptr, "", nullptr, "Pendra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EnvVar appdata("APPDATA", c.appdata), xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
    EXPECT_EQ(app_data_dir(), stdfs::path(c.expected));
    // Asking for the path must not create it when there is no Tarvo folder to carry over.
    EXPECT_FALSE(stdfs::exists("/nowhere"));
  }
}

TEST(AppDataDir, CarriesTheEarlierFolderOverOnce) {
  koru_test::TempDir root;
  EnvVar appdata("APPDATA", root.path().string());
  const auto earlier = root.path() / "Tarvo";
  write(earlier / "profiles.json", "{}");
  write(earlier / "kernels" / "xray" / "current.txt", "v1");
  stdfs::create_symlink(earlier / "missing", earlier / "dangling");  // cannot be copied: skipped
  stdfs::create_directory_symlink(earlier, earlier / "kernels" / "loop");  // a link back up is entered once

  const auto data = app_data_dir();
  EXPECT_EQ(data, root.path() / "Pendra");
  EXPECT_EQ(read(data / "profiles.json"), "{}");
  EXPECT_EQ(read(data / "kernels" / "xray" / "current.txt"), "v1");
  // symlink_status looks at the link itself. A plain exists would follow it and report false even
  // if the dangling link had been copied.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(data / "dangling")));
  EXPECT_TRUE(stdfs::is_directory(data / "kernels" / "loop"));
  // The link leads back to the Tarvo folder that is already being copied, so loop arrives as a
  // folder but does not hold a second copy of the tree.
  EXPECT_FALSE(stdfs::exists(data / "kernels" / "loop" / "kernels"));
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, which must give the owner full
  // access and everyone else none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(stdfs::exists(earlier / "profiles.json")) << "the earlier folder stays";

  // This file appears only after the first call, so its absence from the data folder shows that
  // the second call copied nothing.
  write(earlier / "later.json", "{}");
  EXPECT_EQ(app_data_dir(), data);
  EXPECT_FALSE(stdfs::exists(data / "later.json")) << "both folders there: nothing copied";
}

TEST(AppDataDir, AnEarlierFileGivesAnEmptyFolderAndNoEarlierNothing) {
  koru_test::TempDir root;
  EnvVar appdata("APPDATA", root.path().string());
  write(root.path() / "Tarvo", "not a folder");
  const auto data = app_data_dir();
  EXPECT_TRUE(stdfs::is_directory(data));
  EXPECT_TRUE(stdfs::is_empty(data));

  koru_test::TempDir bare;
  // Takes over from the first APPDATA for the rest of the test. Locals are destroyed in reverse
  // order, so this one goes before the one it covers.
  EnvVar other("APPDATA", bare.path().string());
  EXPECT_FALSE(stdfs::exists(app_data_dir())) << "nothing to carry over: nothing created";
}

TEST(Kernels, AnExecutableIsARegularFileWithAnExecuteBitThroughLinks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;  // name -> "exec", "plain", "dir", "link", "dangling"
    KernelKind kind;
    bool present;
  };
  const std::vector<Case> cases = {
      {"xray executable", {{"xray", "exec"}}, KernelKind::Xray, true},
      {"xray without execute bit", {{"xray", "plain"}}, KernelKind::Xray, false},
      {"a folder named xray", {{"xray", "dir"}}, KernelKind::Xray, false},
      {"the target-named xray only", {{"xray-x86_64-unknown-linux-gnu", "exec"}}, KernelKind::Xray, true},
      {"a link to an executable", {{"xray", "link"}}, KernelKind::Xray, true},
      {"a dangling link", {{"xray", "dangling"}}, KernelKind::Xray, false},
      {"koru executable", {{"koru", "exec"}}, KernelKind::Koru, true},
      {"koru looks for koru only", {{"xray", "exec"}, {"koru.exe", "exec"}}, KernelKind::Koru, false},
      {"xray.exe is not this system's name", {{"xray.exe", "exec"}}, KernelKind::Xray, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    koru_test::TempDir dir;
    // The link target sits one folder down, so it cannot itself pass for the xray of the folder
    // being searched.
    write(dir.path() / "real" / "program", "#!/bin/sh\n", kExec);
    for (const auto& [name, what] : c.entries) {
      const auto p = dir.path() / name;
      if (what == "exec") write(p, "#!/bin/sh\n", kExec);
      if (what == "plain") write(p, "#!/bin/sh\n");
      if (what == "dir") stdfs::create_directory(p);
      if (what == "link") stdfs::create_symlink(dir.path() / "real" / "program", p);
      if (what == "dangling") stdfs::create_symlink(dir.path() / "missing", p);
    }
    EXPECT_EQ(kernel_executable_present(dir.path(), c.kind), c.present);
  }
}

TEST(Kernels, TheLocatorTriesOverrideInstalledVersionProgramAndBesideInOrder) {
  koru_test::TempDir t;
  const auto root = t.path();
  auto exe = [&](const stdfs::path& folder, const char* name = "xray") { write(folder / name, "#!/bin/sh\n", kExec); };
  // The program folder lies three levels down, so ../../third_party from it stays inside the
  // temporary root, at app/third_party.
  const auto override_dir = root / "override", data = root / "data", program = root / "app" / "lib" / "prog";
  const auto installed = data / "kernels" / "xray";
  auto places = [&](std::optional<std::string> over, bool development = false) {
    return KernelPlaces{std::move(over), data, program, development};
  };
  struct Case {
    const char* name;
    // Runs only when the loop reaches its case, after the tree has been emptied, so building the
    // table writes nothing to disk.
    std::function<void()> arrange;
    KernelPlaces places;
    std::optional<stdfs::path> expected;
  };
  const std::vector<Case> cases = {
      {"nothing anywhere", [] {}, places(override_dir.string()), std::nullopt},
      {"the override wins over the installed version",
       [&] {
         exe(override_dir);
         write(installed / "current.txt", "v1");
         exe(installed / "v1");
       },
       places(override_dir.string()), override_dir},
      {"an override without the executable is passed over",
       [&] {
         // A folder called xray is no executable, so the search moves on to the installed version.
         // White space around the version is trimmed: " \tv1.8.0\n" selects the folder v1.8.0.
         stdfs::create_directories(override_dir / "xray");
         write(installed / "current.txt", " \tv1.8.0\n");
         exe(installed / "v1.8.0");
       },
       places(override_dir.string()), installed / "v1.8.0"},
      {"a current.txt of white space is ignored",
       [&] {
         // Joined to the installed folder, an empty name would lead to that folder itself, where
         // an executable is waiting. Getting the program folder instead shows that the blank text
         // was not used as a version.
         write(installed / "current.txt", " \n\t ");
         exe(installed);
         exe(program);
       },
       places(std::nullopt), program},
      {"a current.txt that leads out of its folder is ignored",
       [&] {
         // From data/kernels/xray three steps up reach the root, so following this text would find
         // the executable in override.
         write(installed / "current.txt", "../../../override");
         exe(override_dir);
         exe(program);
       },
       places(std::nullopt), program},
      {"a current.txt with a separator is ignored",
       [&] {
         // The executable really is at v1/bin, so nothing but the separator can rule this text
         // out.
         write(installed / "current.txt", "v1/bin");
         exe(installed / "v1" / "bin");
       },
       places(std::nullopt), std::nullopt},
      {"an absolute current.txt is ignored",
       [&] {
         // With std::filesystem, joining an absolute path to a folder drops the folder, so
         // following this text would lead straight to override.
         write(installed / "current.txt", override_dir.string());
         exe(override_dir);
       },
       places(std::nullopt), std::nullopt},
      {"a current.txt that is not UTF-8 is ignored",
       [&] {
         // The folder is named with the same raw bytes, so a lookup that did not check the
         // encoding would succeed.
         write(installed / "current.txt", "v\xff");
         exe(installed / "v\xff");
       },
       places(std::nullopt), std::nullopt},
      {"a folder named current.txt is ignored",
       [&] {
         stdfs::create_directories(installed / "current.txt");
         exe(program / "bin");
       },
       places(std::nullopt), program / "bin"},
      {"the program's own folder wins over its bin folder",
       [&] {
         exe(program);
         exe(program / "bin");
       },
       places(std::nullopt), program},
      {"the installed layout beside the program",
       [&] { exe(program / "resources" / "xray-core" / "bin"); }, places(std::nullopt),
       program / "resources/xray-core/bin"},
      {"the source tree's folders only in a development build",
       [&] { exe(root / "app" / "third_party" / "xray-core" / "bin"); }, places(std::nullopt, false), std::nullopt},
      {"the source tree's folders in a development build",
       [&] { exe(root / "app" / "third_party" / "xray-core" / "bin"); }, places(std::nullopt, true),
       program / "../../third_party/xray-core/bin"},
      {"no program folder ends the search",
       [&] { exe(program); }, KernelPlaces{std::nullopt, data, std::nullopt, true}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one root, which is emptied first so that no case finds a program left by the
    // one before.
    for (const auto& entry : stdfs::directory_iterator(root)) stdfs::remove_all(entry.path());
    // On Linux a path such as program/../../third_party resolves only if the program folder itself
    // exists, and not every case creates it.
    stdfs::create_directories(program);
    c.arrange();
    // Paths compare element by element without being normalised, so a folder found through ../../
    // must come back with those steps still in it.
    EXPECT_EQ(locate_kernel_dir_in(KernelKind::Xray, c.places), c.expected);
  }
}

TEST(Kernels, TheKoruKindHasItsOwnOverrideAndFolders) {
  koru_test::TempDir t;
  const auto program = t.path() / "app" / "prog";
  write(program / ".." / "release" / "koru", "#!/bin/sh\n", kExec);
  write(program / "resources" / "xray", "#!/bin/sh\n", kExec);
  // The executable is in app/release, reached from the program folder by ../release, and that
  // place counts only in a development build. The resources folder holds just an xray, which does
  // not satisfy a search for koru.
  EXPECT_EQ(locate_kernel_dir_in(KernelKind::Koru, {std::nullopt, t.path() / "data", program, true}),
            program / "../release");
  EXPECT_EQ(locate_kernel_dir_in(KernelKind::Koru, {std::nullopt, t.path() / "data", program, false}), std::nullopt);

  const auto own = t.path() / "own";
  write(own / "koru", "#!/bin/sh\n", kExec);
  EnvVar appdata("APPDATA", (t.path() / "data").string());
  {
    // Both variables name a folder that holds koru but no xray, so the Koru search takes it and
    // the Xray search passes it over. Where the Xray search ends can depend on the folders around
    // the test program, hence the check for inequality alone.
    EnvVar koru("KORU_BIN_DIR", own.string()), xray("XRAY_BIN_DIR", own.string());
    EXPECT_EQ(locate_kernel_dir(KernelKind::Koru), own);
    EXPECT_NE(locate_kernel_dir(KernelKind::Xray), own);
  }
  EnvVar empty("KORU_BIN_DIR", "");
  EXPECT_EQ(host_kernel_places(KernelKind::Koru).override_dir, std::nullopt) << "an empty override is unset";
  // On Linux this link names the running binary, so its parent is the folder of the test program.
  EXPECT_EQ(host_kernel_places(KernelKind::Koru).program_dir, stdfs::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
