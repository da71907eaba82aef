#include "engine/engine_internal.hpp"

namespace tarvo_engine {

nlohmann::json connection_json(const koru_tunnel::ConnSnapshot& s) {
  const koru_common::Metadata& m = *s.metadata;
  nlohmann::json metadata = {
      {"host", std::string(m.host.view())},
      {"destinationHost", std::string(m.host.view())},
      {"destinationIP", m.destination_ip ? m.destination_ip->to_string() : std::string()},
      {"destinationPort", m.destination_port},
  };
  // The table keeps the start as a UTC text; the listing gives it in Unix
  // seconds (0 for a text the table cannot have written).
  return nlohmann::json{{"id", s.id},
                        {"metadata", std::move(metadata)},
                        {"upload", s.upload},
                        {"download", s.download},
                        {"start", koru_tunnel::start_unix_seconds(s.start).value_or(0)},
                        {"rule", s.rule},
                        {"rulePayload", s.rule_payload},
                        {"chains", s.chains}};
}

}  // namespace tarvo_engine
