#pragma once
// One stored profile: identity and name, how it is presented, where its
// content came from, its configuration, a few flags and its time stamps; and
// their JSON form (json_record descriptions below).
//
//   Profile p{.id = "a1", .name = "Work", .kind = ProfileKind::Subscription,
//             .source = ProfileSource::subscription("https://example.test/sub"), ...};

#include <cstdint>
#include <optional>
#include <string>

#include "tarvo_profile/config.hpp"
#include "tarvo_profile/json_record.hpp"
#include "tarvo_profile/rfc3339.hpp"

namespace tarvo_profile {

enum class ProfileKind : std::uint8_t { Local, Subscription };

struct ProfileSource {
  enum class Kind : std::uint8_t { LocalFile, Manual, Subscription, Pasted };
  Kind kind = Kind::Manual;
  std::string url;  // the address a Subscription source is fetched from; empty for the others

  static ProfileSource subscription(std::string url) { return {Kind::Subscription, std::move(url)}; }

  friend bool operator==(const ProfileSource&, const ProfileSource&) = default;
};

struct Profile {
  std::string id;
  std::string name;
  ProfileKind kind = ProfileKind::Local;
  ProfileSource source;
  TarvoConfig config;
  bool active = false;  // a stored flag, not the store's active profile
  std::optional<std::string> active_node_id;
  bool enabled = true;
  rfc3339::Timestamp updated_at;
  rfc3339::Timestamp created_at;

  friend bool operator==(const Profile&, const Profile&) = default;
};

}  // namespace tarvo_profile

namespace tarvo_profile::json_record {

template <>
struct Codec<rfc3339::Timestamp> {
  static Read<rfc3339::Timestamp> read(Value v);  // "an RFC 3339 formatted date and time string"
  static void write(Writer& w, const rfc3339::Timestamp& t) { w.string(rfc3339::format(t)); }
};

template <>
struct Enum<ProfileKind> {
  static constexpr std::array<std::string_view, 2> names{"local", "subscription"};
};

template <>
struct Codec<ProfileSource> {
  static Read<ProfileSource> read(Value v);
  static void write(Writer& w, const ProfileSource& source);
};

template <>
struct Record<Profile> {
  static constexpr std::string_view expecting = "a profile";
  static constexpr auto fields = std::make_tuple(
      required("id", &Profile::id), required("name", &Profile::name), defaulted("kind", &Profile::kind),
      required("source", &Profile::source), required("config", &Profile::config),
      required("active", &Profile::active), defaulted("active_node_id", &Profile::active_node_id),
      defaulted("enabled", &Profile::enabled, +[] { return true; }), required("updated_at", &Profile::updated_at),
      required("created_at", &Profile::created_at));
};

}  // namespace tarvo_profile::json_record
