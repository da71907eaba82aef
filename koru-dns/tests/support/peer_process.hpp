#pragma once
// Nameserver programs from the system (unbound, dnsmasq, danted) run as
// loopback peers of a test: a private temporary folder for their files, the
// child started with its arguments, and stopped (SIGTERM, then SIGKILL) when
// the peer object goes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dns_test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// The full path of a program, or none when it is not installed.
std::optional<std::string> find_program(const std::string& name);

class Peer {
 public:
  // Starts `argv` (argv[0] a full path) with its output in `log`.
  static std::unique_ptr<Peer> start(std::vector<std::string> argv, const std::filesystem::path& log);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // Stops the child and waits for it.
  void stop();
  bool running() const { return pid_ > 0; }

 private:
  explicit Peer(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// An unbound configuration for a test peer on 127.0.0.1:`port`, kept in
// `dir`, serving the static zone "test." (www.test with an A and an AAAA
// record, ns.test at 127.0.0.1).
std::string unbound_conf(const std::filesystem::path& dir, std::uint16_t port);

}  // namespace dns_test
