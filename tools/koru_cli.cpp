// koru-cli: the developer's door to the core.
//
//   koru-cli check FILE   loads FILE as a core configuration; prints every
//                         warning of the load on its own line and then "ok"
//                         (exit 0), or the load's error (exit 1).

#include <iostream>
#include <string>
#include <string_view>

#include <koru_common/fs.hpp>
#include <koru_common/log.hpp>
#include <koru_config/load_config.hpp>

namespace {

int usage() {
  std::cerr << "usage: koru-cli check FILE\n";
  return 2;
}

int check(const char* path) {
  // A regular file only: a folder would otherwise read as an empty document.
  auto text = koru_common::fs::read_regular_file(path);
  if (!text) {
    std::cout << "cannot read " << path << ": " << text.error() << "\n";
    return 1;
  }

  // Warnings are gathered and printed as plain lines rather than through the
  // log sink, so that the output is only what the load reports.
  koru_common::log::set_level(koru_common::log::Level::Error);
  koru_common::log::Capture capture;
  auto loaded = koru_config::load_config(*text, std::nullopt);
  for (const auto& record : capture.records()) {
    if (record.level == koru_common::log::Level::Warn) std::cout << record.message << "\n";
  }
  if (!loaded) {
    std::cout << loaded.error().message << "\n";
    return 1;
  }
  std::cout << "ok\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "check") return usage();
  return check(argv[2]);
}
