#pragma once
// The error of the profile store and of its file: a kind and its payload,
// displayed as a fixed English prefix and the payload.

#include <cstdint>
#include <string>

namespace tarvo_profile {

struct StoreError {
  enum class Kind : std::uint8_t {
    NotFound,           // "profile not found: " + the id
    InvalidData,        // "invalid profile data: " + text
    NameExists,         // "profile name already exists: " + text
    UnsupportedSchema,  // "unsupported schema version <found>; supported up to <supported>"
    Corrupted,          // "corrupted profile store: " + text
    Io,                 // "io error: " + the system's text
    Crypto,             // "crypto error: " + text
    AtomicWrite,        // "atomic write failed: " + text
    InvalidState,       // "invalid state: " + text
  };

  Kind kind = Kind::Io;
  std::string text;
  std::uint32_t found = 0;      // UnsupportedSchema only
  std::uint32_t supported = 0;  // UnsupportedSchema only

  static StoreError of(Kind kind, std::string text) { return {kind, std::move(text), 0, 0}; }
  static StoreError unsupported_schema(std::uint32_t found, std::uint32_t supported) {
    return {Kind::UnsupportedSchema, {}, found, supported};
  }

  std::string message() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

}  // namespace tarvo_profile
