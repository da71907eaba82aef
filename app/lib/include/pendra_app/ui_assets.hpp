#pragma once
// What the page's door serves: the content type of a file by its name, and
// the source of the installed UI package (the "pendra" root, /pendra/...).

#include <optional>
#include <string>
#include <string_view>

namespace pendra_app {

// The Content-Type by the text after the last "." of `path` (the whole path
// when it has none), compared exactly: "js" is "text/javascript;
// charset=utf-8", "png" "image/png"...; anything else
// "application/octet-stream".
std::string_view content_type_for(std::string_view path) noexcept;

struct UiAsset {
  std::string content_type;
  std::string bytes;
};

// The installed UI package's files by their relative path ("index.html",
// "assets/app.js"); nothing when there is no such file. Called on the main
// loop.
class UiAssetSource {
 public:
  virtual ~UiAssetSource() = default;
  virtual std::optional<UiAsset> find(std::string_view relative_path) = 0;
};

}  // namespace pendra_app
