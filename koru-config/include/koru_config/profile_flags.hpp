#pragma once
// The effective storage switches of the "profile" block: whether group
// selections and the fake-IP pool are kept on disk. "store-fake-ip" may also
// stand in the "dns" block; the profile's value wins.

#include <optional>

namespace koru_config {

struct ProfileStoreFlags {
  bool store_selected = true;
  std::optional<bool> store_fake_ip;  // unset counts as false for the caller
  friend bool operator==(const ProfileStoreFlags&, const ProfileStoreFlags&) = default;
};

}  // namespace koru_config
