#include "pendra_service/service.hpp"

namespace pendra_service {

Done PendraService::restore_system_proxy() { return connection_->restore_system_proxy(); }

}  // namespace pendra_service
