// Hostile documents through the record readers on both roads: every input
// gives a record or a message. A record that reads is written and read back
// to the same value.
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include <tarvo_profile/config.hpp>

namespace {

namespace jr = tarvo_profile::json_record;

template <class T>
void check(const koru_common::Result<T, jr::ReadError>& read) {
  if (!read) {
    if (read.error().message.empty()) std::abort();
    return;
  }
  auto written = jr::write(*read);
  if (!written) std::abort();  // read text is UTF-8
  auto back = jr::read_text<T>(*written);
  if (!back || !(*back == *read)) std::abort();
}

template <class T>
void both_roads(std::string_view text, const nlohmann::json& parsed) {
  check(jr::read_text<T>(text));
  if (!parsed.is_discarded()) check(jr::read_json<T>(parsed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  both_roads<tarvo_profile::TarvoConfig>(text, parsed);
  both_roads<tarvo_profile::Proxy>(text, parsed);
  both_roads<std::optional<tarvo_node::ProxyCredentials>>(text, parsed);
  both_roads<tarvo_profile::ProxyGroup>(text, parsed);
  return 0;
}
