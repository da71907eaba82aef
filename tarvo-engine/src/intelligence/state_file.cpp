#include "intelligence/state_file.hpp"

#include <string>

#include <koru_common/fs.hpp>

namespace tarvo_engine::intelligence {

std::filesystem::path temporary_sibling(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  std::string temp =
      (dot == std::string::npos || dot == 0) ? name + ".json.tmp" : name.substr(0, dot) + ".json.tmp";
  return file.parent_path() / temp;
}

bool write_state_file(const std::filesystem::path& file, std::string_view text) {
  koru_common::fs::AtomicWriteOptions options;
  options.temp_path = temporary_sibling(file);
  options.mode = 0600;
  return koru_common::fs::write_atomic(file, text, options).has_value();
}

}  // namespace tarvo_engine::intelligence
