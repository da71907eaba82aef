#include "koru_common/core_event.hpp"

#include <shared_mutex>

namespace koru_common {

namespace {
std::shared_mutex g_sink_mu;
std::shared_ptr<const CoreEventSink> g_sink;
}  // namespace

std::string limit_event_message(std::string message) {
  if (message.size() <= kCoreEventMessageLimit) return message;
  std::size_t cut = kCoreEventMessageLimit - 3;  // room for the three bytes of "…"
  // Step back over UTF-8 continuation bytes so the cut lands on a boundary.
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  message.resize(cut);
  message += "\xE2\x80\xA6";
  return message;
}

void set_core_event_sink(std::shared_ptr<const CoreEventSink> sink) {
  std::unique_lock lock(g_sink_mu);
  g_sink = std::move(sink);
}

void publish_core_event(CoreEvent event) {
  std::shared_ptr<const CoreEventSink> sink;
  {
    std::shared_lock lock(g_sink_mu);
    sink = g_sink;
  }
  if (sink && *sink) (*sink)(event);
}

}  // namespace koru_common
