#pragma once
// The text of a failure caught with catch (...): the message of a
// std::exception, else "unknown failure". For the tasks whose abnormal end
// becomes an error value.
//
//   } catch (...) {
//     return fail(fmt::format("load task failed: {}", koru_common::panic_message(std::current_exception())));
//   }

#include <exception>
#include <string>

namespace koru_common {

inline std::string panic_message(std::exception_ptr failure) noexcept {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

}  // namespace koru_common
