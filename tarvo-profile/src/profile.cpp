/*
 * Turns timestamps and profile sources into JSON values and back. A source without content is a
 * bare name such as "manual"; one with content is an object with the name as its single key, as in
 * {"subscription": {"url": "..."}}. Both directions use the same two tables.
 */
#include "tarvo_profile/profile.hpp"

namespace tarvo_profile::json_record {

namespace {

// The content of the source variant "subscription".
struct SubscriptionContent {
  std::string url;
};

// The position of a name is the numeric value of its ProfileSource::Kind, cast both ways below, so
// the order here, the enum and kSourceContent must change together.
constexpr std::array<std::string_view, 4> kSourceNames{"local_file", "manual", "subscription", "pasted"};
constexpr std::array<bool, 4> kSourceContent{false, false, true, false};

}  // namespace

template <>
struct Record<SubscriptionContent> {
  static constexpr std::string_view expecting = "the subscription source";
  static constexpr auto fields = std::make_tuple(required("url", &SubscriptionContent::url));
};

Read<rfc3339::Timestamp> Codec<rfc3339::Timestamp>::read(Value v) {
  if (!v.is_string()) return koru_common::fail(v.invalid_type("an RFC 3339 formatted date and time string"));
  auto t = rfc3339::parse(v.string());
  // A string that does not parse keeps the parser's own message, unlike a value of the wrong type.
  if (!t) return koru_common::fail(v.custom(std::move(t.error())));
  return *t;
}

Read<ProfileSource> Codec<ProfileSource>::read(Value v) {
  ProfileSource out;
  auto index = read_variant(v, kSourceNames, kSourceContent, [&](std::size_t, Value content) -> Read<void> {
    auto read = read_value<SubscriptionContent>(content);
    if (!read) return koru_common::fail(std::move(read.error()));
    out.url = std::move(read->url);
    return {};
  });
  if (!index) return koru_common::fail(std::move(index.error()));
  out.kind = static_cast<ProfileSource::Kind>(*index);
  return out;
}

void Codec<ProfileSource>::write(Writer& w, const ProfileSource& source) {
  const auto index = static_cast<std::size_t>(source.kind);
  if (!kSourceContent[index]) {
    w.string(kSourceNames[index]);
    return;
  }
  w.begin_object();
  w.key(kSourceNames[index]);
  write_value(w, SubscriptionContent{source.url});
  w.end_object();
}

}  // namespace tarvo_profile::json_record
