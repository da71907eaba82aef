#pragma once
// The pieces of the shadow-tls client: the running HMAC-SHA1, the record
// shim that sits under BoringSSL during the cover handshake, the version 3
// state it fills, and the version 3 data stream.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <openssl/hmac.h>

#include <koru_common/stream.hpp>

#include "koru_transport/chunk_queue.hpp"
#include "koru_transport/record_io.hpp"
#include "koru_transport/shadow_tls.hpp"

namespace koru_transport::shadow_tls {

using Bytes = std::vector<std::uint8_t>;

// HMAC-SHA1 whose value can be taken while input goes on.
class RunningHmac {
 public:
  explicit RunningHmac(std::span<const std::uint8_t> key);
  RunningHmac(const RunningHmac& other);
  RunningHmac& operator=(const RunningHmac& other);
  RunningHmac& update(std::span<const std::uint8_t> bytes);
  // The first n bytes of the value so far.
  Bytes tag(std::size_t n) const;

 private:
  bssl::ScopedHMAC_CTX ctx_;
};

struct V3State {
  Bytes password;
  std::optional<RunningHmac> handshake_hmac;
  std::optional<std::array<std::uint8_t, 32>> server_random;
  std::optional<std::array<std::uint8_t, 32>> session_id;
  std::optional<std::array<std::uint8_t, 32>> xor_key;
  bool tls13 = false;
  bool authenticated = false;
};

// True only for a ServerHello record whose supported_versions is 03 04.
bool server_hello_is_tls13(std::span<const std::uint8_t> record);
// Puts the saved session id back into a ServerHello record.
void restore_session_id(Bytes& record, std::span<const std::uint8_t, 32> session_id);
std::array<std::uint8_t, 32> xor_key(std::span<const std::uint8_t> password,
                                     std::span<const std::uint8_t, 32> server_random);

class ShadowTlsClient final : public koru_common::ProxyStream {
 public:
  ShadowTlsClient(koru_common::ProxyStreamPtr inner, int version, Bytes password);

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

  int version() const noexcept { return version_; }
  V3State* v3() noexcept { return v3_ ? &*v3_ : nullptr; }
  record_io::ByteQueue& read_queue() noexcept { return read_queue_; }
  record_io::ByteQueue& pending() noexcept { return pending_; }
  koru_common::ProxyStreamPtr take_inner() noexcept { return std::move(inner_); }
  // The first 8 bytes of the HMAC over everything read (version 2).
  std::array<std::uint8_t, 8> v2_tag() const;

 private:
  koru_common::IoResult<void> stage_v3(std::span<const std::uint8_t> data);
  koru_common::IoResult<void> handle_v3_record(Bytes record);

  koru_common::ProxyStreamPtr inner_;
  int version_;
  record_io::ByteQueue pending_;
  record_io::ByteQueue read_queue_;
  record_io::RecordBuffer record_;
  Bytes staging_;
  std::optional<RunningHmac> v2_hmac_;
  std::optional<V3State> v3_;
};

// Version 1: the inner stream (behind what the shim still holds).
koru_common::Result<koru_common::ProxyStreamPtr, TransportError> take_inner(
    std::unique_ptr<ShadowTlsClient> shim, record_io::ByteQueue early);
koru_common::Result<koru_common::ProxyStreamPtr, TransportError> into_v2_stream(
    std::unique_ptr<ShadowTlsClient> shim, record_io::ByteQueue early);
koru_common::Result<koru_common::ProxyStreamPtr, TransportError> into_v3_stream(
    std::unique_ptr<ShadowTlsClient> shim);

class ShadowTlsV3Stream final : public koru_common::ProxyStream {
 public:
  ShadowTlsV3Stream(koru_common::ProxyStreamPtr inner, record_io::ByteQueue pending, RunningHmac client,
                    RunningHmac server, std::optional<RunningHmac> handshake)
      : inner_(std::move(inner)),
        client_(std::move(client)),
        server_(std::move(server)),
        handshake_(std::move(handshake)) {
    pending_.push(pending.make_contiguous());
  }

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

 private:
  asio::awaitable<void> fake_alert();
  // Writes the queue out; returns at once while another operation does.
  asio::awaitable<koru_common::IoResult<void>> drain();

  koru_common::ProxyStreamPtr inner_;
  ChunkQueue pending_;
  record_io::RecordBuffer record_;
  std::size_t offset_ = 0;
  RunningHmac client_;
  RunningHmac server_;
  std::optional<RunningHmac> handshake_;
};

// Whether a record carries the tag of `hmac` over its data; on a match the
// state moves on (data, and with `chained` the tag too).
bool verify_tagged_record(RunningHmac& hmac, std::span<const std::uint8_t> record, bool chained);

}  // namespace koru_transport::shadow_tls
