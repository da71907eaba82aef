#pragma once
// HTTP status codes as the service shows them: "404 Not Found", and as the
// error text of an answer it does not accept, "HTTP 503 Service Unavailable";
// a code without a standard reason phrase reads "599 <unknown status code>".

#include <string>

namespace pendra_service {

std::string status_with_phrase(int status);
std::string http_status_error(int status);

}  // namespace pendra_service
