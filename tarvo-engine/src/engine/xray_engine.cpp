#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/time/clock.hpp>

#include "engine/engine_internal.hpp"
#include "engine/xray_service.hpp"
#include "tarvo_engine/adapter.hpp"
#include "tarvo_engine/engine.hpp"
#include "tarvo_engine/intelligence.hpp"
#include "tarvo_engine/xray_cfg.hpp"

namespace tarvo_engine {

using tarvo_node::Node;

namespace log = koru_common::log;
using asio::ip::tcp;

XrayBackend::XrayBackend() = default;
XrayBackend::XrayBackend(XrayBackend&& other) noexcept
    : xray_path(std::move(other.xray_path)),
      work_dir(std::move(other.work_dir)),
      service(std::move(other.service)),
      port(other.port),
      config_file(std::exchange(other.config_file, {})) {}

XrayBackend& XrayBackend::operator=(XrayBackend&& other) noexcept {
  if (this == &other) return *this;
  release();
  xray_path = std::move(other.xray_path);
  work_dir = std::move(other.work_dir);
  service = std::move(other.service);
  port = other.port;
  config_file = std::exchange(other.config_file, {});
  return *this;
}

XrayBackend::~XrayBackend() { release(); }

void XrayBackend::release() noexcept {
  if (auto s = std::move(service)) s->stop();
  // The file holds the node's secrets: it goes with the back end.
  if (!config_file.empty()) {
    std::error_code ec;
    std::filesystem::remove(config_file, ec);
    config_file.clear();
  }
}

namespace {

std::filesystem::path work_root(const Engine& engine) {
  if (engine.xray_work_root) return *engine.xray_work_root;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return runtime;
  if (engine.data_folder) return *engine.data_folder;
  return std::filesystem::temp_directory_path();
}

// The private folder: created 0700, refused when it is not ours or is a link.
koru_common::Result<void, std::string> make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return koru_common::fail(std::string(std::strerror(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return koru_common::fail(std::string(std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return koru_common::fail(fmt::format("{} is not a private folder of this user", dir.string()));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return koru_common::fail(std::string(std::strerror(errno)));
  return {};
}

koru_common::Result<void, std::string> write_private_file(const std::filesystem::path& file,
                                                          std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return koru_common::fail(std::string(std::strerror(errno)));
  std::string error;
  if (::fchmod(fd, 0600) != 0) error = std::strerror(errno);
  std::size_t done = 0;
  while (error.empty() && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      error = n < 0 ? std::strerror(errno) : "write zero";
    else
      done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!error.empty()) return koru_common::fail(std::move(error));
  return {};
}

// Moves a Running engine to Failed when its Xray child ends by itself. It
// holds the child's pidfd and the state only; a stop finds it quiet, since the
// status is Stopping by then.
asio::awaitable<void> watch_xray(int pidfd, EngineStatePtr state, std::string address) {
  asio::posix::stream_descriptor fd(co_await asio::this_coro::executor, pidfd);
  co_await fd.async_wait(asio::posix::stream_descriptor::wait_read,
                         asio::experimental::as_tuple(asio::use_awaitable));
  siginfo_t info{};
  const bool known = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                              WEXITED | WNOHANG | WNOWAIT) == 0;
  const EngineStatus now = state->status();
  if (now.kind != EngineStatus::Kind::Running || now.detail != address) co_return;
  const int code = !known ? -1 : info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  const std::string text = fmt::format("xray backend exited (code {})", code);
  log::error(kEngineTarget, "xray backend exited while Running", {{"code", code}});
  state->end_by_itself(text, text);
}

asio::awaitable<bool> try_connect(tcp::endpoint at, std::chrono::milliseconds limit,
                                  koru_common::time::TimeSource& time) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  koru_common::sync::Notify never;
  auto r = co_await (socket.async_connect(at, asio::experimental::as_tuple(asio::use_awaitable)) ||
                     time.wait_until(koru_common::time::deadline_after(time.now(), limit), never));
  co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
}

// The process part of the start: folder, file, child, readiness. The
// child's pidfd on success.
asio::awaitable<koru_common::Result<int, std::string>> process_part(
    Engine& engine, XrayBackend& backend, const Node& node, const std::string& text,
    const std::filesystem::path& xray_location) {
  const auto file = XrayBackend::config_path(backend, node.id);
  // A folder and one small file: done in place. Hopping to the blocking pool
  // and back left a pool thread inside the runtime's wake-up while a stopping
  // owner destroyed the runtime.
  auto made = make_private_dir(backend.work_dir);
  koru_common::Result<void, std::string> written;
  if (made) written = write_private_file(file, text);
  if (!made) co_return koru_common::fail(fmt::format("work dir: {}", made.error()));
  if (!written) co_return koru_common::fail(fmt::format("write config: {}", written.error()));
  backend.config_file = file;
  backend.service = std::make_unique<XrayService>(xray_location, file);
  if (auto started = backend.service->start(); !started)
    co_return koru_common::fail(fmt::format("start sidecar: {}", started.error()));
  const int pidfd = backend.service->open_pidfd();
  koru_common::time::TimeSource& time = *engine.time;
  const auto deadline = koru_common::time::deadline_after(time.now(), engine.limits.xray_ready);
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), backend.port);
  while (true) {
    // Readiness counts only while our child is alive and holds the listener:
    // someone else's listener on the port proves nothing.
    if (co_await try_connect(at, engine.limits.xray_attempt, time) && backend.service->listens_on(backend.port))
      co_return pidfd;
    if (time.now() > deadline || !backend.service || !backend.service->is_running()) {
      if (pidfd >= 0) ::close(pidfd);
      if (auto service = std::move(backend.service)) service->stop();
      co_return koru_common::fail(std::string("xray not ready (check config/log)"));
    }
    koru_common::sync::Notify never;
    co_await time.wait_until(koru_common::time::deadline_after(time.now(), engine.limits.xray_pause), never);
  }
}

}  // namespace

std::filesystem::path XrayBackend::config_path(const XrayBackend& backend, std::string_view node_id) {
  return intelligence::xray_config_path(backend.work_dir, node_id);
}

asio::awaitable<EngineResult> start_xray_engine(Engine& engine, std::filesystem::path xray_location,
                                                std::optional<std::string> pinned_digest, const Node& node,
                                                std::string_view mode, std::uint16_t port,
                                                StartReason reason) {
  internal::ensure_tls_library();
  const EngineStatus found = engine.state->status();
  if (found.kind == EngineStatus::Kind::Running)
    co_return koru_common::fail(EngineError{EngineError::Kind::AlreadyRunning, found.display()});
  if (found.kind == EngineStatus::Kind::Starting || found.kind == EngineStatus::Kind::Stopping)
    co_return koru_common::fail(
        EngineError{EngineError::Kind::ConcurrentOperation, "engine is already starting/stopping"});
  engine.state->transition(EngineStatus::starting(), reason);
  co_await internal::release_leftovers(engine);

  auto outbound = xray_cfg::build_outbound(node);
  if (!outbound)
    co_return koru_common::fail(
        internal::fail_start(engine, reason, fmt::format("Xray config: {}", outbound.error()), false));
  std::optional<std::string> pin_key;
  if (node.wants_cert_pin()) pin_key = node.id + "|" + node.server_name();
  if (pinned_digest) xray_cfg::pin_peer_cert(*outbound, *pinned_digest);
  std::string text;
  try {
    text = xray_cfg::build_document(std::move(*outbound), mode, port).dump(2);
  } catch (const std::exception& e) {
    co_return koru_common::fail(
        internal::fail_start(engine, reason, fmt::format("Xray config serialize: {}", e.what()), false));
  }

  XrayBackend backend;
  backend.xray_path = xray_location;
  backend.work_dir = work_root(engine) / "tarvo-xray";
  backend.port = port;
  auto ready = co_await process_part(engine, backend, node, text, xray_location);
  if (!ready) {
    if (pin_key) {
      std::lock_guard lock(engine.pin_cache->mu);
      engine.pin_cache->entries.erase(*pin_key);
    }
    // `backend` goes here: its child (if any) is ended and its file removed.
    co_return koru_common::fail(
        internal::fail_start(engine, reason, fmt::format("Xray 启动失败: {}", ready.error()), false));
  }

  const tcp::endpoint addr(asio::ip::make_address_v4("127.0.0.1"), port);
  const std::string addr_text = EngineEndpoint::make("SOCKS5", addr).address;
  engine.xray = std::move(backend);
  engine.tunnel.reset();
  engine.listen_addr = addr;
  engine.started_at = std::chrono::steady_clock::now();
  engine.state->set_started_at_ms(internal::unix_millis_now());
  if (!engine.state->transition(EngineStatus::running(addr_text), reason)) {
    if (*ready >= 0) ::close(*ready);
    engine.xray.reset();
    engine.listen_addr.reset();
    engine.started_at.reset();
    co_return koru_common::fail(
        EngineError{EngineError::Kind::ConcurrentOperation, "engine status changed while starting"});
  }
  if (*ready >= 0)
    asio::co_spawn(engine.executor, watch_xray(*ready, engine.state, addr_text), asio::detached);
  log::info(kEngineTarget, "xray backend started", {{"addr", addr_text}, {"backend", "xray"}});
  co_return EngineEndpoint{"SOCKS5", addr_text};
}

}  // namespace tarvo_engine
