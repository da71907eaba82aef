#pragma once
// Confinement of configured provider files to their directory: the check
// lives in koru_common::safe_path, where the TLS front's certificate paths
// use it too; the configuration names it here and gives its refusals the
// load's error kinds.

#include <filesystem>
#include <string_view>

#include <koru_common/result.hpp>
#include <koru_common/safe_path.hpp>
#include <koru_config/config_error.hpp>

namespace koru_config::safe_path {

using koru_common::safe_path::check_path_with;
using koru_common::safe_path::is_skip_word;
using koru_common::safe_path::lies_inside;
using koru_common::safe_path::normalize_lexically;
using koru_common::safe_path::resolve_real_path;
using koru_common::safe_path::skip_switch_on;
inline constexpr std::string_view kTarget = koru_common::safe_path::kCheckTarget;
inline constexpr std::string_view kSkipVariable = koru_common::safe_path::kSkipVariable;

// koru_common::safe_path::check_path with the load's error: a current
// directory that cannot be read is I/O, a path that leaves the directory an
// invalid document.
inline koru_common::Result<std::filesystem::path, ConfigError> check_path(
    const std::filesystem::path& base, const std::filesystem::path& configured) {
  auto checked = koru_common::safe_path::check_path(base, configured);
  if (checked) return std::move(*checked);
  std::string text = std::move(checked.error());
  const bool io = std::string_view(text).starts_with("cannot resolve current directory");
  return koru_common::fail(io ? ConfigError::io(std::move(text)) : ConfigError::invalid(std::move(text)));
}

}  // namespace koru_config::safe_path
