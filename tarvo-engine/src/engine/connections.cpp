#include "engine/engine_internal.hpp"

namespace tarvo_engine::internal {

nlohmann::json connection_json(const koru_tunnel::ConnSnapshot& s) {
  const koru_common::Metadata& m = s.metadata;
  nlohmann::json metadata = {
      {"host", std::string(m.host.view())},
      {"destinationHost", std::string(m.host.view())},
      {"destinationIP", m.destination_ip ? m.destination_ip->to_string() : std::string()},
      {"destinationPort", m.destination_port},
  };
  std::int64_t start = 0;
  try {
    start = std::stoll(s.start);
  } catch (...) {
  }
  return nlohmann::json{{"id", s.id},
                        {"metadata", std::move(metadata)},
                        {"upload", s.upload},
                        {"download", s.download},
                        {"start", start},
                        {"rule", s.rule},
                        {"rulePayload", s.rule_payload},
                        {"chains", s.chains}};
}

}  // namespace tarvo_engine::internal
