#pragma once
// The server side of VLESS encryption, written for the tests from the wire
// format: it answers 1-RTT and 0-RTT hellos and frames records. It proves
// that the client is consistent with this reading of the format; it is no
// evidence of interop with any other server.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>

#include "vless/encryption/aead.hpp"
#include "vless/encryption/config.hpp"

namespace proxy_test {

using Bytes = std::vector<std::uint8_t>;
namespace vlenc = koru_proxy::vless::encryption;

// One server key: what the client's option carries and what the server keeps.
struct EncKey {
  bool mlkem = false;
  Bytes public_key;   // 32-byte X25519 or 1184-byte ML-KEM-768 key
  Bytes private_key;  // X25519 scalar or the 2400-byte decapsulation key
};
EncKey make_enc_key(bool mlkem);

struct EncServerOptions {
  vlenc::Mode mode = vlenc::Mode::Native;
  bool prefer_aes = false;
  std::uint16_t ticket_lifetime = 0;  // seconds; 0 gives no 0-RTT
  std::uint16_t server_padding = 0;   // sealed bytes after the reply (0 or at least 16)
  // Rewrites the 1-RTT reply (sealed key share, ticket, padding length,
  // padding) before it is sent.
  std::function<void(Bytes&)> mutate_reply;
};

// One accepted connection after the server's handshake: its records.
class EncPeer {
 public:
  EncPeer(koru_common::ProxyStreamPtr raw, vlenc::CountedAead read, vlenc::CountedAead write,
          std::optional<vlenc::MaskStream> read_mask, std::optional<vlenc::MaskStream> write_mask, Bytes material,
          bool prefer_aes);
  // The plaintext of the next record; none at the end of the stream or on a
  // bad record.
  asio::awaitable<std::optional<Bytes>> read_record();
  // Frames (sealed, header masked in "random" mode) without sending.
  Bytes frame(std::span<const std::uint8_t> plaintext);
  asio::awaitable<bool> write_record(std::span<const std::uint8_t> plaintext);
  koru_common::ProxyStream& raw() { return *raw_; }
  vlenc::CountedAead& write_aead() { return write_; }
  vlenc::CountedAead& read_aead() { return read_; }

 private:
  koru_common::ProxyStreamPtr raw_;
  vlenc::CountedAead read_;
  vlenc::CountedAead write_;
  std::optional<vlenc::MaskStream> read_mask_;
  std::optional<vlenc::MaskStream> write_mask_;
  Bytes material_;
  bool prefer_aes_;
};

class EncServer {
 public:
  EncServer(std::vector<EncKey> keys, EncServerOptions options);
  // The option text a client uses for this server ("mlkem768x25519plus...").
  std::string option_text(bool zero_rtt, std::string_view extra = {}) const;
  std::vector<Bytes> public_keys() const;
  // Runs the server handshake. An unknown ticket is answered with a server
  // random and a record that does not authenticate, then "ticket refused".
  asio::awaitable<koru_common::Result<std::unique_ptr<EncPeer>, std::string>> accept(
      koru_common::ProxyStreamPtr raw);

  int zero_rtt_accepted = 0;
  int one_rtt_accepted = 0;
  bool forget_tickets = false;  // refuse every ticket from now on

 private:
  std::vector<EncKey> keys_;
  EncServerOptions options_;
  std::map<std::array<std::uint8_t, 16>, Bytes> tickets_;
};

// A connected loopback TCP pair: {client end, server end}.
asio::awaitable<std::pair<koru_common::ProxyStreamPtr, koru_common::ProxyStreamPtr>> tcp_pair();

}  // namespace proxy_test
