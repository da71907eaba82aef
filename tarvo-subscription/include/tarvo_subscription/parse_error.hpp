#pragma once
// The errors of the subscription content readers (share links, YAML proxy
// lists, JSON outbound lists), each shown as a fixed prefix and its text.

#include <string>
#include <string_view>

namespace tarvo_subscription {

struct SubscriptionParseError {
  enum class Kind {
    UnsupportedFormat,  // "unsupported format: "
    InvalidUrl,         // "invalid URL: "
    MissingField,       // "missing required field: "
    Parse,              // "parse error: "
  };
  Kind kind;
  std::string text;

  std::string message() const;

  static SubscriptionParseError unsupported(std::string text) { return {Kind::UnsupportedFormat, std::move(text)}; }
  static SubscriptionParseError invalid_url(std::string text) { return {Kind::InvalidUrl, std::move(text)}; }
  static SubscriptionParseError missing(std::string field) { return {Kind::MissingField, std::move(field)}; }
  static SubscriptionParseError parse(std::string text) { return {Kind::Parse, std::move(text)}; }
  friend bool operator==(const SubscriptionParseError&, const SubscriptionParseError&) = default;
};

// The error of the SOCKS and HTTP link readers.
enum class ProxyUriError { InvalidUri, MissingHost, MissingPort, InvalidPort };

// "invalid URI", "missing host", "missing port", "invalid port".
std::string_view message(ProxyUriError error) noexcept;

}  // namespace tarvo_subscription
