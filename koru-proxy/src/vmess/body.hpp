#pragma once
// VMess body records: a 2-byte length, then the record sealed with the
// direction's key (nonce: 16-bit counter, then IV bytes 2 to 11) or plain
// for security "none"; a length of 0 ends the stream. VmessConn is the TCP
// stream over them; VmessPacketConn carries one datagram per record.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/stream.hpp>

#include "aead.hpp"
#include <koru_common/sync/lock.hpp>
#include "desync_guard.hpp"
#include "vmess/header.hpp"

namespace koru_proxy::vmess {

inline constexpr std::size_t kMaxWriteChunk = 16384 - kAeadTagSize;
inline constexpr std::size_t kMaxUdpPayload = 65519;

// The AEAD key of a body direction: AES-128-GCM uses the 16 bytes,
// ChaCha20-Poly1305 MD5(k) || MD5(MD5(k)), none nothing.
std::vector<std::uint8_t> body_aead_key(std::uint8_t security, const Key16& key);

// One direction of the record state.
struct BodyCipher {
  BodyCipher(std::uint8_t security, const Key16& key, const Key16& iv);

  std::unique_ptr<AeadKey> aead;  // nullptr: plain records
  std::array<std::uint8_t, 16> iv{};
  std::uint16_t counter = 0;
  bool wrapped_logged = false;
  std::vector<std::uint8_t> scratch;

  std::array<std::uint8_t, 12> next_nonce(std::string_view direction);
};

// Writes one record holding `plain` and flushes.
asio::awaitable<koru_common::IoResult<void>> write_record(BodyCipher& cipher, koru_common::ProxyStream& stream,
                                                          std::span<const std::uint8_t> plain);
// Reads one record into `out`; false at the end of the stream.
asio::awaitable<koru_common::IoResult<bool>> read_record(BodyCipher& cipher, koru_common::ProxyStream& stream,
                                                         std::vector<std::uint8_t>& out);

// The TCP stream of a VMess connection whose request header has been
// written. Reads take the response header first, then records; writes seal
// at most 16,368 bytes per record; shutdown shuts the server stream down
// (the client's end is told by the transport, not by an empty record), so a
// server that finished first leaves the sending side open.
// Reads of a stream through a 64 KiB buffer, so that the small reads of
// record parsing (two bytes of length, then the body) cost one read of the
// stream below for many records. Writes pass through.
class BufferedReader final : public koru_common::ProxyStream {
 public:
  explicit BufferedReader(koru_common::ProxyStream& inner) : inner_(&inner), buf_(64 * 1024) {}
  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> out) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    return inner_->write(data);
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override { return inner_->shutdown(); }
  // True when a whole length-prefixed record is already buffered.
  bool holds_whole_record() const noexcept;
  // Moves past that record; its body, in the buffer (valid until the next read).
  std::span<std::uint8_t> take_record() noexcept;

 private:
  koru_common::ProxyStream* inner_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

class VmessConn final : public koru_common::ProxyStream {
 public:
  VmessConn(koru_common::ProxyStreamPtr inner, const RequestHeader& header, std::uint8_t security);

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

 private:
  koru_common::ProxyStreamPtr inner_;
  BufferedReader source_;
  BodyCipher writer_;
  BodyCipher reader_;
  Key16 response_key_{};
  Key16 response_iv_{};
  std::vector<std::uint8_t> record_;
  std::size_t record_pos_ = 0;
  std::uint8_t response_auth_ = 0;
  bool response_pending_ = true;
  bool read_done_ = false;
  // Why the reading ended, when the server's side broke off (a reset, a
  // record that fails its check, a record cut short) rather than ended:
  // every read from then on fails with it, so the user sees a cut, not an
  // end. A server that closes before its response header stays an end.
  std::optional<koru_common::IoError> read_error_;
};

// One UDP association over one VMess connection with the UDP command.
class VmessPacketConn final : public koru_common::PacketConn {
 public:
  VmessPacketConn(asio::any_io_executor executor, koru_common::ProxyStreamPtr stream, const RequestHeader& header,
                  std::uint8_t security, koru_common::SocketAddr peer);

  asio::awaitable<koru_common::Result<koru_common::Received, koru_common::ProxyError>> recv_from(
      std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::Result<std::size_t, koru_common::ProxyError>> send_to(
      std::span<const std::uint8_t> data, koru_common::SocketAddr target) override;
  koru_common::IoResult<koru_common::SocketAddr> local_addr() const override;
  // Sends the end marker 00 00 once (in the background); later calls and
  // calls after a desync do nothing.
  koru_common::Result<void, koru_common::ProxyError> close() override;

 private:
  struct Shared {
    Shared(koru_common::ProxyStreamPtr s, const RequestHeader& h, std::uint8_t sec);
    koru_common::ProxyStreamPtr stream;
    koru_common::sync::AsyncLock send_lock;
    koru_common::sync::AsyncLock recv_lock;
    BodyCipher writer;
    BodyCipher reader;
    Key16 response_key{};
    Key16 response_iv{};
    std::vector<std::uint8_t> record;
    std::uint8_t response_auth = 0;
    bool response_pending = true;
    DesyncState desync;
    std::atomic<bool> closed{false};
  };
  asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
  koru_common::SocketAddr peer_;
};

}  // namespace koru_proxy::vmess
