#pragma once
// Store documents for tests: a profile record's JSON with its parts given,
// a key provider over a fixed key, and the two ways a document reaches the
// reader (a plain file, or the decrypted text of an envelope).

#include <filesystem>
#include <memory>
#include <string>

#include "tarvo_profile/key_provider.hpp"
#include "tarvo_profile/profile.hpp"
#include "tarvo_profile/store.hpp"
#include "tarvo_profile/store_file.hpp"

namespace tarvo_profile_test {

class FixedKey final : public tarvo_profile::KeyProvider {
 public:
  explicit FixedKey(std::uint8_t fill = 0x5a) { key_.fill(fill); }
  std::string describe() const override { return "FixedKey(..)"; }
  koru_common::Result<tarvo_profile::Key, tarvo_profile::StoreError> key() const override { return key_; }

 private:
  tarvo_profile::Key key_{};
};

// The JSON text of an empty configuration as the writer gives it.
const std::string& config_text();

// A profile record as a JSON object with every key, on one line.
std::string profile_json(std::string_view id, std::string_view created_at = "2024-05-01T10:00:00Z");

// A store document holding `profiles_json` (a JSON array's inside).
std::string store_json(std::string_view profiles_json, std::string_view rest = R"("active_nodes": {})");

// A profile with the given identity and creation time and no nodes.
tarvo_profile::Profile make_profile(std::string id, std::string_view created_at = "2024-05-01T10:00:00Z");

// The id the application gives `node` held in profile "p1": its row's.
inline std::string p1_row(const tarvo_node::Node& node) { return tarvo_profile::node_row_id("p1", node.id); }

enum class Road { Plain, Sealed };

// Writes `document` to `path` as a plain file or inside an envelope sealed
// with `key`, then reads it back with read_store_file: "ok" or the error.
std::string read_back(const std::filesystem::path& path, std::string_view document, Road road,
                      const tarvo_profile::KeyProvider& key);

}  // namespace tarvo_profile_test
