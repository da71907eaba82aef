#include "support/service_peers.hpp"

namespace pendra_service_test {

void EventLog::emit(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard g(mu_);
  events_.push_back({std::string(event), payload});
}

std::vector<nlohmann::json> EventLog::payloads() const {
  std::lock_guard g(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& [name, p] : events_) out.push_back(p);
  return out;
}

std::vector<nlohmann::json> EventLog::named(std::string_view name) const {
  std::lock_guard g(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& [n, p] : events_)
    if (n == name) out.push_back(p);
  return out;
}

std::vector<std::string> EventLog::titles() const {
  std::vector<std::string> out;
  for (const auto& p : payloads()) out.push_back(p["title"].get<std::string>());
  return out;
}

void EventLog::clear() {
  std::lock_guard g(mu_);
  events_.clear();
}

}  // namespace pendra_service_test
