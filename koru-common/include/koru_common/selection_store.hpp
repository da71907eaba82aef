#pragma once
// The saved choice of selector groups, as the groups see it: they read the
// member chosen last for their name and save a new choice. Where the choices
// live (memory, a file) is up to the store behind the handle.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace koru_common {

class SelectionHandle {
 public:
  virtual ~SelectionHandle() = default;

  // The member saved for `group`, or none.
  virtual std::optional<std::string> selected(std::string_view group) const = 0;
  // Records `member` as the choice of `group`. Never throws; a failure to
  // keep the choice on disk is logged by the store.
  virtual void save(std::string_view group, std::string_view member) = 0;
};

using SelectionHandlePtr = std::shared_ptr<SelectionHandle>;

}  // namespace koru_common
