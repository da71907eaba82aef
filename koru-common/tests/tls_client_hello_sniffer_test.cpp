// The TLS sniffer against ClientHellos of a real client: `openssl s_client
// -connect 127.0.0.1:<port> <options>` talks to a raw listener of the test,
// which keeps the bytes of its first flight and closes (s_client then ends).
// Each capture names what the sniffer must find, and no strict prefix of it
// may yield a name.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "koru_common/sniffer.hpp"
#include "koru_test/peer_process.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using koru_common::sniffer::tls_client_hello_sni;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until `fd` is readable or the deadline has passed.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  const auto left =
      std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left)) == 1;
}

std::size_t record_end(const std::vector<std::uint8_t>& d, std::size_t at) {
  if (d.size() < at + 5) return 0;
  return at + 5 + (static_cast<std::size_t>(d[at + 3]) << 8 | d[at + 4]);
}

// The first flight of s_client with `options`: every handshake record until
// the ClientHello message is complete. Empty when s_client is missing or
// nothing came within 10 s.
std::vector<std::uint8_t> capture(const std::vector<std::string>& options, const koru_test::TempDir& dir) {
  const auto openssl = koru_test::find_program("openssl");
  if (!openssl) return {};
  Fd listener{::socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  auto* a = reinterpret_cast<sockaddr*>(&addr);
  if (::bind(listener.fd, a, sizeof addr) != 0 || ::listen(listener.fd, 1) != 0 ||
      ::getsockname(listener.fd, a, &len) != 0)
    return {};
  std::vector<std::string> argv{*openssl, "s_client", "-connect",
                                "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
  argv.insert(argv.end(), options.begin(), options.end());
  auto client = koru_test::Peer::start(argv, dir.path() / "s_client.log");
  if (!client) return {};

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (!wait_readable(listener.fd, deadline)) return {};
  Fd conn{::accept(listener.fd, nullptr, nullptr)};
  std::vector<std::uint8_t> got;
  // The handshake message's length is in its first record; records follow
  // until it is complete.
  auto complete = [&] {
    if (got.size() < 9) return false;
    const std::size_t message = 4 + (static_cast<std::size_t>(got[6]) << 16 | got[7] << 8 | got[8]);
    std::size_t at = 0, carried = 0;
    while (std::size_t end = record_end(got, at)) {
      if (got.size() < end) return false;
      carried += end - at - 5;
      at = end;
      if (carried >= message) return true;
    }
    return false;
  };
  while (!complete() && wait_readable(conn.fd, deadline)) {
    std::uint8_t buf[4096];
    const ssize_t n = ::read(conn.fd, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return complete() ? got : std::vector<std::uint8_t>{};
}

std::optional<std::string> sni(std::span<const std::uint8_t> bytes) {
  auto r = tls_client_hello_sni(bytes);
  if (!r) return std::nullopt;
  return r->str();
}

}  // namespace

TEST(TlsSnifferCapture, ServerNamesOfOpensslClientHellos) {
  KORU_REQUIRE_PEER(koru_test::find_program("openssl"), "openssl (the command-line tool) is not installed");
  // 253 characters: the longest name there is.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                              "." + std::string(61, 'd');
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::optional<std::string> want;
  } cases[] = {
      {"default versions", {"-servername", "www.example.com"}, "www.example.com"},
      {"letters are lowered", {"-servername", "Mixed.Case.EXAMPLE"}, "mixed.case.example"},
      {"TLS 1.2 only", {"-tls1_2", "-servername", "tls12.example"}, "tls12.example"},
      {"TLS 1.3, ALPN and an OCSP request",
       {"-tls1_3", "-alpn", "h2,http/1.1", "-status", "-servername", "alpn.example"},
       "alpn.example"},
      {"longest name", {"-servername", longest}, longest},
      {"IP literal", {"-servername", "10.1.2.3"}, "10.1.2.3"},
      {"no server name", {"-noservername"}, std::nullopt},
      // The hello in records of 512 bytes: the first one does not hold it whole.
      {"split over records", {"-max_send_frag", "512", "-alpn", "h2,http/1.1", "-servername", longest},
       std::nullopt},
  };
  koru_test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto hello = capture(c.options, dir);
    ASSERT_FALSE(hello.empty()) << "no ClientHello captured";
    ASSERT_EQ(hello[0], 22);
    ASSERT_EQ(hello[5], 1);
    EXPECT_EQ(sni(hello), c.want);
    if (c.options[0] == "-max_send_frag") {
      EXPECT_LT(record_end(hello, 0), hello.size()) << "one record";
    }
    // A flight cut short never yields a name, and never reads past its end.
    const std::size_t first_record = record_end(hello, 0);
    for (std::size_t n = 0; n < std::min(first_record, hello.size()); ++n)
      ASSERT_EQ(sni(std::span(hello).first(n)), std::nullopt) << n << " of " << hello.size() << " bytes";
  }
}
