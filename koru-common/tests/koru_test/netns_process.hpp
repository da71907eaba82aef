#pragma once
// For the test programs built with koru_netns_tests: the process runs in a
// network and mount namespace of its own (see netns_main.cpp).
//
//   if (auto& why = koru_test::private_netns_skip_reason(); !why.empty()) GTEST_SKIP() << why;

#include <string>

namespace koru_test {

// Empty when the process is isolated; else why it is not (tests skip).
const std::string& private_netns_skip_reason();
// The file mounted over /etc/resolv.conf in the private mount namespace.
const std::string& private_resolv_conf();
// A path beside it for the copy a DNS guard keeps: only /etc/resolv.conf
// itself is private, so nothing may be written next to it in /etc.
std::string private_resolv_backup();

}  // namespace koru_test
