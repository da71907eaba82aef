/*
 * Runs the program as a child process in a home of the test's own and watches it from outside,
 * over HTTP and through /proc. Home supplies the folders and the environment that
 * PendraProcess::start() spawns with. boot() waits for the printed address and trades it for the
 * cookie that call() and events() send, so it comes before them. terminate() records the listening
 * sockets of the process tree before it signals, and nothing_left_listening() checks the system's
 * table against that record.
 */
#include "support/pendra_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

// Requests are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern char** environ;

namespace pendra_test {

// A missing file gives empty text, the same as an empty one, so callers that poll simply read
// again.
std::string read_file(const std::filesystem::path& p) {
  // A /proc file of a process that ends meanwhile fails in mid-read
  // (ESRCH), which the stream buffer throws: that is no file.
  try {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  } catch (const std::exception&) {
    return {};
  }
}

void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the text is out of its buffer when
  // the function returns.
  std::ofstream(p, std::ios::binary) << text;
}

void write_loopback_settings(const Home& home, const std::string& test_url, const nlohmann::json& extra) {
  nlohmann::json settings = {{"mixed_port", koru_test::free_port()},
                             {"api_port", koru_test::free_port()},
                             {"dns_nameserver", "127.0.0.1"},
                             {"test_url", test_url}};
  // Keys in `extra` win over the defaults above: {"mixed_port", 0} replaces the free port chosen
  // there.
  settings.update(extra);
  write_file(home.data() / "app_settings.json", settings.dump());
}

std::filesystem::path log_file(const Home& home) { return home.data() / "logs" / "tarvo-runtime.log"; }

// Matches do not overlap: "aa" occurs twice in "aaaa". `needle` must not be empty, since the
// search would then never move on.
std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

namespace {

// A loopback endpoint that refuses every connection at once.
constexpr const char* kClosedEndpoint = "http://127.0.0.1:1";

std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    // The link reads like "socket:[12345]", 14 characters long: 8 go before the number and one
    // after it, so substr(8, 5) gives "12345". A descriptor closed meanwhile has an empty target
    // and is passed over.
    if (target.starts_with("socket:[")) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

// The process and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the entries named by a number are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // The process name stands in parentheses and may itself hold blanks or a ')', so the fields
    // are counted from the last one. "42 (a) b) S 7" leaves "S 7": state S, parent 7.
    const auto close = stat.rfind(')');
    // The process ended between the listing and the read.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(static_cast<pid_t>(std::stoi(name)));
  }
  // The list grows while it is walked, so children of children are reached too. An index is used
  // because push_back may move the elements and would invalidate iterators.
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (pid_t c : children[tree[i]]) tree.push_back(c);
  return tree;
}

// The entries of /proc/net/tcp and tcp6 in `wanted` state (hex, "0A" for
// LISTEN, "02" for SYN_SENT): (local port, or the remote one, and inode).
std::vector<std::pair<std::uint16_t, std::string>> tcp_table(std::string_view wanted, bool remote_port) {
  std::vector<std::pair<std::uint16_t, std::string>> out;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(file);
    std::string line;
    // The first line holds the column titles.
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream f(line);
      // The queue sizes are one token joined by a colon, and so is the timer pair; that makes the
      // inode the tenth token.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != wanted) continue;
      const std::string& end = remote_port ? remote : local;
      const auto colon = end.rfind(':');
      if (colon == std::string::npos) continue;
      // Ports are in hex after the last colon: "0100007F:1F90" gives 8080. The inode stays text,
      // so that it compares directly with what socket_inodes() returns.
      out.emplace_back(static_cast<std::uint16_t>(std::stoul(end.substr(colon + 1), nullptr, 16)), inode);
    }
  }
  return out;
}

// LISTEN entries: (port, inode).
std::vector<std::pair<std::uint16_t, std::string>> listen_table() { return tcp_table("0A", false); }

}  // namespace

Home::Home() {
  for (const auto& d : {data(), home(), runtime()}) std::filesystem::create_directories(d);
  // The XDG rules want a runtime folder that only its owner can use (mode 0700).
  std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
}

std::vector<std::string> Home::environment(const std::map<std::string, std::string>& extra) const {
  // An empty value means that the child does not get the variable at all: the inherited entry is
  // dropped below and no new one is written. `extra` is laid over this map, so a test can bring
  // back DISPLAY by naming it or remove another variable by giving it as "".
  std::map<std::string, std::string> over = {
      {"HOME", home().string()},
      {"XDG_CONFIG_HOME", (home() / ".config").string()},
      {"XDG_DATA_HOME", (home() / ".local/share").string()},
      {"XDG_STATE_HOME", (home() / ".local/state").string()},
      {"XDG_CACHE_HOME", (home() / ".cache").string()},
      {"XDG_RUNTIME_DIR", runtime().string()},
      {"GSETTINGS_BACKEND", "memory"},
      // On a display the program loads GTK, whose caches live until exit.
      {"LSAN_OPTIONS", std::string("suppressions=") + PENDRA_LSAN_SUPPRESSIONS},
      {"TARVO_STATS_BASE", kClosedEndpoint},
      {"TARVO_DIAGNOSTICS_BASE", kClosedEndpoint},
      {"TARVO_EGRESS_CHECK", "127.0.0.1:1"},
      {"APPDATA", ""},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
      {"http_proxy", ""},
      {"https_proxy", ""},
      {"all_proxy", ""},
      {"HTTP_PROXY", ""},
      {"HTTPS_PROXY", ""},
      {"ALL_PROXY", ""},
  };
  for (const auto& [k, v] : extra) over[k] = v;
  // The desktop's libraries have no frame pointers, so the fast unwinder
  // stops at their first frame and a leak of theirs shows no module at all.
  // On a display the leak check unwinds in full: the suppressions then match
  // the libraries' own frames, and never one of ours.
  if (!over["DISPLAY"].empty()) over["LSAN_OPTIONS"] += ":fast_unwind_on_malloc=0";
  // On a display or a session bus, GLib's threads run beside the program's.
  if (!over["DISPLAY"].empty() || !over["DBUS_SESSION_BUS_ADDRESS"].empty()) {
    // A key in `over` hides the inherited one, so the caller's own options are carried over by
    // hand, unless `extra` gave some. "halt_on_error=1" becomes "halt_on_error=1:suppressions="
    // and the path.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    std::string& options = over["TSAN_OPTIONS"];
    if (options.empty() && tsan != nullptr) options = tsan;
    options += std::string(options.empty() ? "" : ":") + "suppressions=" + PENDRA_TSAN_SUPPRESSIONS;
  }
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    // Keys that the lookups above merely created count as well: with neither a display nor a bus
    // given, an inherited DBUS_SESSION_BUS_ADDRESS is dropped here.
    if (eq != std::string_view::npos && over.contains(std::string(entry.substr(0, eq)))) continue;
    out.emplace_back(entry);
  }
  for (const auto& [k, v] : over)
    if (!v.empty()) out.push_back(k + "=" + v);
  return out;
}

std::optional<EventStream::Event> EventStream::next(std::chrono::milliseconds limit) {
  return next_where(false, limit);
}

std::optional<EventStream::Event> EventStream::next_state(std::chrono::milliseconds limit) {
  return next_where(true, limit);
}

// Blocks of the other kind are read and thrown away, so waiting for a state event loses the plain
// events that came before it, and the other way round.
std::optional<EventStream::Event> EventStream::next_where(bool state, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The time left is worked out again for each block, so skipped blocks and keep-alives do not
    // extend the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    client_->limit_reads(left);
    const std::string block = client_->read_until("\n\n");
    // The time ran out or the stream ended. Whatever part of a block had arrived has already left
    // the client's buffer.
    if (!block.ends_with("\n\n")) return std::nullopt;
    Event e;
    std::string data;
    std::istringstream lines(block);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // In "event: tick" the search from index 6 finds the name at 7. With nothing but blanks it
      // finds no position, and the minimum then cuts at the line's end, which gives an empty name.
      if (line.starts_with("event:"))
        e.name = line.substr(std::min(line.size(), line.find_first_not_of(' ', 6)));
      if (line.starts_with("data:"))
        data += line.substr(std::min(line.size(), line.find_first_not_of(' ', 5)));
    }
    if (e.name.empty() && data.empty()) continue;  // a comment or a keep-alive
    if ((e.name == "pendra-state") != state) continue;
    // Text that is not JSON gives a discarded value instead of an exception, so the caller still
    // sees the event's name.
    e.data = nlohmann::json::parse(data, nullptr, false);
    return e;
  }
}

std::unique_ptr<PendraProcess> PendraProcess::start(const Home& home, Options options) {
  std::unique_ptr<PendraProcess> p(new PendraProcess());
  // The count keeps the outputs of several starts in one home apart: pendra-1.out, then
  // pendra-2.out.
  static int serial = 0;
  const std::string stem = "pendra-" + std::to_string(++serial);
  p->out_ = home.root() / (stem + ".out");
  p->err_ = home.root() / (stem + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, p->out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, p->err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text = {options.program.empty() ? PENDRA_BINARY : options.program.string()};
  if (options.headless_data_dir)
    argv_text.insert(argv_text.end(), {"--headless", "--data-dir", home.data().string()});
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  auto env_text = home.environment(options.env);
  // These arrays point into the strings of `argv_text` and `env_text`, so neither vector may
  // change from here until the spawn. Both arrays must end in a null pointer.
  std::vector<char*> argv, env;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // argv[0] is taken as a path and PATH is not searched. An error comes back as the result, not
  // through errno.
  const int rc = ::posix_spawn(&p->pid_, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return nullptr;
  return p;
}

PendraProcess::~PendraProcess() {
  // SIGKILL leaves the program no chance to clean up, so a test of its orderly exit calls
  // terminate() first. The wait reaps the child, which would otherwise stay as a zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string PendraProcess::stdout_text() const { return read_file(out_); }
std::string PendraProcess::output() const { return read_file(out_) + read_file(err_); }

bool PendraProcess::boot(std::chrono::milliseconds limit) {
  // `limit` covers the wait for the line; the request after it runs under the default limit of
  // fetch().
  if (!wait_boot_line(limit)) return false;
  const auto reply = fetch({.target = boot_line_.substr(boot_line_.find("/boot?"))});
  if (!reply || !reply->has("set-cookie")) return false;
  const std::string set = reply->header("set-cookie");
  cookie_ = set.substr(0, set.find(';'));
  return !cookie_.empty();
}

bool PendraProcess::wait_boot_line(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::smatch m;
  const std::regex line("(^|\n)(boot http://127\\.0\\.0\\.1:([0-9]+)(/boot\\?t=[0-9A-Za-z_-]+))\n");
  // The match results point into this text, so it must outlive the loop and stay unchanged until
  // the groups are read.
  std::string out;
  while (true) {
    out = stdout_text();
    if (std::regex_search(out, m, line)) break;
    int status = 0;
    // WNOHANG asks without blocking whether the child has ended, so an early exit fails at once
    // instead of using up the limit.
    if (std::chrono::steady_clock::now() >= until || ::waitpid(pid_, &status, WNOHANG) == pid_) return false;
    std::this_thread::sleep_for(20ms);
  }
  boot_line_ = m[2].str();
  port_ = static_cast<std::uint16_t>(std::stoi(m[3]));
  return true;
}

std::optional<pendra_app::testing::HttpReply> PendraProcess::fetch(pendra_app::testing::Request request,
                                                                   std::chrono::milliseconds limit) {
  // The port is known once wait_boot_line() has succeeded, so that has to come first.
  if (request.host.empty()) request.host = "127.0.0.1:" + std::to_string(port_);
  try {
    pendra_app::testing::Client client(port_);
    client.limit_reads(limit);
    client.send(request.text());
    return client.read_reply();
  } catch (const std::exception&) {
    return std::nullopt;  // refused or reset
  }
}

nlohmann::json PendraProcess::call(const std::string& cmd, const nlohmann::json& args,
                                   std::chrono::milliseconds limit) {
  const auto reply = fetch({.method = "POST",
                            .target = "/ipc",
                            .cookie = cookie_,
                            .origin = "http://127.0.0.1:" + std::to_string(port_),
                            .extra = "X-Pendra-Ipc: 1\r\nContent-Type: application/json\r\n",
                            .body = nlohmann::json{{"cmd", cmd}, {"args", args}}.dump()},
                           limit);
  // Null stands for a missing reply and for each status but 200, and a body of "null" looks the
  // same. A body that is not JSON gives a discarded value.
  if (!reply || reply->status != 200) return nullptr;
  return nlohmann::json::parse(reply->body, nullptr, false);
}

std::unique_ptr<EventStream> PendraProcess::events() {
  try {
    auto client = std::make_unique<pendra_app::testing::Client>(port_);
    // This limit serves the response head; each wait of the EventStream sets its own.
    client->limit_reads(10s);
    client->send(pendra_app::testing::Request{.target = "/events",
                                              .host = "127.0.0.1:" + std::to_string(port_),
                                              .cookie = cookie_,
                                              .extra = "Accept: text/event-stream\r\n"}
                     .text());
    // Events that arrived together with the head stay in the client's buffer, and the stream takes
    // over that same client, so none are lost.
    const std::string head = client->read_until("\r\n\r\n");
    if (!head.starts_with("HTTP/1.1 200")) return nullptr;
    return std::make_unique<EventStream>(std::move(client));
  } catch (const std::exception&) {
    return nullptr;
  }
}

namespace {

// The listening sockets of a process tree: (port, inode).
std::vector<std::pair<std::uint16_t, std::string>> listeners_of(pid_t root) {
  std::set<std::string> inodes;
  // The descriptors tell which sockets belong to the tree and the table tells their ports; the
  // inode joins the two. A socket that parent and child share is one entry in the set.
  for (pid_t p : process_tree(root)) inodes.merge(socket_inodes(p));
  std::vector<std::pair<std::uint16_t, std::string>> out;
  for (auto& entry : listen_table())
    if (inodes.contains(entry.second)) out.push_back(std::move(entry));
  return out;
}

}  // namespace

// Counts connection attempts still waiting for the peer's answer. It looks at the program's own
// descriptors and not at those of its children.
std::size_t PendraProcess::connecting_to(std::uint16_t port) const {
  const auto inodes = socket_inodes(pid_);
  std::size_t n = 0;
  for (const auto& [remote, inode] : tcp_table("02", true))
    if (remote == port && inodes.contains(inode)) ++n;
  return n;
}

std::size_t PendraProcess::resident_kib() const {
  std::istringstream status(read_file("/proc/" + std::to_string(pid_) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

std::vector<std::uint16_t> PendraProcess::listening_ports() const {
  // A port open on both IPv4 and IPv6 has two table entries; the set makes them one and sorts the
  // result.
  std::set<std::uint16_t> ports;
  for (const auto& [port, inode] : listeners_of(pid_)) ports.insert(port);
  return {ports.begin(), ports.end()};
}

std::optional<int> PendraProcess::wait_exit(std::chrono::milliseconds limit) {
  return koru_test::wait_child(pid_, limit);
}

std::optional<int> PendraProcess::terminate(int signal, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  // This must happen before the signal, since /proc no longer shows the descriptors of a process
  // that has ended.
  const auto listeners = listeners_of(pid_);
  std::set<std::uint16_t> ports;
  sockets_before_exit_.clear();
  for (const auto& [port, inode] : listeners) {
    ports.insert(port);
    sockets_before_exit_.push_back(inode);
  }
  ports_before_exit_.assign(ports.begin(), ports.end());
  ::kill(pid_, signal);
  return wait_exit(limit);
}

// Sockets are compared by inode and not by port, so another program that takes a freed port does
// not count, while a surviving child that still holds a listener does. The answer means something
// only after terminate() has made its record.
bool PendraProcess::nothing_left_listening() const {
  for (const auto& [port, inode] : listen_table())
    if (std::find(sockets_before_exit_.begin(), sockets_before_exit_.end(), inode) != sockets_before_exit_.end())
      return false;
  return true;
}


}  // namespace pendra_test
