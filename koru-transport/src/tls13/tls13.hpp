#pragma once
// The house's one TLS 1.3 engine, under the REALITY, restls and JLS
// disguises and beside ShadowTLS: records, the plaintext ServerHello reader,
// a bounds-checked parser, the ClientHello builder, key shares (X25519,
// P-256, P-384), the key schedule of RFC 8446 without pre-shared keys, AEAD
// record protection with key update (sealing into a buffer, opening into a
// new one or in place), the checks of the encrypted server flight and the
// handshake driver that strings them together. Only the client side exists:
// no resumption, no early data, no HelloRetryRequest, no client certificate.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <openssl/aead.h>
#include <openssl/base.h>
#include <openssl/digest.h>
#include <openssl/ec_key.h>

#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>

#include "koru_transport/record_io.hpp"
#include "koru_transport/transport_error.hpp"

namespace koru_transport::tls13 {

using Bytes = std::vector<std::uint8_t>;
template <class T>
using Result = koru_common::Result<T, TransportError>;

inline constexpr std::size_t kMaxRecordPayload = 18432;
inline constexpr std::size_t kMaxHandshakeBytes = 1048576;
inline constexpr std::uint32_t kMaxCcs = 32;

// The random of a HelloRetryRequest (SHA-256 of "HelloRetryRequest").
inline constexpr std::array<std::uint8_t, 32> kHelloRetryRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// "tls13: ..." in the TLS-handshake case.
TransportError tls_error(std::string text);

struct Record {
  std::uint8_t type = 0;
  std::uint16_t version = 0;
  std::array<std::uint8_t, 5> header{};
  Bytes payload;
};

// How a client reads its records: the text of a record above 18432 bytes
// ("tls13: record too large N" when unset) and whether the stream ending
// inside a record reads as its end (else the I/O error "early eof").
struct RecordReading {
  std::string (*too_large)(std::size_t length) = nullptr;
  bool end_inside_record = false;
};

// One record, or none when the stream ended before a whole header.
asio::awaitable<Result<std::optional<Record>>> read_record(koru_common::ProxyStream& stream,
                                                           RecordReading reading = {});

// One plaintext handshake message of `expected` type (header included),
// reassembled from handshake records; ChangeCipherSpec records count against
// `ccs` (above 32: "restls: too many CCS records in server flight").
asio::awaitable<Result<Bytes>> read_plaintext_handshake(koru_common::ProxyStream& stream, std::uint32_t& ccs,
                                                        std::uint8_t expected);

// Writes all of `bytes` (a write taking nothing is WriteZero), as I/O errors.
asio::awaitable<Result<void>> send_all(koru_common::ProxyStream& stream, std::span<const std::uint8_t> bytes);
asio::awaitable<Result<void>> flush(koru_common::ProxyStream& stream);

// A cursor with big-endian reads; "tls13: parser overflow" and
// "tls13: truncated input".
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in, std::size_t pos = 0) : in_(in), pos_(pos) {}
  Result<std::uint8_t> u8();
  Result<std::uint16_t> u16();
  Result<std::uint32_t> u24();
  Result<std::span<const std::uint8_t>> bytes(std::size_t n);
  std::size_t pos() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return in_.size() - pos_; }

 private:
  Result<void> need(std::size_t n);
  std::span<const std::uint8_t> in_;
  std::size_t pos_;
};

void put_u8(Bytes& out, std::size_t v);
void put_u16(Bytes& out, std::size_t v);
void put_u24(Bytes& out, std::size_t v);
void push_extension(Bytes& block, std::uint16_t type, std::span<const std::uint8_t> data);
// Invalid-configuration errors: "tls13: SNI too long", "tls13: ALPN id too long".
Result<Bytes> server_name_extension(std::string_view name);
Result<Bytes> alpn_extension(const std::vector<std::string>& ids);

class KeyShare {
 public:
  // Group 29 (X25519), 23 (secp256r1) or 24 (secp384r1).
  static Result<KeyShare> generate(std::uint16_t group);
  // The shared secret with the server's key-exchange bytes.
  Result<Bytes> agree(std::span<const std::uint8_t> server) const;

  std::uint16_t group() const noexcept { return group_; }
  const Bytes& public_key() const noexcept { return public_; }

 private:
  std::uint16_t group_ = 0;
  Bytes public_;
  std::array<std::uint8_t, 32> scalar_{};
  bssl::UniquePtr<EC_KEY> ec_;
};

struct ClientHelloMessage {
  Bytes message;  // handshake header included
  std::array<std::uint8_t, 32> session_id{};
  std::vector<std::uint16_t> suites;
};

ClientHelloMessage build_client_hello_body(std::span<const std::uint8_t, 32> random,
                                           std::span<const std::uint8_t, 32> session_id,
                                           const std::vector<std::uint16_t>& suites, const Bytes& sni_ext,
                                           const Bytes* alpn_ext, bool session_ticket,
                                           const std::vector<KeyShare>& shares);
Result<ClientHelloMessage> build_client_hello(std::string_view server_name,
                                              std::span<const std::uint8_t, 32> random,
                                              std::span<const std::uint8_t, 32> session_id,
                                              const std::vector<std::uint16_t>& suites,
                                              const std::vector<std::string>& alpn, bool session_ticket,
                                              const std::vector<KeyShare>& shares);

// The fixed head of a ServerHello message: its type (2), a length that
// covers the message exactly, the legacy version 03 03, and the random
// behind it. Each client names the three refusals in its own words.
struct ServerHelloHeadTexts {
  std::string_view invalid;
  std::string_view truncated;
  std::string_view legacy_version;
};
Result<std::array<std::uint8_t, 32>> read_server_hello_head(std::span<const std::uint8_t> message,
                                                            const ServerHelloHeadTexts& texts);

struct ServerHello {
  Bytes session_id;
  std::array<std::uint8_t, 32> random{};
  std::uint16_t suite = 0;
  std::uint16_t group = 0;
  Bytes key;
};
Result<ServerHello> parse_server_hello(std::span<const std::uint8_t> message);

// The suite codes 0, 1, 2 of the key schedule are these values in order.
enum class CipherSuite : std::uint8_t {
  Aes128GcmSha256 = 0,
  Aes256GcmSha384 = 1,
  ChaCha20Poly1305Sha256 = 2
};
// "tls13: unsupported cipher suite 0x1234".
Result<CipherSuite> suite_from_u16(std::uint16_t code);
const EVP_MD* suite_hash(CipherSuite suite);
std::size_t suite_key_len(CipherSuite suite);
const EVP_AEAD* suite_aead(CipherSuite suite);

Bytes transcript_hash(const EVP_MD* md, std::span<const std::uint8_t> data);
Bytes hkdf_extract(const EVP_MD* md, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
// RFC 8446 section 7.1; an output of 255 hash blocks or more is a
// programming error ("HKDF too long").
Bytes hkdf_expand_label(const EVP_MD* md, std::span<const std::uint8_t> secret, std::string_view label,
                        std::span<const std::uint8_t> context, std::size_t length);
Bytes derive_secret(const EVP_MD* md, std::span<const std::uint8_t> secret, std::string_view label,
                    std::span<const std::uint8_t> context);

// The protection of one direction after a handshake: what the disguise
// connections drive. No operation reports an error.
class CoverRecordLayer {
 public:
  virtual ~CoverRecordLayer() = default;
  // The inner content type and the plaintext, or nothing.
  virtual std::optional<std::pair<std::uint8_t, Bytes>> open_record(std::span<const std::uint8_t> record) = 0;
  // Appends one sealed record of `plaintext` with content `type` to `out`;
  // false (and `out` unchanged) when sealing fails.
  virtual bool seal_into(Bytes& out, std::uint8_t type, std::span<const std::uint8_t> plaintext) = 0;
  virtual void update_keys() = 0;
  virtual std::optional<Bytes> key_update_record() = 0;

  // `data` in application-data records of at most 16384 bytes (ending
  // early when sealing fails).
  Bytes seal_application_data(std::span<const std::uint8_t> data);
  // The close_notify alert record, or nothing when sealing fails.
  Bytes close_notify();

 protected:
  // The bytes one record adds to its plaintext.
  virtual std::size_t record_overhead() const noexcept = 0;
};

class RecordLayer final : public CoverRecordLayer {
 public:
  RecordLayer() = default;
  RecordLayer(CipherSuite suite, Bytes secret);

  // One record 17 03 03 of `plaintext` with inner `type`; above 65518 bytes
  // "tls13: record too large".
  Result<Bytes> seal(std::uint8_t type, std::span<const std::uint8_t> plaintext);
  // Appends one record 17 03 03 of `plaintext` (at most 65518 bytes) with
  // inner `type` to `out`; false (and `out` unchanged) when sealing fails.
  bool seal_into(Bytes& out, std::uint8_t type, std::span<const std::uint8_t> plaintext) override;
  // The inner type and plaintext of a protected payload; the sequence number
  // advances only on success.
  Result<std::pair<std::uint8_t, Bytes>> open(std::span<const std::uint8_t, 5> header,
                                              std::span<const std::uint8_t> payload);
  // Opens a protected payload where it lies: the inner type and the length
  // of the plaintext now at the front of `payload`. The failure names what
  // went wrong (with the crypto library's text for a failed open) and leaves
  // the sequence number as it was.
  enum class OpenFailure : std::uint8_t { ShortCiphertext, Aead, MissingType };
  struct OpenError {
    OpenFailure failure;
    std::string detail;
  };
  koru_common::Result<std::pair<std::uint8_t, std::size_t>, OpenError> open_in_place(
      std::span<const std::uint8_t, 5> header, std::span<std::uint8_t> payload);

  std::optional<std::pair<std::uint8_t, Bytes>> open_record(std::span<const std::uint8_t> record) override;
  void update_keys() override;
  std::optional<Bytes> key_update_record() override;

  CipherSuite suite() const noexcept { return suite_; }
  const Bytes& secret() const noexcept { return secret_; }
  const Bytes& key() const noexcept { return key_; }
  const std::array<std::uint8_t, 12>& iv() const noexcept { return iv_; }
  std::uint64_t sequence() const noexcept { return seq_; }

 private:
  std::size_t record_overhead() const noexcept override { return 22; }
  void derive();
  std::array<std::uint8_t, 12> nonce() const;

  CipherSuite suite_ = CipherSuite::Aes128GcmSha256;
  Bytes secret_;
  Bytes key_;
  // The AEAD keyed with key_, set up once per key: copies of the layer share
  // it (sealing does not change it), and a key update makes a new one.
  std::shared_ptr<const EVP_AEAD_CTX> aead_;
  std::array<std::uint8_t, 12> iv_{};
  std::uint64_t seq_ = 0;
};

RecordLayer derive_traffic_keys(CipherSuite suite, std::span<const std::uint8_t> secret);

struct HandshakeSecrets {
  RecordLayer client;
  RecordLayer server;
  Bytes client_secret;
  Bytes server_secret;
  Bytes master_secret;
};
// RFC 8446 section 7.1 after the ServerHello, without a pre-shared key.
HandshakeSecrets handshake_key_schedule(CipherSuite suite, std::span<const std::uint8_t> shared_secret,
                                        std::span<const std::uint8_t> transcript);

Bytes finished_verify_data(CipherSuite suite, std::span<const std::uint8_t> base_secret,
                           std::span<const std::uint8_t> transcript);
// "tls13: server Finished mismatch".
Result<void> verify_server_finished(CipherSuite suite, std::span<const std::uint8_t> server_secret,
                                    std::span<const std::uint8_t> transcript,
                                    std::span<const std::uint8_t> received);

// ---- the server flight ----

struct HandshakeMessage {
  std::uint8_t type = 0;
  Bytes raw;  // header included
  std::span<const std::uint8_t> body() const { return std::span(raw).subspan(4); }
};

class HandshakeBuffer {
 public:
  void push(std::span<const std::uint8_t> bytes) { queue_.push_back(bytes); }
  std::size_t size() const noexcept { return queue_.size(); }
  // One complete message, or nothing (the buffer unchanged).
  std::optional<HandshakeMessage> pop();
  // What is left, contiguous.
  Bytes take_rest();

 private:
  record_io::ByteQueue queue_;
};

struct CertificateCheck {
  std::string server_name;
  std::optional<std::string> name_override;
  std::vector<Bytes> additional_roots;
  bool skip = false;
  std::optional<std::array<std::uint8_t, 32>> pin;
  // The name the leaf must match (empty: none).
  const std::string& verification_name() const { return name_override ? *name_override : server_name; }
};

struct ServerFlight {
  std::size_t messages = 0;
  bool ee = false, cert = false, cr = false, cv = false;
  std::vector<Bytes> certificates;
  std::uint16_t cv_scheme = 0;
  Bytes cv_signature;
  Bytes cr_context;
  Result<void> admit(Bytes& transcript, const HandshakeMessage& message);
};

Result<void> verify_signature(std::uint16_t scheme, std::span<const std::uint8_t> signature,
                              std::span<const std::uint8_t> leaf, std::span<const std::uint8_t> content);
Result<void> verify_certificate_verify(CipherSuite suite, std::uint16_t scheme,
                                       std::span<const std::uint8_t> signature,
                                       std::span<const std::uint8_t> leaf,
                                       std::span<const std::uint8_t> transcript);
Result<void> verify_server_certificates(const CertificateCheck& check, const std::string& name,
                                        const std::vector<Bytes>& certificates);

// ---- the driver ----

struct Flavour {
  // The ClientHello from the server name, the client random and the three
  // key shares (X25519, P-256, P-384).
  std::function<Result<ClientHelloMessage>(const std::string&, std::span<const std::uint8_t, 32>,
                                           const std::vector<KeyShare>&)>
      client_hello;
  // After the ServerHello (message, parsed): true when the server is trusted.
  std::function<Result<bool>(std::span<const std::uint8_t>, const ServerHello&)> server_check;
  // When set, the first encrypted record (header included) as the disguise
  // unmasks it, given the server random; a copy that opens replaces the
  // record as received, and the session counts as masked.
  std::function<Bytes(std::span<const std::uint8_t>, std::span<const std::uint8_t, 32>)> unmask_first_record;
};

struct Session {
  koru_common::ProxyStreamPtr stream;
  CipherSuite suite = CipherSuite::Aes128GcmSha256;
  Bytes client_app_secret;
  Bytes server_app_secret;
  std::array<std::uint8_t, 32> server_random{};
  bool masked = false;
  bool trusted = false;
  Bytes leftovers;
  Bytes client_finished_record;
};

asio::awaitable<Result<Session>> run_client_handshake(koru_common::ProxyStreamPtr stream,
                                                      const CertificateCheck& check, const Flavour& flavour);

}  // namespace koru_transport::tls13
