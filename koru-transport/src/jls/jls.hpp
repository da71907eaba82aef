#pragma once
// The pieces of the JLS client: the sealed random fields of the hellos and
// the data stream over the negotiated TLS 1.3 keys.

#include <array>
#include <cstdint>
#include <span>

#include <koru_common/stream.hpp>

#include "koru_transport/chunk_queue.hpp"
#include "koru_transport/jls.hpp"
#include "koru_transport/record_io.hpp"
#include "tls13/tls13.hpp"

namespace koru_transport::jls {

using tls13::Bytes;

// AES-256-GCM under (SHA-256(password | M), SHA-256(user | M)) of 16 bytes:
// ciphertext and tag. M is the hello with its random field zeroed.
tls13::Result<std::array<std::uint8_t, 32>> seal_random(std::span<const std::uint8_t> password,
                                                        std::span<const std::uint8_t> user,
                                                        std::span<const std::uint8_t> zeroed_hello,
                                                        std::span<const std::uint8_t, 16> plaintext);
// Whether `random` opens under the keys of `zeroed_hello`.
bool open_random(std::span<const std::uint8_t> password, std::span<const std::uint8_t> user,
                 std::span<const std::uint8_t> zeroed_hello, std::span<const std::uint8_t, 32> random);

tls13::Result<tls13::ClientHelloMessage> client_hello(const JlsConfig& config,
                                                      const std::vector<tls13::KeyShare>& shares);
// "jls: server hello too short" below 38 bytes.
tls13::Result<bool> verify_server_random(const JlsConfig& config, std::span<const std::uint8_t> server_hello);

class JlsConn final : public koru_common::ProxyStream {
 public:
  JlsConn(koru_common::ProxyStreamPtr inner, tls13::RecordLayer server_read, tls13::RecordLayer client_write)
      : inner_(std::move(inner)), read_(std::move(server_read)), write_(std::move(client_write)) {}

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

  // An alert or handshake inner record; the handshake messages consumed.
  tls13::Result<std::size_t> control(std::uint8_t type, std::span<const std::uint8_t> plaintext);

  const tls13::RecordLayer& read_layer() const noexcept { return read_; }
  const tls13::RecordLayer& write_layer() const noexcept { return write_; }

 private:
  asio::awaitable<koru_common::IoResult<void>> drain();

  koru_common::ProxyStreamPtr inner_;
  tls13::RecordLayer read_;
  tls13::RecordLayer write_;
  tls13::HandshakeBuffer post_;
  record_io::RecordBuffer record_;
  record_io::ByteQueue plain_;
  ChunkQueue pending_;
  bool peer_closed_ = false;
  bool local_closed_ = false;
  std::uint8_t useless_ = 0;
};

}  // namespace koru_transport::jls
