#include "koru_transport/shadow_tls_v2_stream.hpp"

#include <algorithm>
#include <string>

namespace koru_transport {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

namespace {
constexpr std::string_view kLabel = "shadow-tls";
constexpr std::size_t kMaxPiece = 16384;
}  // namespace

IoResult<void> ShadowTlsV2Stream::check_record_type(std::span<const std::uint8_t, 5> header) {
  if (header[0] != 23)
    return fail(
        IoError(IoErrorKind::Other, "shadow-tls: unexpected TLS record type " + std::to_string(header[0])));
  return {};
}

asio::awaitable<IoResult<std::size_t>> ShadowTlsV2Stream::read(std::span<std::uint8_t> buf) {
  if (!pending_.empty()) {
    auto d = co_await pending_.drain(*inner_, kLabel);
    if (!d) co_return fail(std::move(d.error()));
  }
  for (;;) {
    if (offset_ != 0 && offset_ < record_.bytes.size()) {
      const std::size_t n = std::min(buf.size(), record_.bytes.size() - offset_);
      std::copy_n(record_.bytes.begin() + static_cast<std::ptrdiff_t>(offset_), n, buf.begin());
      offset_ += n;
      if (offset_ == record_.bytes.size()) {
        record_.bytes.clear();
        offset_ = 0;
      }
      co_return n;
    }
    offset_ = 0;
    auto got = co_await record_io::read_record(*inner_, record_, &leftover_, check_record_type, kLabel);
    if (!got) co_return fail(std::move(got.error()));
    if (!*got) co_return std::size_t{0};
    if (record_.bytes.size() > 5) offset_ = 5;  // an empty record is skipped
  }
}

asio::awaitable<IoResult<std::size_t>> ShadowTlsV2Stream::write(std::span<const std::uint8_t> data) {
  if (!pending_.empty()) {
    auto d = co_await pending_.drain(*inner_, kLabel);
    if (!d) co_return fail(std::move(d.error()));
  }
  record_io::ByteQueue records;
  if (first_write_) {
    first_write_ = false;
    if (auto q = record_io::queue_record(records, data, prefix_); !q) co_return fail(std::move(q.error()));
  } else {
    for (std::size_t off = 0; off < data.size(); off += kMaxPiece) {
      auto q = record_io::queue_record(records, data.subspan(off, std::min(kMaxPiece, data.size() - off)));
      if (!q) co_return fail(std::move(q.error()));
    }
  }
  pending_.push(records.make_contiguous());
  auto d = co_await pending_.drain(*inner_, kLabel);
  if (!d) co_return fail(std::move(d.error()));
  co_return data.size();
}

asio::awaitable<IoResult<void>> ShadowTlsV2Stream::flush() {
  auto d = co_await pending_.drain(*inner_, kLabel);
  if (!d) co_return d;
  auto f = co_await inner_->flush();
  co_return f;
}

asio::awaitable<IoResult<void>> ShadowTlsV2Stream::shutdown() {
  auto d = co_await pending_.drain(*inner_, kLabel);
  if (!d) co_return d;
  auto s = co_await inner_->shutdown();
  co_return s;
}

}  // namespace koru_transport
