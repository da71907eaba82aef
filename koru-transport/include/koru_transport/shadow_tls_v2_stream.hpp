#pragma once
// The data stream of the shadow-tls version 2 client once its handshake is
// done: application-data records over the inner stream, the first record of
// the first write carrying the 8-byte prefix the handshake computed, and the
// bytes the handshake already received for the data phase read first.

#include <array>
#include <cstdint>

#include <koru_common/stream.hpp>

#include "koru_transport/chunk_queue.hpp"
#include "koru_transport/record_io.hpp"

namespace koru_transport {

class ShadowTlsV2Stream final : public koru_common::ProxyStream {
 public:
  ShadowTlsV2Stream(koru_common::ProxyStreamPtr inner, record_io::ByteQueue leftover,
                    std::array<std::uint8_t, 8> first_write_prefix)
      : leftover_(std::move(leftover)), inner_(std::move(inner)), prefix_(first_write_prefix) {}

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

  // Only application data (23) passes: "shadow-tls: unexpected TLS record type <n>".
  static koru_common::IoResult<void> check_record_type(std::span<const std::uint8_t, 5> header);

 private:
  ChunkQueue pending_;
  record_io::ByteQueue leftover_;
  record_io::RecordBuffer record_;
  koru_common::ProxyStreamPtr inner_;
  std::size_t offset_ = 0;  // next unread payload byte of the record being served
  bool first_write_ = true;
  std::array<std::uint8_t, 8> prefix_;
};

}  // namespace koru_transport
