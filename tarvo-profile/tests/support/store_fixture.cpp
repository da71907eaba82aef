/*
 * Builds the same sample profile as JSON text and as a Profile value, and runs store documents
 * through the real reader. The text from config_text goes into profile_json, whose records go into
 * store_json; read_back then writes such a document out in one of two forms and loads it again.
 */
#include "support/store_fixture.hpp"

#include <fmt/format.h>

#include "support/files.hpp"
#include "tarvo_profile/envelope.hpp"

namespace tarvo_profile_test {

namespace jr = tarvo_profile::json_record;

const std::string& config_text() {
  // Written once, on the first call, so the returned reference stays valid between calls.
  static const std::string text = *jr::write(tarvo_profile::TarvoConfig{});
  return text;
}

std::string profile_json(std::string_view id, std::string_view created_at) {
  // Doubled braces are literal ones to fmt. Nothing is escaped, so id must hold no quotes or
  // backslashes; "p1" gives the name "n-p1".
  return fmt::format(R"({{"id": "{}", "name": "n-{}", "kind": "subscription", "source": {{"subscription": {{"url": "https://sub.test/{}"}}}}, "config": {}, "active": false, "active_node_id": null, "enabled": true, "updated_at": "{}", "created_at": "{}"}})",
                     id, id, id, config_text(), created_at, created_at);
}

std::string store_json(std::string_view profiles_json, std::string_view rest) {
  return fmt::format(R"({{"schema_version": 1, "profiles": [{}], {}}})", profiles_json, rest);
}

tarvo_profile::Profile make_profile(std::string id, std::string_view created_at) {
  tarvo_profile::Profile p;
  p.name = "n-" + id;
  p.source = tarvo_profile::ProfileSource::subscription("https://sub.test/" + id);
  p.kind = tarvo_profile::ProfileKind::Subscription;
  // Moved last, since name and source above still read id.
  p.id = std::move(id);
  p.created_at = *tarvo_profile::rfc3339::parse(created_at);
  p.updated_at = p.created_at;
  return p;
}

std::string read_back(const std::filesystem::path& path, std::string_view document, Road road,
                      const tarvo_profile::KeyProvider& key) {
  if (road == Road::Plain) {
    spill(path, document);
  } else {
    auto env = tarvo_profile::Envelope::seal(*key.key(), std::string(document));
    spill(path, env->to_json());
  }
  auto read = tarvo_profile::read_store_file(path, &key);
  return read ? "ok" : read.error().message();
}

}  // namespace tarvo_profile_test
