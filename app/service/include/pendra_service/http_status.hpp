#pragma once
// The error text of an HTTP answer the service does not accept:
// "HTTP 503 Service Unavailable"; a code without a standard reason phrase
// reads "HTTP 599 <unknown status code>".

#include <string>

namespace pendra_service {

std::string http_status_error(int status);

}  // namespace pendra_service
