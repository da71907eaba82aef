#pragma once
// The user name and password of an HTTP or SOCKS5 proxy server, as the
// configuration reader hands them to the outbound's option record.

#include <string>

namespace koru_proxy {

struct Credentials {
  std::string username;
  std::string password;
};

}  // namespace koru_proxy
