#pragma once
// An AnyTLS server for the tests, written from the wire formats: TLS with
// the test PKI's leaf, the password digest (a wrong one gets a silent
// close), then frames. Version 2 answers Settings with ServerSettings "v=2"
// and each Syn with a SynAck once its destination is reached; version 1
// sends neither. A stream's first Push carries its destination: a loopback
// TCP target (an address, or the name localhost) is relayed, the UDP-over-TCP v2 marker host serves datagrams
// to loopback UDP targets, and in echo mode every Push comes back as it is.
// Scripted faults: a server that goes silent (its connections from then on
// take bytes and answer nothing, as a dead one), one that holds the
// connection after a wrong password instead of closing it, and frames sent
// after Settings (a flood of Syns, say).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "support/tls_peer.hpp"

namespace anytls_test {

struct ServerOptions {
  std::string password = "anytls-pass";
  int version = 2;
  bool echo = false;              // echo Push data instead of relaying
  bool answer_heartbeats = true;  // answer HeartRequest with HeartResponse
  std::set<std::uint32_t> no_synack;  // stream ids never answered with a SynAck
  // Frames sent right after the client's Settings (already encoded).
  std::vector<std::uint8_t> after_settings;
  bool hold_bad_password = false;  // keep reading, answer nothing
};

struct ConnectionSeen {
  std::vector<std::size_t> records;    // plaintext sizes of the client's first TLS 1.3 records after the handshake
  std::vector<std::uint8_t> prefix;    // the first 4096 plaintext bytes
  bool authenticated = false;
};

class AnyTlsServer {
 public:
  AnyTlsServer(const koru_transport::testing::TestPki& pki, ServerOptions options);
  ~AnyTlsServer();
  std::uint16_t port() const { return port_; }
  std::size_t handshakes() const { return handshakes_.load(); }
  std::size_t authenticated() const { return authenticated_.load(); }
  std::size_t heart_requests() const { return heart_requests_.load(); }
  // While silent, every connection the server holds turns deaf for good:
  // it reads and answers nothing. New connections after it are served.
  void set_silent(bool silent) { silent_.store(silent); }
  std::vector<ConnectionSeen> seen() const;
  // Encodes one frame (for after_settings).
  static std::vector<std::uint8_t> frame(std::uint8_t cmd, std::uint32_t id, std::string_view payload);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> handshakes_{0};
  std::atomic<std::size_t> authenticated_{0};
  std::atomic<std::size_t> heart_requests_{0};
  std::atomic<bool> silent_{false};
  friend struct Impl;
};

}  // namespace anytls_test
