#pragma once
// The built-in page: the files of app/lib/assets, embedded at build time.

#include <span>
#include <string_view>

namespace pendra_app::door {

struct BuiltinAsset {
  std::string_view path;   // relative, with "/" ("index.html", "img/logo.png")
  std::string_view bytes;
};

std::span<const BuiltinAsset> builtin_assets() noexcept;

}  // namespace pendra_app::door
