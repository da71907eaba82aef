/*
 * Builds a throwaway certificate hierarchy with the openssl command-line tool and runs TLS servers
 * as child processes for tests to connect to. TestPki fills one temporary folder in its
 * constructor; its readers then load files of that folder by name and turn them into DER or
 * digests. start_s_server passes paths into that folder to a ServerProcess, so the folder must
 * exist until the child has loaded them. Failures do not throw here: they show as ok() or ready()
 * being false, which callers check before going on.
 */
#include "support/tls_peer.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

extern char** environ;

namespace koru_transport::testing {

namespace fs = std::filesystem;

namespace {

// Runs through the shell, so built-ins and "cd x && y" work. True only for exit status 0; the
// tool's own messages are dropped.
bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

bool have_program(const std::string& name) { return sh("command -v " + name); }

TestPki::TestPki() {
  // mkdtemp overwrites the X's in place, so this has to be a writable array. If it fails, dir_
  // stays empty and ok_ false.
  char tmpl[] = "/tmp/koru-tls-pki-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  const std::string d = dir_.string();
  // Each ofstream is a temporary that closes at its semicolon, so the extension files are complete
  // before openssl reads them.
  std::ofstream(dir_ / "ca.ext")
      << "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
         "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
  // Used for the EC leaf and the RSA one alike.
  std::ofstream(dir_ / "leaf.ext") << "basicConstraints=critical,CA:FALSE\n"
                                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                      "extendedKeyUsage=serverAuth\n"
                                      "subjectAltName=DNS:"
                                   << kServerName << ",DNS:" << kPublicName << ",IP:127.0.0.1\n";
  std::ofstream(dir_ / "client.ext") << "basicConstraints=critical,CA:FALSE\n"
                                        "keyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n";
  const std::string o = "cd " + d + " && openssl ";
  // The order matters: a signing step needs the keys and certificates made before it, and && stops
  // at the first failure. The root signs the intermediate and the client leaf, the intermediate
  // signs both server leaves.
  ok_ = sh(o +
           "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root.key -out root.pem "
           "-days 30 -subj /CN=koru-test-root -addext basicConstraints=critical,CA:TRUE "
           "-addext keyUsage=critical,keyCertSign,cRLSign") &&
        sh(o +
           "req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout inter.key -out inter.csr "
           "-subj /CN=koru-test-intermediate") &&
        sh(o +
           "x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -out inter.pem -days 30 "
           "-extfile ca.ext") &&
        sh(o +
           "req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr "
           "-subj /CN=" +
           kServerName) &&
        sh(o +
           "x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -CAcreateserial -out leaf.pem -days 30 "
           "-extfile leaf.ext") &&
        sh(o + "req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj /CN=" + kServerName) &&
        sh(o +
           "x509 -req -in rsa.csr -CA inter.pem -CAkey inter.key -CAcreateserial -out rsa.pem -days 30 "
           "-extfile leaf.ext") &&
        sh(o +
           "req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout client.key -out client.csr "
           "-subj /CN=koru-test-client") &&
        sh(o +
           "x509 -req -in client.csr -CA root.pem -CAkey root.key -CAcreateserial -out client.pem -days 30 "
           "-extfile client.ext");
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TestPki::~TestPki() {
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// A file that cannot be opened gives an empty string.
std::string TestPki::text(const std::string& name) const {
  std::ifstream in(dir_ / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Null when the text holds no PEM certificate. The BIO reads the string's memory without copying
// it.
bssl::UniquePtr<X509> load_cert(const std::string& pem) {
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return bssl::UniquePtr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

std::vector<std::uint8_t> TestPki::der(const std::string& pem_name) const {
  auto cert = load_cert(text(pem_name));
  if (!cert) return {};
  std::uint8_t* out = nullptr;
  // With a null `out`, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
  const int len = i2d_X509(cert.get(), &out);
  std::vector<std::uint8_t> der(out, out + (len > 0 ? len : 0));
  OPENSSL_free(out);
  return der;
}

std::array<std::uint8_t, 32> TestPki::der_sha256(const std::string& pem_name) const {
  const auto bytes = der(pem_name);
  std::array<std::uint8_t, 32> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

// Covers only the public key, so another certificate for the same key has the same digest. All
// zeros when the file does not load.
std::array<std::uint8_t, 32> TestPki::spki_sha256(const std::string& pem_name) const {
  std::array<std::uint8_t, 32> digest{};
  auto cert = load_cert(text(pem_name));
  if (!cert) return digest;
  std::uint8_t* out = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &out);
  SHA256(out, static_cast<std::size_t>(len), digest.data());
  OPENSSL_free(out);
  return digest;
}

ServerProcess::ServerProcess(std::vector<std::string> argv, const std::string& ready_marker) {
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe(in_pipe) != 0) return;
  if (::pipe(out_pipe) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output and error text share one pipe, so the marker is found in either. Stdin never ends while
  // the parent holds its write end.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  // Both descriptors are already stored, so the destructor closes them even when the spawn failed.
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{stdout_fd_, POLLIN, 0};
    // At least 1 ms, since the deadline may pass after the loop's check: a remainder of -3 would
    // make poll wait without limit.
    if (::poll(&pfd, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    // End of output, as when the child exits early; ready_ stays false and output_ keeps what it
    // said.
    if (n <= 0) break;
    output_.append(buf, static_cast<std::size_t>(n));
    // Searches all text so far, so a marker split as "ACC" and "EPT" is still found.
    if (output_.find(ready_marker) != std::string::npos) {
      ready_ = true;
      break;
    }
  }
}

ServerProcess::~ServerProcess() {
  // The guard matters: kill(-1) would signal every process the user may signal. waitpid then reaps
  // the child.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

// The server sends the intermediate along, so a client needs only the root. The result is never
// null; ready() tells whether it listens.
std::unique_ptr<ServerProcess> start_s_server(const TestPki& pki, std::uint16_t port,
                                              std::vector<std::string> extra) {
  std::vector<std::string> argv{"openssl",     "s_server",
                                "-accept",     "127.0.0.1:" + std::to_string(port),
                                "-cert",       pki.path("leaf.pem").string(),
                                "-key",        pki.path("leaf.key").string(),
                                "-cert_chain", pki.path("inter.pem").string(),
                                "-www"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<ServerProcess>(std::move(argv), "ACCEPT");
}

}  // namespace koru_transport::testing
