#pragma once
// The profile store file: the store document (`StoreState`), read from a
// plain file or from the decrypted text of an envelope, and the file written
// through a temporary sibling "<stem>.tmp" and a rename.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <koru_common/result.hpp>

#include "tarvo_profile/envelope.hpp"
#include "tarvo_profile/key_provider.hpp"
#include "tarvo_profile/profile.hpp"
#include "tarvo_profile/store_error.hpp"

namespace tarvo_profile {

struct StoreState {
  static constexpr std::uint32_t kSchemaVersion = 1;

  std::uint32_t schema_version = kSchemaVersion;
  std::vector<Profile> profiles;
  std::optional<std::string> active_profile_id;
  std::map<std::string, std::string> active_nodes;  // profile id -> node id

  friend bool operator==(const StoreState&, const StoreState&) = default;
};

struct FileContent {
  StoreState state;
  bool plain = false;  // the file held the document itself, not an envelope
};

// Reads the store file: an object holding both "enc" and "ct" is an envelope
// (opened with `key`; none: a crypto error), anything else the plain
// document. Errors are StoreError io, corrupted, crypto or unsupported-schema.
koru_common::Result<FileContent, StoreError> read_store_file(const std::filesystem::path& path,
                                                             const KeyProvider* key);
// The same for the file's content at hand.
koru_common::Result<FileContent, StoreError> read_store_text(std::string_view text, const KeyProvider* key);

// The document as the file holds it, sealed when `key` is given.
koru_common::Result<std::string, StoreError> store_file_text(const StoreState& state, const KeyProvider* key);

// The temporary sibling of a store file: its extension replaced by "tmp".
std::filesystem::path store_temp_path(const std::filesystem::path& path);

// Replaces the file with `content`, given in parts (temporary sibling, sync,
// rename, folder sync). Errors: io for the temporary file, atomic-write for
// the rename.
koru_common::Result<void, StoreError> replace_store_file(const std::filesystem::path& path,
                                                         std::span<const std::string_view> content);

}  // namespace tarvo_profile

namespace tarvo_profile::json_record {

template <>
struct Record<StoreState> {
  static constexpr std::string_view expecting = "the store document";
  static constexpr auto fields = std::make_tuple(
      required("schema_version", &StoreState::schema_version), required("profiles", &StoreState::profiles),
      optional("active_profile_id", &StoreState::active_profile_id),
      required("active_nodes", &StoreState::active_nodes));
};

}  // namespace tarvo_profile::json_record
