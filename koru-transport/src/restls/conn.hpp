#pragma once
// restls records (wire) and the connection over them (RestlsConn).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/steady_timer.hpp>

#include <koru_common/stream.hpp>

#include "koru_transport/chunk_queue.hpp"
#include "koru_transport/record_io.hpp"
#include "koru_transport/restls.hpp"
#include "restls/handshake.hpp"
#include "restls/script.hpp"

namespace koru_transport::restls {

namespace wire {

tls13::Bytes seal_record(const Key& key, std::span<const std::uint8_t, 32> server_random, std::uint64_t seq,
                         bool tls12, const script::RecordPlan& plan, std::span<const std::uint8_t> data,
                         std::optional<std::span<const std::uint8_t>> extra);

struct Verified {
  std::size_t data_offset = 0;
  std::size_t data_len = 0;
  std::uint8_t command = 0;
  std::uint8_t count = 0;
};
// The data of a server record, or why it is not a restls record.
koru_common::Result<Verified, std::string> verify_record(std::span<const std::uint8_t> record, const Key& key,
                                                         std::span<const std::uint8_t, 32> server_random,
                                                         std::uint64_t seq, bool tls12, bool explicit_nonce);

}  // namespace wire

class RestlsConn final : public koru_common::ProxyStream {
 public:
  RestlsConn(std::vector<script::Item> script, const Key& key, HandshakeResult handshake);

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

  // Seals records of `data` until it is used up or a record asks for the
  // server's answer; the bytes taken.
  std::size_t seal_from(std::span<const std::uint8_t> data);
  // Seals pending plaintext into records; whether it sealed any.
  bool seal_pending();
  // Feeds handshake bytes of the cover; the complete messages consumed.
  koru_common::IoResult<std::size_t> read_cover_handshake(std::span<const std::uint8_t> bytes);

  bool restls_mode() const noexcept { return restls_mode_; }
  bool awaiting_answer() const noexcept { return awaiting_; }
  std::size_t output_queued() const noexcept { return out_.size(); }
  std::size_t pending_plaintext() const noexcept { return pending_.size(); }
  std::uint64_t client_records() const noexcept { return client_seq_; }

 private:
  koru_common::IoResult<void> handle_restls(tls13::Bytes record);
  koru_common::IoResult<void> handle_cover(tls13::Bytes record);
  koru_common::IoResult<void> add_useless(std::size_t n);
  asio::awaitable<koru_common::IoResult<void>> drain();

  std::vector<script::Item> script_;
  record_io::ByteQueue pending_;
  ChunkQueue out_;
  record_io::RecordBuffer record_;
  record_io::ByteQueue read_queue_;
  tls13::Bytes cover_hs_;
  std::optional<tls13::Bytes> first_extra_;
  koru_common::ProxyStreamPtr stream_;
  Key key_;
  std::array<std::uint8_t, 32> server_random_{};
  std::uint64_t client_seq_ = 0;
  std::uint64_t server_seq_ = 0;
  std::unique_ptr<tls13::CoverRecordLayer> server_read_;
  std::unique_ptr<tls13::CoverRecordLayer> client_write_;
  std::uint64_t cover_read_seq_ = 0;
  std::optional<asio::steady_timer> parked_;
  bool restls_mode_;
  bool tls12_;
  bool explicit_nonce_;
  bool close_sent_ = false;
  bool awaiting_ = false;
  bool eof_ = false;
  std::uint8_t useless_ = 0;
};

}  // namespace koru_transport::restls
