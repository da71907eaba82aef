/*
 * Ties a test's scratch folder to an object's lifetime and adds helpers that read and write whole
 * files.
 */
#pragma once
// A fresh folder for one test, removed (with its read-only parts) at the end.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tarvo_profile_test {

class TempDir {
 public:
  explicit TempDir(std::string_view tag);
  ~TempDir();
  // A copy would name the same folder, and the first destructor would delete it under the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened gives an empty string, just as an empty file does.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spill(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace tarvo_profile_test
