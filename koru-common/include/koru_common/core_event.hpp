#pragma once
// Structured events that the core publishes for whoever listens (the engine,
// a status page): a kind ("network.interface"), a message for people, an
// optional subject and named fields. With no sink installed events are built
// and dropped.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace koru_common {

struct CoreEvent {
  std::string kind;
  std::string message;
  std::string subject;
  std::map<std::string_view, std::string> fields;  // keys are static texts
};

// Event messages are at most this many bytes; see limit_event_message.
inline constexpr std::size_t kCoreEventMessageLimit = 1024;

// Cuts a message longer than kCoreEventMessageLimit at the last UTF-8
// character boundary at or before byte 1021 and appends "…", so the result
// is at most 1024 bytes.
std::string limit_event_message(std::string message);

using CoreEventSink = std::function<void(const CoreEvent&)>;

// Installs the process-wide sink (replacing any previous one); nullptr clears it.
void set_core_event_sink(std::shared_ptr<const CoreEventSink> sink);

// Hands the event to the installed sink, if any. The sink is called without
// any lock of the publisher held.
void publish_core_event(CoreEvent event);

}  // namespace koru_common
