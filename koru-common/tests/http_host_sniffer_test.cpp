// The Host of a plain HTTP request head, as the sniffer reads it.

#include <gtest/gtest.h>

#include "koru_common/sniffer.hpp"

namespace koru_common::sniffer {
namespace {

std::optional<std::string> host_of(std::string_view head) {
  auto r = sniff_http_host(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
  if (!r) return std::nullopt;
  return r->str();
}

TEST(HttpHostSniffer, Table) {
  struct Case {
    const char* what;
    std::string head;
    std::optional<std::string> want;
  } cases[] = {
      {"mixed case with a port", "GET / HTTP/1.1\r\nHost: WWW.Example.COM:8080\r\n\r\n", "www.example.com"},
      {"bracketed IPv6 with a port", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", "2001:db8::1"},
      {"blanks around the value", "GET / HTTP/1.1\r\nHost: \t example.com \r\n\r\n", "example.com"},
      {"a head cut short after the Host line", "GET / HTTP/1.1\r\nAccept: */*\r\nHost: a.test\r\nUser-Ag",
       "a.test"},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a.test\r\nhost: b.test\r\n\r\n", std::nullopt},
      {"no Host header", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", std::nullopt},
      {"an invalid name", "GET / HTTP/1.1\r\nHost: exa mple.com\r\n\r\n", std::nullopt},
      {"an empty bracket", "GET / HTTP/1.1\r\nHost: []:80\r\n\r\n", std::nullopt},
      {"not HTTP", "\x16\x03\x01\x00\x05hello", std::nullopt},
      {"a malformed header line", "GET / HTTP/1.1\r\nNo colon here\r\nHost: a.test\r\n\r\n", std::nullopt},
      {"non-UTF-8 value", "GET / HTTP/1.1\r\nHost: a\xff.test\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(host_of(c.head), c.want);
  }
}

TEST(HttpHostSniffer, AtMostThirtyTwoHeaderLines) {
  std::string head = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 31; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(host_of(head + "Host: a.test\r\n\r\n"), "a.test");
  EXPECT_EQ(host_of(head + "X-last: v\r\nHost: a.test\r\n\r\n"), std::nullopt);
}

}  // namespace
}  // namespace koru_common::sniffer
