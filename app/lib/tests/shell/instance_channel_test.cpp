// The running instance's channel over a real Unix socket in a folder of the
// test's: a second start's request for a boot address, and what it refuses.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include <koru_common/runtime.hpp>
#include <koru_common/unique_fd.hpp>
#include <koru_test/peer_process.hpp>

#include "shell/instance_channel.hpp"
#include "support/pendra_process.hpp"

// Options are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using pendra_app::ask_boot_address;
using pendra_app::InstanceChannel;
using pendra_test::eventually;
using Asked = koru_common::Result<std::string, std::string>;

struct ChannelRig {
  explicit ChannelRig(pendra_app::InstanceChannelLimits limits = {}) {
    auto opened = InstanceChannel::open(
        loop.executor(), socket, [this] { return "http://127.0.0.1:1/boot?t=" + std::to_string(++asked); }, limits);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (opened) channel = std::move(*opened);
  }
  // One connection that sends `request` and reads to its end (bounded).
  std::string exchange(std::string_view request) const {
    koru_common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    const timeval wait{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return "no connect";
    if (!request.empty()) (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

  koru_test::TempDir dir;
  std::filesystem::path socket = dir.path() / "pendra-instance.sock";
  std::atomic<int> asked{0};
  koru_common::runtime::Runtime loop{1};
  std::unique_ptr<InstanceChannel> channel;
};

TEST(InstanceChannel, EachAskGetsAFreshAddress) {
  ChannelRig rig;
  ASSERT_TRUE(rig.channel);
  EXPECT_EQ(ask_boot_address(rig.socket), Asked("http://127.0.0.1:1/boot?t=1"));
  EXPECT_EQ(ask_boot_address(rig.socket), Asked("http://127.0.0.1:1/boot?t=2"));
  // The socket is its owner's alone.
  struct stat st {};
  ASSERT_EQ(::stat(rig.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  rig.channel->close();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(rig.socket); }));
  EXPECT_FALSE(ask_boot_address(rig.socket));
}

TEST(InstanceChannel, RequestsOtherThanBootGetNoAddress) {
  ChannelRig rig({.request_deadline = 200ms});
  ASSERT_TRUE(rig.channel);
  struct Case {
    std::string request, answer;
  } cases[] = {
      {"show\n", "error unknown request\n"},
      {"boot please\n", "error unknown request\n"},
      {std::string("b\0ot\n", 5), "error unknown request\n"},
      {"", ""},      // nothing asked: closed at the deadline
      {"boot", ""},  // no end of line: the same
      {std::string(4096, 'x'), ""},  // past the line limit: closed
  };
  for (const auto& c : cases) EXPECT_EQ(rig.exchange(c.request), c.answer) << c.request.substr(0, 16);
  EXPECT_EQ(rig.asked.load(), 0);
  // The channel goes on after all of them.
  EXPECT_EQ(rig.exchange("boot\n"), "boot http://127.0.0.1:1/boot?t=1\n");
}

TEST(InstanceChannel, NoAddressWithoutAListenerOrAPlaceForTheSocket) {
  koru_test::TempDir dir;
  EXPECT_FALSE(ask_boot_address(dir.path() / "pendra-instance.sock"));
  // A socket file a run before left behind is taken over.
  {
    ChannelRig first;
    ASSERT_TRUE(first.channel);
    koru_common::runtime::Runtime loop{1};
    auto again =
        InstanceChannel::open(loop.executor(), first.socket, [] { return std::string("http://127.0.0.1:2/boot?t=x"); });
    ASSERT_TRUE(again);
    EXPECT_EQ(ask_boot_address(first.socket), Asked("http://127.0.0.1:2/boot?t=x"));
  }
  // A path too long for a socket address.
  const auto deep = dir.path() / std::string(120, 'd') / "pendra-instance.sock";
  koru_common::runtime::Runtime loop{1};
  auto opened = InstanceChannel::open(loop.executor(), deep, [] { return std::string(); });
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("too long for a socket"), std::string::npos) << opened.error();
  EXPECT_FALSE(ask_boot_address(deep));
}

TEST(InstanceChannel, AnAnswerThatIsNoBootAddressIsRefused) {
  koru_test::TempDir dir;
  const auto socket = dir.path() / "pendra-instance.sock";
  koru_common::runtime::Runtime loop{1};
  auto other = InstanceChannel::open(loop.executor(), socket, [] { return std::string("https://example.com/"); });
  ASSERT_TRUE(other);
  auto asked = ask_boot_address(socket);
  ASSERT_FALSE(asked);
  EXPECT_NE(asked.error().find("unexpected answer"), std::string::npos) << asked.error();
}

}  // namespace
