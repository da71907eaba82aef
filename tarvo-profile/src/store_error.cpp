/*
 * Turns a store error into one line of text: a prefix chosen by the kind, then the detail in
 * `text`; an unsupported schema is told by its two version numbers instead.
 */
#include "tarvo_profile/store_error.hpp"

#include <fmt/format.h>

namespace tarvo_profile {

std::string StoreError::message() const {
  switch (kind) {
    case Kind::NotFound:
      return "profile not found: " + text;
    case Kind::InvalidData:
      return "invalid profile data: " + text;
    case Kind::NameExists:
      return "profile name already exists: " + text;
    case Kind::UnsupportedSchema:
      return fmt::format("unsupported schema version {}; supported up to {}", found, supported);
    case Kind::Corrupted:
      return "corrupted profile store: " + text;
    case Kind::Io:
      return "io error: " + text;
    case Kind::Crypto:
      return "crypto error: " + text;
    case Kind::AtomicWrite:
      return "atomic write failed: " + text;
    case Kind::InvalidState:
      // Leaves the switch so that the return below also covers a value outside the enumerators.
      break;
  }
  return "invalid state: " + text;
}

}  // namespace tarvo_profile
