#pragma once
// Confinement of configured provider files to their directory: the check
// lives in koru_common::safe_path, where the TLS front's certificate paths
// use it too; the configuration names it here.

#include <koru_common/safe_path.hpp>

namespace koru_config::safe_path {

using koru_common::safe_path::Error;
using koru_common::safe_path::check_path;
using koru_common::safe_path::check_path_with;
using koru_common::safe_path::is_skip_word;
using koru_common::safe_path::lies_inside;
using koru_common::safe_path::normalize_lexically;
using koru_common::safe_path::resolve_real_path;
using koru_common::safe_path::skip_switch_on;
inline constexpr std::string_view kTarget = koru_common::safe_path::kCheckTarget;
inline constexpr std::string_view kSkipVariable = koru_common::safe_path::kSkipVariable;

}  // namespace koru_config::safe_path
