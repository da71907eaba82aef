#pragma once
// Test peers of the TLS front: a certificate hierarchy made with the openssl
// command-line tool in a fresh temporary folder (root CA, intermediate CA,
// server leaf for 127.0.0.1, kServerName and kPublicName, client leaf), and TLS servers
// run as child processes on loopback (openssl s_server, gnutls-serv).

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace koru_transport::testing {

inline constexpr const char* kServerName = "test.koru.example";
// The ECH public name; the server leaf carries it too.
inline constexpr const char* kPublicName = "public.koru.example";

class TestPki {
 public:
  // Generates everything; `ok()` tells whether the openssl tool succeeded.
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  bool ok() const noexcept { return ok_; }
  const std::filesystem::path& dir() const noexcept { return dir_; }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  // DER of a certificate file of the folder ("root.pem", "inter.pem", "leaf.pem").
  std::vector<std::uint8_t> der(const std::string& pem_name) const;
  // SHA-256 of that DER.
  std::array<std::uint8_t, 32> der_sha256(const std::string& pem_name) const;
  // SHA-256 of the DER SubjectPublicKeyInfo of a certificate.
  std::array<std::uint8_t, 32> spki_sha256(const std::string& pem_name) const;
  std::string text(const std::string& name) const;

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

// A server child process on 127.0.0.1; killed when the object goes.
class ServerProcess {
 public:
  // Starts argv (argv[0] looked up in PATH) and waits at most 10 s for a
  // line of its output containing `ready_marker`.
  ServerProcess(std::vector<std::string> argv, const std::string& ready_marker);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ready() const noexcept { return ready_; }
  const std::string& output() const noexcept { return output_; }
  pid_t pid() const noexcept { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  bool ready_ = false;
  std::string output_;
};

// openssl s_server -www on 127.0.0.1:port with the PKI's leaf and chain,
// plus `extra` arguments (-tls1_2, -alpn h2, ...).
std::unique_ptr<ServerProcess> start_s_server(const TestPki& pki, std::uint16_t port,
                                              std::vector<std::string> extra = {});

bool have_program(const std::string& name);

}  // namespace koru_transport::testing
