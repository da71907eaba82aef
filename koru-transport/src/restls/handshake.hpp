#pragma once
// The two restls cover handshakes (TLS 1.3 and TLS 1.2) and what they hand
// to the restls connection.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include <koru_common/stream.hpp>

#include "tls13/tls13.hpp"

namespace koru_transport::restls {

using Key = std::array<std::uint8_t, 32>;

struct HandshakeResult {
  koru_common::ProxyStreamPtr stream;
  std::unique_ptr<tls13::CoverRecordLayer> server_read;
  std::unique_ptr<tls13::CoverRecordLayer> client_write;
  std::array<std::uint8_t, 32> server_random{};
  // The first encrypted server record opened only after the restls mask.
  bool masked = false;
  tls13::Bytes leftovers;
  // The record of the TLS 1.3 client Finished; none on a TLS 1.2 cover.
  std::optional<tls13::Bytes> client_finished_record;
  bool explicit_nonce = false;
  bool tls12 = false;
  std::uint64_t cover_read_seq = 0;
};

// BLAKE3 key derivation "restls-traffic-key" over the password.
Key derive_key(std::span<const std::uint8_t> password);

tls13::Result<tls13::ClientHelloMessage> tls13_client_hello(const tls13::CertificateCheck& check,
                                                            std::span<const std::uint8_t, 32> random,
                                                            const std::vector<tls13::KeyShare>& shares,
                                                            const Key& key);
asio::awaitable<tls13::Result<HandshakeResult>> tls13_handshake(koru_common::ProxyStreamPtr stream,
                                                                const tls13::CertificateCheck& check,
                                                                const Key& key);

tls13::Bytes tls12_client_hello(std::string_view server_name, std::span<const std::uint8_t, 32> random,
                                const std::vector<tls13::KeyShare>& shares, const Key& key,
                                const tls13::Bytes& sni_ext, const tls13::Bytes& alpn_ext);
asio::awaitable<tls13::Result<HandshakeResult>> tls12_handshake(koru_common::ProxyStreamPtr stream,
                                                                const tls13::CertificateCheck& check,
                                                                const Key& key);

}  // namespace koru_transport::restls

namespace koru_transport::tls12 {

using tls13::Bytes;

// One direction of TLS 1.2 AES-GCM record protection; also the record codec
// of a restls connection over a TLS 1.2 cover (its key update does nothing).
class RecordLayer final : public tls13::CoverRecordLayer {
 public:
  // kind 0, 1: AES-128-GCM; 2, 3: AES-256-GCM.
  RecordLayer(int kind, std::span<const std::uint8_t> key, std::span<const std::uint8_t, 4> iv);

  tls13::Result<Bytes> seal(std::uint8_t type, std::span<const std::uint8_t> plaintext);
  tls13::Result<Bytes> open(std::span<const std::uint8_t> record);

  std::optional<std::pair<std::uint8_t, Bytes>> open_record(std::span<const std::uint8_t> record) override;
  bool seal_into(Bytes& out, std::uint8_t type, std::span<const std::uint8_t> plaintext) override;
  void update_keys() override {}
  std::optional<Bytes> key_update_record() override { return std::nullopt; }

  std::uint64_t sequence() const noexcept { return seq_; }
  std::uint64_t explicit_counter() const noexcept { return explicit_; }

 private:
  std::size_t record_overhead() const noexcept override { return 29; }

  Bytes key_;
  // The AEAD keyed with key_, set up once; copies share it.
  std::shared_ptr<const EVP_AEAD_CTX> aead_;
  std::uint64_t seq_ = 0;
  std::uint64_t explicit_ = 0;
  std::array<std::uint8_t, 4> iv_{};
  int kind_;
};

using Tls12RecordCodec = RecordLayer;

// "restls12: record too large" for 65536 bytes or more.
tls13::Result<Bytes> wrap_record(std::uint8_t type, std::uint16_t version,
                                 std::span<const std::uint8_t> message);

struct ServerHello {
  std::array<std::uint8_t, 32> random{};
  std::uint16_t suite = 0;
  bool extended_master_secret = false;
};
tls13::Result<ServerHello> parse_server_hello(std::span<const std::uint8_t> message);
tls13::Result<std::vector<Bytes>> parse_certificate_list(std::span<const std::uint8_t> body);
struct ServerKeyExchange {
  std::uint16_t curve = 0;
  Bytes public_key;
  std::uint16_t scheme = 0;
  Bytes signature;
  Bytes signed_content;
};
tls13::Result<ServerKeyExchange> parse_server_key_exchange(std::span<const std::uint8_t> body,
                                                           std::span<const std::uint8_t, 32> client_random,
                                                           std::span<const std::uint8_t, 32> server_random);

}  // namespace koru_transport::tls12
