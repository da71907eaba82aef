#include "shell/instance_channel.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include <koru_common/deadline_read.hpp>
#include <koru_common/log.hpp>
#include <koru_common/unique_fd.hpp>

namespace pendra_app {
namespace {

namespace log = koru_common::log;
using local = asio::local::stream_protocol;
constexpr std::string_view kTarget = "pendra_lib";
// A request or an answer line is short; more is no request of ours.
constexpr std::size_t kLineLimit = 512;

std::string os_text(int err) { return std::system_category().message(err); }

// The user the other end of a connected Unix socket runs as.
std::optional<uid_t> peer_user(int fd) {
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return std::nullopt;
  return cred.uid;
}

bool same_user(int fd) {
  const auto uid = peer_user(fd);
  return uid && *uid == ::geteuid();
}

struct Channel : std::enable_shared_from_this<Channel> {
  Channel(asio::any_io_executor l, std::filesystem::path s, std::function<std::string()> b, InstanceChannelLimits lim)
      : loop(l), socket_path(std::move(s)), boot_url(std::move(b)), limits(lim), acceptor(l) {}

  asio::any_io_executor loop;
  std::filesystem::path socket_path;
  std::function<std::string()> boot_url;
  InstanceChannelLimits limits;
  local::acceptor acceptor;
  bool closed = false;

  void shutdown() {
    if (std::exchange(closed, true)) return;
    std::error_code ignored;
    acceptor.close(ignored);
    std::filesystem::remove(socket_path, ignored);
  }

  asio::awaitable<void> serve(local::socket peer) {
    if (!same_user(peer.native_handle())) {
      log::warn(kTarget, "INSTANCE: request from another user refused");
      co_return;
    }
    std::string line;
    auto reading = [&peer, &line]() -> asio::awaitable<std::error_code> {
      std::error_code ec;
      co_await asio::async_read_until(peer, asio::dynamic_buffer(line, kLineLimit), '\n',
                                      asio::redirect_error(asio::use_awaitable, ec));
      co_return ec;
    };
    auto read = co_await koru_common::within(reading(), std::chrono::steady_clock::now() + limits.request_deadline);
    if (!read || *read || closed) co_return;
    line.resize(line.find('\n'));
    std::string answer;
    if (line == "boot") {
      log::info(kTarget, "INSTANCE: boot address handed to a second start");
      answer = "boot " + boot_url() + "\n";
    } else {
      answer = "error unknown request\n";
    }
    std::error_code ec;
    co_await asio::async_write(peer, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      std::error_code ec;
      local::socket peer = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      if (ec) {
        log::warn(kTarget, "INSTANCE: accept failed", {{"error", ec.message()}});
        // The same error again at once (no descriptor left): the rest of
        // the loop runs before the next try.
        asio::steady_timer pause(loop, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      asio::co_spawn(loop, self->serve(std::move(peer)), asio::detached);
    }
  }
};

class ChannelImpl final : public InstanceChannel {
 public:
  explicit ChannelImpl(std::shared_ptr<Channel> c) : channel_(std::move(c)) {}
  ~ChannelImpl() override { close(); }
  void close() override {
    asio::dispatch(channel_->loop, [c = channel_] { c->shutdown(); });
  }

 private:
  std::shared_ptr<Channel> channel_;
};

// The socket's address; none when the path does not fit one.
std::optional<sockaddr_un> address_of(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = socket.native();
  if (path.empty() || path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

std::filesystem::path instance_socket_path(const std::filesystem::path& data_dir) {
  return data_dir / kInstanceSocketName;
}

koru_common::Result<std::unique_ptr<InstanceChannel>, std::string> InstanceChannel::open(
    asio::any_io_executor loop, std::filesystem::path socket, std::function<std::string()> boot_url,
    InstanceChannelLimits limits) {
  if (!address_of(socket)) return koru_common::fail(fmt::format("the path {} is too long for a socket", socket.string()));
  auto channel = std::make_shared<Channel>(loop, socket, std::move(boot_url), limits);
  // What a run before left; the lock's holder alone gets here.
  std::error_code ec;
  std::filesystem::remove(socket, ec);
  channel->acceptor.open(local(), ec);
  if (!ec) channel->acceptor.bind(local::endpoint(socket.native()), ec);
  // The owner's alone before it listens: until then nobody can connect.
  if (!ec && ::chmod(socket.c_str(), 0600) != 0) ec = std::error_code(errno, std::system_category());
  if (!ec) channel->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return koru_common::fail(ec.message());
  asio::co_spawn(loop, channel->accept_loop(), asio::detached);
  return std::unique_ptr<InstanceChannel>(std::make_unique<ChannelImpl>(std::move(channel)));
}

koru_common::Result<std::string, std::string> ask_boot_address(const std::filesystem::path& socket,
                                                               std::chrono::milliseconds limit) {
  const auto addr = address_of(socket);
  if (!addr) return koru_common::fail(fmt::format("the path {} is too long for a socket", socket.string()));
  koru_common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return koru_common::fail(os_text(errno));
  const timeval wait{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return koru_common::fail(os_text(errno));
  // Only a running instance of our own user is asked: another's socket
  // could hand us a page of theirs.
  if (!same_user(fd.get())) return koru_common::fail(std::string("the instance listening there is another user's"));
  constexpr std::string_view request = "boot\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return koru_common::fail(os_text(errno));
  std::string line;
  char buf[256];
  while (line.find('\n') == std::string::npos && line.size() < kLineLimit) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return koru_common::fail(errno == EAGAIN ? std::string("no answer in time") : os_text(errno));
    if (n == 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  const auto end = line.find('\n');
  if (end == std::string::npos) return koru_common::fail(std::string("no answer"));
  line.resize(end);
  constexpr std::string_view prefix = "boot http://127.0.0.1:";
  if (!line.starts_with(prefix)) return koru_common::fail(fmt::format("unexpected answer: {}", line.substr(0, 64)));
  return line.substr(5);
}

}  // namespace pendra_app
