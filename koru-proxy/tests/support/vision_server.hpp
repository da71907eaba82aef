#pragma once
// A VLESS server with XTLS Vision, written from the server side of the wire
// format for the tests (outer TLS with BoringSSL, the VLESS request, Vision
// frames both ways, the raw switch): it serves one connection on a thread of
// the test. A TCP request goes to the loopback port it names; the Mux
// command goes to a VLESS server that speaks mux.cool (v2ray), under a VLESS
// header of its own. It proves self-consistency with this reading of the
// format, not interop with another server.

#include <array>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <thread>

#include <openssl/ssl.h>

namespace vision_test {

// The user id the server accepts.
inline constexpr std::array<std::uint8_t, 16> kUuid = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
inline constexpr const char* kUuidText = "09080706-0504-0302-0100-010203040506";

// What the Vision server saw and did.
struct VisionLog {
  int client_last_command = -1;  // the command of the client's last padded frame
  int server_last_command = -1;
  bool tls13_seen = false;
  std::size_t raw_from_client = 0;  // bytes read below the outer TLS
  std::size_t raw_to_client = 0;
  int request_command = -1;  // the VLESS command of the request
};

// A listening TCP socket on 127.0.0.1; `port` is set to its port.
int listen_loopback(std::uint16_t& port);

// Serves one connection accepted on `listener` (waiting at most 15 s for
// it); ends when both sides closed. The Mux command goes to `mux_port`.
void serve_vision(int listener, SSL_CTX* ctx, VisionLog& log, std::uint16_t mux_port = 0);

// serve_vision on a thread of its own, over TLS with a certificate chain
// and key in PEM files, listening on a port of 127.0.0.1.
class VisionServer {
 public:
  VisionServer(const std::filesystem::path& cert, const std::filesystem::path& key, std::uint16_t mux_port = 0);
  // Ends as finish() does.
  ~VisionServer();
  VisionServer(const VisionServer&) = delete;
  VisionServer& operator=(const VisionServer&) = delete;

  // Whether the certificate and key were taken and it serves.
  bool ok() const { return thread_.joinable(); }
  std::uint16_t port() const { return port_; }
  // Stops accepting, waits for the connection being served to end and
  // gives what the server saw.
  const VisionLog& finish();

 private:
  bssl::UniquePtr<SSL_CTX> ctx_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  VisionLog log_;
  std::thread thread_;
};

}  // namespace vision_test
