#pragma once
// The message of reading a record from JSON text or from the value the text
// parses to ("" when it reads).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <tarvo_profile/json_record.hpp>

namespace tarvo_profile::test {

template <class T>
std::string text_message(std::string_view input) {
  auto r = json_record::read_text<T>(input);
  return r ? std::string() : r.error().message;
}
template <class T>
std::string parsed_message(std::string_view input) {
  auto r = json_record::read_json<T>(nlohmann::json::parse(input));
  return r ? std::string() : r.error().message;
}

}  // namespace tarvo_profile::test
