#include "koru_test/peer_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace koru_test {

namespace {

// Whether the process runs (not ended, not a zombie); it is not reaped here.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "koru-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  std::error_code ec;
  if (!path_.empty()) std::filesystem::permissions(path_, std::filesystem::perms::all, ec);
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& text) const {
  const auto p = path_ / name;
  std::ofstream(p) << text;
  std::error_code ec;
  std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                      std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                               ec);
  return p;
}

std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    const std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

std::unique_ptr<Peer> Peer::start(std::vector<std::string> argv, const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return nullptr;
  return std::unique_ptr<Peer>(new Peer(pid));
}

void Peer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Bounded wait for the child to end, then the hard way.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

Peer::~Peer() { stop(); }

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::optional<int> wait_child(pid_t& pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

bool Peer::running() const { return pid_ > 0 && process_alive(pid_); }

std::unique_ptr<Peer> start_dante(const std::string& danted, const TempDir& dir, std::uint16_t port, bool udp) {
  std::string conf = "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                     "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                     "user.privileged: root\nuser.unprivileged: nobody\n"
                     "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  if (udp) {
    conf += "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect udpassociate\n  log: connect\n}\n"
            "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
  } else {
    conf += "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n  log: connect\n}\n";
  }
  const auto path = dir.write("danted.conf", conf);
  return Peer::start({danted, "-f", path.string(), "-N", "1"}, dir.path() / "danted.log");
}

std::unique_ptr<Peer> start_trojan(const std::string& trojan, const TempDir& dir, std::uint16_t port,
                                   std::uint16_t fallback_port, const std::string& password,
                                   const std::filesystem::path& cert, const std::filesystem::path& key) {
  const std::string conf =
      R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" + std::to_string(port) +
      R"(,"remote_addr":"127.0.0.1","remote_port":)" + std::to_string(fallback_port) + R"(,"password":[")" +
      password + R"("],"log_level":1,"ssl":{"cert":")" + cert.string() + R"(","key":")" + key.string() +
      R"(","prefer_server_cipher":true,"alpn":["http/1.1"],"reuse_session":true,"session_ticket":false,)"
      R"("session_timeout":600,"plain_http_response":"","curves":"","dhparam":""},)"
      R"("tcp":{"prefer_ipv4":true,"no_delay":true,"keep_alive":true,"reuse_port":false,"fast_open":false,)"
      R"("fast_open_qlen":20}})";
  const auto path = dir.write("trojan.json", conf);
  return Peer::start({trojan, "-c", path.string()}, dir.path() / "trojan.log");
}

std::unique_ptr<Peer> start_socat_udp_echo(const std::string& socat, const TempDir& dir, std::uint16_t port) {
  return Peer::start({socat, "UDP4-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,fork", "PIPE"},
                     dir.path() / "socat.log");
}

std::unique_ptr<Peer> start_v2ray(const std::string& v2ray, const TempDir& dir, std::uint16_t vmess_port,
                                  std::uint16_t vless_port, const std::string& uuid) {
  const std::string conf =
      R"({"log":{"loglevel":"warning","access":")" + (dir.path() / "v2ray-access.log").string() +
      R"("},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(vmess_port) +
      R"(,"protocol":"vmess","tag":"vmess-in","settings":{"clients":[{"id":")" + uuid +
      R"(","alterId":0}]}},{"listen":"127.0.0.1","port":)" + std::to_string(vless_port) +
      R"(,"protocol":"vless","tag":"vless-in","settings":{"clients":[{"id":")" + uuid +
      R"("}],"decryption":"none"}}],"outbounds":[{"protocol":"freedom"}]})";
  const auto path = dir.write("v2ray.json", conf);
  return Peer::start({v2ray, "-config", path.string()}, dir.path() / "v2ray.log");
}

namespace {

// Where test processes claim the ports they drew.
constexpr const char* kPortClaims = "/tmp/koru-test-ports";

// Binds a socket of `type` to 127.0.0.1:`port` (0: any); its fd, or -1.
int bind_loopback(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The kernel's range of local ports for outgoing connections.
std::pair<unsigned, unsigned> ephemeral_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 32768, high = 60999;
  if (!(in >> low >> high) || low > high) return {32768, 60999};
  return {low, high};
}

// Claims `port` for this process among every test process on the machine:
// a file named after it that holds the claiming process's id, good while
// that process lives. Two tests running at once may draw the same number;
// only the first to claim it gets it. No descriptor stays open (tests count
// theirs). True when claimed, or when no claim can be made here at all.
bool claim_for_this_process(std::uint16_t port) {
  static const bool usable = [] {
    ::mkdir(kPortClaims, 01777);
    ::chmod(kPortClaims, 01777);
    struct stat st {};
    return ::stat(kPortClaims, &st) == 0 && S_ISDIR(st.st_mode);
  }();
  if (!usable) return true;
  const std::string path = std::string(kPortClaims) + "/" + std::to_string(port);
  const pid_t self = ::getpid();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      const std::string id = std::to_string(self);
      const bool written = ::write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size());
      ::close(fd);
      return written;
    }
    if (errno != EEXIST) return true;
    long owner = 0;
    std::ifstream(path) >> owner;
    if (owner == self) return false;  // drawn before by this process
    if (owner > 0 && (::kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM)) return false;
    ::unlink(path.c_str());  // its process is gone (or the file was never written): claim it anew
  }
  return false;
}

}  // namespace

std::uint16_t free_port(PortUse use) {
  // Drawn outside the kernel's range for outgoing connections: a port the
  // kernel hands out by itself (a bind to port 0) is also the local port it
  // gives the next outgoing connection of any process, so in a parallel run
  // another test's client could hold it by the time the peer binds it. A
  // port drawn here is taken only by someone who binds it on purpose.
  static std::atomic<unsigned> draws{static_cast<unsigned>(::getpid()) * 2654435761u};
  const auto [low, high] = ephemeral_range();
  const unsigned below = low > 10000 ? low - 10000 : 0;  // 10000 up to the range
  const unsigned above = high < 65535 ? 65535 - high : 0;  // past the range
  if (below + above == 0) return 0;
  const int first_type = use == PortUse::Udp ? SOCK_DGRAM : SOCK_STREAM;
  for (int i = 0; i < 200; ++i) {
    unsigned n = (draws.fetch_add(1) * 2654435761u) % (below + above);
    const auto port = static_cast<std::uint16_t>(n < below ? 10000 + n : high + 1 + (n - below));
    const int first = bind_loopback(first_type, port);
    if (first < 0) continue;
    bool usable = true;
    if (use == PortUse::TcpAndUdp) {
      const int second = bind_loopback(SOCK_DGRAM, port);
      usable = second >= 0;
      if (second >= 0) ::close(second);
    }
    ::close(first);
    if (usable && claim_for_this_process(port)) return port;
  }
  return 0;
}

bool accepting(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 500; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

namespace {

// The inode of the socket in `table_path` (/proc/net/udp or /proc/net/tcp)
// bound to 127.0.0.1:`port` (or to every address), in `want_state` when one
// is given (TCP's "0A": listening), or none.
std::optional<std::string> socket_inode(const char* table_path, std::uint16_t port,
                                        const char* want_state = nullptr) {
  std::ifstream table(table_path);
  std::string line;
  std::getline(table, line);  // the column names
  char want_loopback[32], want_any[32];
  std::snprintf(want_loopback, sizeof want_loopback, "0100007F:%04X", port);
  std::snprintf(want_any, sizeof want_any, "00000000:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if ((local == want_loopback || local == want_any) && (want_state == nullptr || state == want_state)) return inode;
  }
  return std::nullopt;
}

bool holds_socket(pid_t pid, const std::string& inode) {
  const std::string wanted = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec).string() == wanted) return true;
  }
  return false;
}

}  // namespace

namespace {

bool holds_port(pid_t pid, const char* table_path, std::uint16_t port, const char* want_state) {
  if (pid <= 0) return false;
  for (int i = 0; i < 500; ++i) {
    if (const auto inode = socket_inode(table_path, port, want_state); inode && holds_socket(pid, *inode))
      return true;
    if (!process_alive(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

bool holds_udp_port(pid_t pid, std::uint16_t port) { return holds_port(pid, "/proc/net/udp", port, nullptr); }

bool holds_tcp_listener(pid_t pid, std::uint16_t port) { return holds_port(pid, "/proc/net/tcp", port, "0A"); }

}  // namespace koru_test
