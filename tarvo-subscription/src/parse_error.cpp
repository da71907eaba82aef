#include "tarvo_subscription/parse_error.hpp"

namespace tarvo_subscription {

std::string SubscriptionParseError::message() const {
  switch (kind) {
    case Kind::UnsupportedFormat:
      return "unsupported format: " + text;
    case Kind::InvalidUrl:
      return "invalid URL: " + text;
    case Kind::MissingField:
      return "missing required field: " + text;
    case Kind::Parse:
      break;
  }
  return "parse error: " + text;
}

std::string_view message(ProxyUriError error) noexcept {
  switch (error) {
    case ProxyUriError::InvalidUri:
      return "invalid URI";
    case ProxyUriError::MissingHost:
      return "missing host";
    case ProxyUriError::MissingPort:
      return "missing port";
    case ProxyUriError::InvalidPort:
      break;
  }
  return "invalid port";
}

}  // namespace tarvo_subscription
