#pragma once
// The Shadowsocks protocol: the AEAD methods (aes-128-gcm, aes-192-gcm,
// aes-256-gcm, chacha20-ietf-poly1305, xchacha20-ietf-poly1305), the 2022
// methods over TCP (2022-blake3-aes-128-gcm, -aes-256-gcm,
// -chacha20-poly1305) and "none".
//
// Keys: the master key comes from the password by the MD5 chain of
// EVP_BytesToKey; every salt gives a session subkey by HKDF-SHA1 with the
// info "ss-subkey". A TCP stream is the salt followed by chunks, each a sealed
// 2-byte big-endian length (at most 0x3FFF) and the sealed payload, with a
// little-endian counter nonce that advances after every seal. The request's
// first payload starts with the target in SOCKS address form. A UDP datagram
// is a fresh salt and one sealed [address, payload] under the zero nonce.
//
// 2022: the key is the base64 PSK itself and the subkey is BLAKE3's
// derive_key("shadowsocks 2022 session subkey", key || salt). The request is
// the salt, a sealed fixed header (type 0, timestamp, length of the next
// piece), and a sealed variable header (address, padding, first payload);
// the response starts with a sealed header (type 1, timestamp, the request's
// salt, the first chunk's length). Chunks carry up to 0xFFFF bytes.
//
// Identity headers (AES 2022 methods): a password "iPSK1:iPSK2:...:uPSK"
// names the relays' identity keys in order and the user's key last. Each
// identity key adds one 16-byte block after the salt (TCP) or after the
// separate header (UDP) that tells its holder the hash of the next key; the
// session itself is keyed by the user's key. TCP: the block is
// AES(derive_key("shadowsocks 2022 identity subkey", iPSK || salt),
// BLAKE3(next key)[0..16]); UDP: AES(iPSK, BLAKE3(next key)[0..16] XOR the
// separate header), and the separate header goes under the first identity key.
// Replies come under the user's key.
//
//   auto config = shadowsocks::ServerConfig::create("aes-256-gcm", "pw");
//   auto stream = std::make_unique<shadowsocks::ClientStream>(std::move(tcp), *config, target);

#include <array>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/aead.h>

#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/stream_readiness.hpp>
#include "socks_addr.hpp"

#include <koru_common/time/clock.hpp>

namespace koru_proxy::shadowsocks {

enum class Method : std::uint8_t {
  None,
  Aes128Gcm,
  Aes192Gcm,
  Aes256Gcm,
  Chacha20IetfPoly1305,
  XChacha20IetfPoly1305,
  Blake3Aes128Gcm,
  Blake3Aes256Gcm,
  Blake3Chacha20Poly1305,
};

constexpr bool is_2022(Method m) noexcept {
  return m == Method::Blake3Aes128Gcm || m == Method::Blake3Aes256Gcm || m == Method::Blake3Chacha20Poly1305;
}

// The method of a cipher name; "ss: cipher '<name>' is not supported" for
// any other name.
koru_common::Result<Method, std::string> parse_method(std::string_view name);
std::string_view method_name(Method method) noexcept;
// Key and salt length of a method (0 for none).
std::size_t key_size(Method method) noexcept;

constexpr std::size_t kTagSize = 16;
constexpr std::size_t kMaxChunk = 0x3FFF;

// EVP_BytesToKey with MD5 and no salt: the master key of a password.
std::vector<std::uint8_t> password_key(std::string_view password, std::size_t size);
// HKDF-SHA1(key, salt, "ss-subkey").
std::vector<std::uint8_t> session_subkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt);
// The subkey of a salt for a method: HKDF-SHA1 above, or BLAKE3 for 2022.
std::vector<std::uint8_t> session_subkey(Method method, std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> salt);
// The largest response timestamp skew a 2022 client accepts, in seconds.
constexpr std::int64_t kTimestampWindow = 30;

// One AEAD key with its counter nonce (little-endian, advanced after every
// seal or successful open).
class AeadCipher {
 public:
  // `nonce` (empty: all zero) is where the counter starts.
  AeadCipher(Method method, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce = {});
  ~AeadCipher();
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;

  // Appends the sealed `plain` (plus the tag) to `out`; `aad` is
  // authenticated with it.
  void seal(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out,
            std::span<const std::uint8_t> aad = {});
  // Opens `sealed` (with its tag) into `out` (sealed.size() - 16 bytes);
  // false when it does not authenticate.
  bool open(std::span<const std::uint8_t> sealed, std::uint8_t* out, std::span<const std::uint8_t> aad = {});
  // Opens like open() but keeps the nonce, so the same record opens again.
  bool peek(std::span<const std::uint8_t> sealed, std::uint8_t* out);
  // The nonce the next seal or open uses.
  std::span<const std::uint8_t> nonce() const noexcept { return {nonce_.data(), nonce_size_}; }

 private:
  void advance() noexcept;
  EVP_AEAD_CTX ctx_;
  std::array<std::uint8_t, 24> nonce_{};
  std::size_t nonce_size_;
};

// What the client knows of its server: the method and the master key (for
// 2022 with identity headers, the user's key).
struct ServerConfig {
  Method method = Method::None;
  std::vector<std::uint8_t> key;
  // 2022 AES methods: the identity keys in front of the user's key, first
  // hop first; empty without identity headers.
  std::vector<std::vector<std::uint8_t>> identity_keys;
  // The date and time of the 2022 timestamps (the system clock when null).
  std::shared_ptr<koru_common::time::TimeSource> time;

  static koru_common::Result<ServerConfig, std::string> create(std::string_view cipher, std::string_view password);
};

// The client side of one TCP connection. The request header (salt and target
// address) goes out in front of the first bytes written; a write of zero
// bytes made first sends it alone. Reads open the server's chunks; a forged,
// oversized or cut chunk is an io error (kind InvalidData or UnexpectedEof).
// It is readable while it holds opened or read-ahead bytes, else when the
// stream under it is; while it waits so, it holds no read storage. Once the
// request header went out alone (a client that waits for the server first),
// it holds no write storage either until the next write: the writer's key
// and counter stay, its cipher context is made again from them.
class ClientStream final : public koru_common::ProxyStream, public koru_common::StreamReadiness {
 public:
  ClientStream(koru_common::ProxyStreamPtr inner, const ServerConfig& config, socks_addr::Target target);

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override { return inner_->shutdown(); }

  bool waits_readable() const noexcept override { return koru_common::waits_readable(*inner_); }
  bool readable_now() const noexcept override;
  asio::awaitable<void> wait_readable() override;
  // The stream under it keeps the handler (a plain socket's own wait), so
  // an idle connection holds no task and no frame here.
  void async_wait_readable(const asio::any_io_executor& ex, asio::cancellation_slot slot,
                           std::function<void(const asio::error_code&)> done) override;

  koru_common::ProxyStream& inner() noexcept { return *inner_; }

 private:
  // Bytes already here for the next read (or a failure to report).
  bool holds_bytes() const noexcept;
  // Before a wait with nothing left to serve: the reads' storage goes back,
  // and the next read starts again with a small buffer.
  void rest_reader() noexcept;
  asio::awaitable<koru_common::IoResult<bool>> fill();
  // Opens the whole chunks already in the read-ahead buffer straight into
  // `buf` while they fit; the bytes it holds now.
  std::size_t open_buffered(std::span<std::uint8_t> buf);
  // Fills `buf` from the read-ahead buffer and the stream; short at its end.
  asio::awaitable<koru_common::IoResult<std::size_t>> read_buffered(std::span<std::uint8_t> buf);
  // The writer, made again from resting_writer_ when the header went out alone.
  AeadCipher& writer();
  // After the header alone: keeps the writer's key and counter, drops its
  // context and the sealed bytes' storage.
  void rest_writer(std::span<const std::uint8_t> subkey);

  koru_common::ProxyStreamPtr inner_;
  Method method_;
  std::vector<std::uint8_t> key_;
  std::vector<std::vector<std::uint8_t>> identity_keys_;
  std::shared_ptr<koru_common::time::TimeSource> time_;
  std::vector<std::uint8_t> request_salt_;
  socks_addr::Target target_;
  std::unique_ptr<AeadCipher> writer_;
  // The resting writer's subkey followed by its next nonce; empty otherwise.
  std::vector<std::uint8_t> resting_writer_;
  std::unique_ptr<AeadCipher> reader_;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> plain_;
  // The opened chunk being served: in plain_ or in the read-ahead buffer.
  std::span<const std::uint8_t> serve_;
  std::size_t plain_pos_ = 0;
  std::vector<std::uint8_t> sealed_;
  std::vector<std::uint8_t> in_;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  bool header_sent_ = false;
  bool response_header_read_ = false;
  // A chunk payload failed to authenticate in open_buffered().
  bool failed_payload_ = false;
};

// One client datagram: salt, then the sealed target and payload ("none":
// the target and payload as they are).
std::vector<std::uint8_t> seal_packet(const ServerConfig& config, const socks_addr::Target& target,
                                      std::span<const std::uint8_t> payload);

// A server datagram opened in place: the source and where the payload lies.
struct OpenedPacket {
  socks_addr::Target source;
  std::size_t offset = 0;
  std::size_t size = 0;
};
// Opens a server datagram in `packet`; the error text tells why it was refused.
koru_common::Result<OpenedPacket, std::string> open_packet(const ServerConfig& config,
                                                           std::span<std::uint8_t> packet);

// The 2022 datagram forms. AES methods: a 16-byte separate header (session
// id, packet id) under AES-ECB with the PSK, then the body sealed with the
// session's subkey and the header's last 12 bytes as nonce. ChaCha20: a
// 24-byte random nonce and everything sealed with XChaCha20-Poly1305 under
// the PSK. The body: type (0 client, 1 server), timestamp, for the server the
// client's session id, padding, the address, the payload.
struct Control2022 {
  std::uint64_t session_id = 0;
  std::uint64_t packet_id = 0;
};
std::vector<std::uint8_t> seal_packet_2022(const ServerConfig& config, const Control2022& control,
                                           const socks_addr::Target& target, std::span<const std::uint8_t> payload);

// A server datagram of a 2022 method, opened in place.
struct Opened2022 {
  OpenedPacket packet;
  Control2022 server;
  std::uint64_t client_session_id = 0;
};
koru_common::Result<Opened2022, std::string> open_packet_2022(const ServerConfig& config,
                                                              std::span<std::uint8_t> packet);

// The server's side of the same forms, for test servers: a datagram as a
// server sends it.
std::vector<std::uint8_t> seal_server_packet_2022(const ServerConfig& config, const Control2022& control,
                                                  std::uint64_t client_session_id, std::int64_t timestamp,
                                                  const socks_addr::Target& source,
                                                  std::span<const std::uint8_t> payload);
// A client's datagram opened as a server does (its source is the target);
// the config is the server's single key, without identity headers.
koru_common::Result<Opened2022, std::string> open_client_packet_2022(const ServerConfig& config,
                                                                     std::span<std::uint8_t> packet);

}  // namespace koru_proxy::shadowsocks
