// CPU time of the client side per GiB relayed through an outbound, against
// the SOCKS5 outbound to dante in the same run: Shadowsocks (aes-256-gcm,
// chacha20-ietf-poly1305) to ss-server and Trojan to the trojan server. A
// source and a sink on loopback (their own thread) send and swallow the bytes;
// the figure is the thread CPU time of the thread that runs the outbound.
// The peer server's own CPU time over the same transfer (user and system time
// of its processes, from /proc) is printed next to it.
//
//   outbound_cpu_bench [MiB per direction, default 1024] [only: ss | trojan] [up | down]
//
// Each line also gives the floor that the cipher alone sets: the CPU time of
// sealing the same bytes in 16 KiB records on this thread, added to the
// SOCKS5 figure (an outbound that encrypts makes the same socket calls and
// seals or opens every byte on top), over the SOCKS5 figure.
//
// The SOCKS5 run comes first every time; a second argument skips the other
// outbounds, a third one direction (for a profile of the other: perf record -g).

#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <openssl/aead.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include "shadowsocks/protocol.hpp"
#include "shadowsocks/adapter.hpp"
#include <koru_proxy/socks5/adapter.hpp>
#include "trojan/adapter.hpp"

#include "support/peers.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kBlock = 64 * 1024;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The parent pid and the CPU seconds (user + system) of a process from
// /proc/<pid>/stat; none when it is gone.
std::optional<std::pair<long, double>> proc_cpu(const std::string& pid, std::string& comm) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long ppid = 0;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 4) ppid = std::stol(field);
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return std::pair{ppid, ticks / static_cast<double>(sysconf(_SC_CLK_TCK))};
}

// CPU seconds of the processes named `name` among this one's children and
// grandchildren (a peer may run under a shell or fork workers).
double peer_cpu_seconds(const std::string& name) {
  const long self = getpid();
  std::vector<std::tuple<long, long, std::string, double>> procs;  // pid, ppid, comm, cpu
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string comm;
      if (auto c = proc_cpu(e->d_name, comm))
        procs.emplace_back(std::stol(e->d_name), c->first, comm, c->second);
    }
    closedir(d);
  }
  auto parent_of = [&](long pid) {
    for (const auto& [p, pp, c, t] : procs)
      if (p == pid) return pp;
    return 0L;
  };
  double total = 0;
  for (const auto& [p, pp, c, t] : procs) {
    if (c == name && (pp == self || parent_of(pp) == self || parent_of(parent_of(pp)) == self)) total += t;
  }
  return total;
}

// The far end: on the sink port it swallows everything; on the source port
// it sends `total` bytes and closes.
struct Far {
  asio::io_context io;
  asio::ip::tcp::acceptor sink{io, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::tcp::acceptor source{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::size_t total = 0;
  std::thread thread;

  static asio::awaitable<void> swallow(asio::ip::tcp::socket s) {
    Bytes buf(kBlock);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
  static asio::awaitable<void> pour(asio::ip::tcp::socket s, std::size_t total) {
    Bytes buf(kBlock, 'x');
    for (std::size_t sent = 0; sent < total;) {
      const std::size_t n = std::min(buf.size(), total - sent);
      auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      sent += w;
    }
    s.shutdown(asio::ip::tcp::socket::shutdown_send);
    Bytes rest(16);
    (void)co_await s.async_read_some(asio::buffer(rest), asio::experimental::as_tuple(asio::use_awaitable));
  }
  static asio::awaitable<void> accept(asio::ip::tcp::acceptor& a, bool pours, std::size_t total) {
    for (;;) {
      auto [ec, s] = co_await a.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (pours) asio::co_spawn(a.get_executor(), pour(std::move(s), total), asio::detached);
      else asio::co_spawn(a.get_executor(), swallow(std::move(s)), asio::detached);
    }
  }

  explicit Far(std::size_t bytes) : total(bytes) {
    asio::co_spawn(io, accept(sink, false, 0), asio::detached);
    asio::co_spawn(io, accept(source, true, total), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Far() {
    io.stop();
    thread.join();
  }
};

koru_common::Metadata to(std::uint16_t port) {
  koru_common::Metadata m;
  m.destination_ip = asio::ip::make_address("127.0.0.1");
  m.destination_port = port;
  m.network = koru_common::NetworkType::Tcp;
  return m;
}

struct Figure {
  double up = 0;    // CPU seconds per GiB sent
  double down = 0;  // CPU seconds per GiB received
  double peer_up = 0;  // the peer server's over the same transfers
  double peer_down = 0;
  bool ok = false;
};

// "up", "down" or empty for both.
std::string direction;

asio::awaitable<void> measure(koru_common::OutboundAdapter& adapter, const std::string& peer, Far& far,
                              Figure& out) {
  const double gib = static_cast<double>(far.total) / (1024.0 * 1024.0 * 1024.0);
  if (direction != "down") {
    auto stream = co_await adapter.dial_tcp(to(far.sink.local_endpoint().port()));
    if (!stream) {
      std::fprintf(stderr, "%s: %s\n", std::string(adapter.name()).c_str(), stream.error().message().c_str());
      co_return;
    }
    const Bytes block(kBlock, 'y');
    const double peer_start = peer_cpu_seconds(peer);
    const double start = thread_cpu_seconds();
    for (std::size_t sent = 0; sent < far.total; sent += block.size()) {
      if (!co_await koru_common::write_all(**stream, block)) co_return;
    }
    (void)co_await (*stream)->flush();
    out.up = (thread_cpu_seconds() - start) / gib;
    out.peer_up = (peer_cpu_seconds(peer) - peer_start) / gib;
  }
  {
    if (direction == "up") {
      out.ok = true;
      co_return;
    }
    auto stream = co_await adapter.dial_tcp(to(far.source.local_endpoint().port()));
    if (!stream) co_return;
    Bytes buf(kBlock);
    std::size_t got = 0;
    const double peer_start = peer_cpu_seconds(peer);
    const double start = thread_cpu_seconds();
    while (got < far.total) {
      auto n = co_await (*stream)->read(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    out.down = (thread_cpu_seconds() - start) / gib;
    out.peer_down = (peer_cpu_seconds(peer) - peer_start) / gib;
    if (got != far.total) {
      std::fprintf(stderr, "%s: received %zu of %zu bytes\n", std::string(adapter.name()).c_str(), got, far.total);
      co_return;
    }
  }
  out.ok = true;
}

// CPU seconds per GiB that sealing `total` bytes in records of 16 KiB less
// one byte (a Shadowsocks chunk; a TLS record is one byte longer) takes.
double seal_seconds_per_gib(const EVP_AEAD* aead, std::size_t total) {
  const std::vector<std::uint8_t> key(EVP_AEAD_key_length(aead), 7);
  bssl::ScopedEVP_AEAD_CTX ctx;
  if (!EVP_AEAD_CTX_init(ctx.get(), aead, key.data(), key.size(), EVP_AEAD_DEFAULT_TAG_LENGTH, nullptr)) return 0;
  Bytes record(16 * 1024 - 1, 'x'), out(record.size() + EVP_AEAD_max_overhead(aead));
  std::uint8_t nonce[12] = {};
  const double start = thread_cpu_seconds();
  for (std::size_t done = 0; done < total; done += record.size()) {
    std::size_t written = 0;
    EVP_AEAD_CTX_seal(ctx.get(), out.data(), &written, out.size(), nonce, sizeof nonce, record.data(), record.size(),
                      nullptr, 0);
    ++nonce[0];
  }
  return (thread_cpu_seconds() - start) * static_cast<double>(1u << 30) / static_cast<double>(total);
}

Figure run(koru_common::OutboundAdapter& adapter, const std::string& peer, Far& far) {
  Figure f;
  asio::io_context io;
  asio::co_spawn(io, measure(adapter, peer, far, f), asio::detached);
  io.run();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const std::string only = argc > 2 ? argv[2] : "";
  direction = argc > 3 ? argv[3] : "";
  auto ss_server = proxy_test::find_program("ss-server");
  auto trojan = proxy_test::find_program("trojan");
  auto danted = proxy_test::find_program("danted");
  if (!ss_server || !trojan || !danted) {
    std::fprintf(stderr, "ss-server, trojan and danted are needed (scripts/setup installs them)\n");
    return 2;
  }
  proxy_test::TempDir dir;
  Far far(mib * 1024 * 1024);

  const std::uint16_t socks_port = proxy_test::free_port();
  const auto socks_conf = dir.write("danted.conf", fmt::format(R"(logoutput: stderr
internal: 127.0.0.1 port = {}
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }}
)",
                                                                socks_port));
  auto socks_peer = proxy_test::Peer::start({*danted, "-f", socks_conf.string(), "-N", "1"}, dir.path() / "d.log");

  struct Ss {
    std::string cipher;
    std::uint16_t port;
    std::unique_ptr<proxy_test::Peer> peer;
  };
  std::vector<Ss> ss;
  for (std::string cipher : {"aes-256-gcm", "chacha20-ietf-poly1305"}) {
    const std::uint16_t port = proxy_test::free_port();
    auto peer = proxy_test::Peer::start({*ss_server, "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "bench-pass",
                                         "-m", cipher},
                                        dir.path() / (cipher + ".log"));
    ss.push_back({cipher, port, std::move(peer)});
  }

  if (!proxy_test::self_signed_pem(dir)) {
    std::fprintf(stderr, "could not make a certificate\n");
    return 2;
  }
  const std::uint16_t trojan_port = proxy_test::free_port();
  const auto trojan_conf = dir.write(
      "trojan.json",
      fmt::format(R"({{"run_type":"server","local_addr":"127.0.0.1","local_port":{},"remote_addr":"127.0.0.1",
"remote_port":{},"password":["bench-pass"],"log_level":3,
"ssl":{{"cert":"{}","key":"{}","prefer_server_cipher":true,"alpn":["http/1.1"],"reuse_session":true,
"session_ticket":false,"session_timeout":600,"plain_http_response":"","curves":"","dhparam":""}},
"tcp":{{"prefer_ipv4":true,"no_delay":true,"keep_alive":true,"reuse_port":false,"fast_open":false,"fast_open_qlen":20}}}})",
                  trojan_port, far.sink.local_endpoint().port(), (dir.path() / "cert.pem").string(),
                  (dir.path() / "key.pem").string()));
  auto trojan_peer = proxy_test::Peer::start({*trojan, "-c", trojan_conf.string()}, dir.path() / "trojan.log");

  if (!proxy_test::accepting(socks_port) || !proxy_test::accepting(trojan_port)) {
    std::fprintf(stderr, "a peer did not start\n");
    return 2;
  }
  for (const auto& s : ss) {
    if (!proxy_test::accepting(s.port)) return 2;
  }

  koru_proxy::Socks5Adapter socks("socks5/dante", "127.0.0.1", socks_port, std::nullopt, false, false, nullptr);
  const Figure base = run(socks, "danted", far);
  std::printf("%-34s up %.3f s/GiB  down %.3f s/GiB  (peer: up %.3f down %.3f)%s\n", "socks5 -> dante",
              base.up, base.down, base.peer_up, base.peer_down, base.ok ? "" : "  (failed)");
  auto report = [&](const std::string& label, const Figure& f, const EVP_AEAD* aead) {
    const double seal = seal_seconds_per_gib(aead, far.total);
    std::printf("%-34s up %.3f s/GiB  down %.3f s/GiB  ratio to socks5: up %.2f down %.2f"
                "  (peer: up %.3f down %.3f; sealing alone %.3f s/GiB, floor up %.2f down %.2f)%s\n",
                label.c_str(), f.up, f.down, f.up / base.up, f.down / base.down, f.peer_up, f.peer_down, seal,
                (base.up + seal) / base.up, (base.down + seal) / base.down, f.ok ? "" : "  (failed)");
  };
  for (const auto& s : ss) {
    if (!only.empty() && only != "ss") break;
    koru_proxy::ShadowsocksAdapter adapter("ss/" + s.cipher, "127.0.0.1", s.port,
                                           *koru_proxy::shadowsocks::ServerConfig::create(s.cipher, "bench-pass"),
                                           koru_proxy::ShadowsocksPlugin{}, false, nullptr);
    report("ss " + s.cipher + " -> ss-server", run(adapter, "ss-server", far),
           s.cipher == "aes-256-gcm" ? EVP_aead_aes_256_gcm() : EVP_aead_chacha20_poly1305());
  }
  auto trojan_adapter =
      koru_proxy::TrojanAdapter::create("trojan", "127.0.0.1", trojan_port, "bench-pass", "localhost", true, false, nullptr);
  if (trojan_adapter && (only.empty() || only == "trojan"))
    // The trojan server's OpenSSL picks TLS_AES_256_GCM_SHA384 first.
    report("trojan -> trojan", run(**trojan_adapter, "trojan", far), EVP_aead_aes_256_gcm());
  return 0;
}
