#pragma once
// The one error of a configuration load: what kind of failure it is, beside
// the text that says which part of the document failed and why. Callers
// branch on the kind; the text is for people.
//
//   invalid document   the document says something that cannot be built;
//                      every failure of no other kind
//   strict refusal     something `strict: true` refuses that otherwise only
//                      warns (a proxy, group, rule or policy entry that would
//                      be skipped, an unknown mode or sniffer protocol)
//   not in this build  the document needs a part this build does not carry
//                      (a proxy or group type without a builder, providers,
//                      geodata, DNS over HTTP/3, the resolver subsystem)
//   I/O                a file, download or store could not be read or written
//
// A strict refusal stays one whatever it refuses: "proxies: failed to parse
// 'a' (strict mode): proxy type 'x' is not compiled into this build" is a
// strict refusal, since without strict mode the load goes on.
//
// The readers and builders of the load make their errors with the named
// constructors below, where the failure is first known; a caller that
// words the failure for its context keeps the kind (with_context).

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace koru_config {

enum class ConfigErrorKind {
  InvalidDocument,
  StrictRefusal,
  NotInThisBuild,
  Io,
};

// "invalid document", "strict refusal", "not in this build", "I/O".
std::string_view to_string(ConfigErrorKind kind) noexcept;

struct ConfigError {
  ConfigErrorKind kind = ConfigErrorKind::InvalidDocument;
  std::string message;

  static ConfigError invalid(std::string text) { return {ConfigErrorKind::InvalidDocument, std::move(text)}; }
  static ConfigError strict(std::string text) { return {ConfigErrorKind::StrictRefusal, std::move(text)}; }
  static ConfigError not_built(std::string text) {
    return {ConfigErrorKind::NotInThisBuild, std::move(text)};
  }
  static ConfigError io(std::string text) { return {ConfigErrorKind::Io, std::move(text)}; }

  // The same failure, its text led by `prefix` ("group 'a': " + text).
  ConfigError with_context(std::string_view prefix) && {
    message.insert(0, prefix);
    return std::move(*this);
  }
  ConfigError with_context(std::string_view prefix) const& { return ConfigError(*this).with_context(prefix); }
  // The same failure worded anew by its caller; the kind stays.
  ConfigError reworded(std::string text) const { return {kind, std::move(text)}; }

  const std::string& to_string() const noexcept { return message; }
  bool operator==(const ConfigError&) const = default;
};

// The text alone, as the error is shown to people.
std::ostream& operator<<(std::ostream& out, const ConfigError& error);

}  // namespace koru_config
