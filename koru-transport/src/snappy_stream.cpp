#include "koru_transport/snappy_stream.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <string>

#include <snappy.h>

namespace koru_transport::snappy_stream {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

namespace {

constexpr std::size_t kMaxChunk = 65536;
constexpr std::array<std::uint8_t, 10> kIdentifier = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = make_table();

IoError bad(const char* what) { return IoError(IoErrorKind::InvalidData, std::string("snappy: ") + what); }

class SnappyStream final : public koru_common::ProxyStream {
 public:
  explicit SnappyStream(koru_common::ProxyStreamPtr inner) : inner_(std::move(inner)) {}

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    while (out_.empty() && !buf.empty()) {
      if (eof_) co_return std::size_t{0};
      std::array<std::uint8_t, 4> h{};
      auto first = co_await inner_->read(std::span(h).first(1));
      if (!first) co_return fail(first.error());
      if (*first == 0) {
        eof_ = true;
        co_return std::size_t{0};
      }
      if (auto r = co_await koru_common::read_exact(*inner_, std::span(h).subspan(1)); !r)
        co_return fail(r.error());
      const std::size_t len = h[1] | (h[2] << 8) | (h[3] << 16);
      chunk_.resize(len);
      if (auto r = co_await koru_common::read_exact(*inner_, chunk_); !r) co_return fail(r.error());
      const std::uint8_t type = h[0];
      if (type == 0xff) {
        if (len != 6 || !std::equal(chunk_.begin(), chunk_.end(), kIdentifier.begin() + 4))
          co_return fail(bad("bad stream identifier"));
        seen_id_ = true;
        continue;
      }
      if (!seen_id_) co_return fail(bad("missing stream identifier"));
      if (type == 0x00 || type == 0x01) {
        if (len < 4) co_return fail(bad("short chunk"));
        const std::uint32_t crc =
            chunk_[0] | (chunk_[1] << 8) | (chunk_[2] << 16) | (static_cast<std::uint32_t>(chunk_[3]) << 24);
        std::span<const std::uint8_t> body(chunk_.data() + 4, len - 4);
        std::string plain;
        if (type == 0x00) {
          // The length the block claims is checked before anything is
          // allocated for it: a few bytes may claim up to 4 GiB.
          std::size_t claimed = 0;
          if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(body.data()), body.size(), &claimed))
            co_return fail(bad("corrupt input"));
          if (claimed > kMaxChunk) co_return fail(bad("chunk too large"));
          if (!snappy::Uncompress(reinterpret_cast<const char*>(body.data()), body.size(), &plain))
            co_return fail(bad("corrupt input"));
        } else {
          plain.assign(reinterpret_cast<const char*>(body.data()), body.size());
        }
        if (plain.size() > kMaxChunk) co_return fail(bad("chunk too large"));
        if (masked_crc32c({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}) != crc)
          co_return fail(bad("checksum mismatch"));
        out_.insert(out_.end(), plain.begin(), plain.end());
        continue;
      }
      if (type < 0x80) co_return fail(bad("unsupported chunk type"));
      // Padding and skippable chunks.
    }
    const std::size_t n = std::min(buf.size(), out_.size());
    std::copy_n(out_.begin(), n, buf.begin());
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }

  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return std::size_t{0};
    std::vector<std::uint8_t> frame;
    if (!sent_id_) frame.assign(kIdentifier.begin(), kIdentifier.end());
    const std::size_t n = std::min(data.size(), kMaxChunk);
    const auto in = data.first(n);
    std::string packed;
    snappy::Compress(reinterpret_cast<const char*>(in.data()), in.size(), &packed);
    const bool stored = packed.size() >= in.size();
    const std::size_t body = (stored ? in.size() : packed.size()) + 4;
    const std::uint32_t crc = masked_crc32c(in);
    const std::uint8_t head[8] = {static_cast<std::uint8_t>(stored ? 0x01 : 0x00),
                                  static_cast<std::uint8_t>(body),
                                  static_cast<std::uint8_t>(body >> 8),
                                  static_cast<std::uint8_t>(body >> 16),
                                  static_cast<std::uint8_t>(crc),
                                  static_cast<std::uint8_t>(crc >> 8),
                                  static_cast<std::uint8_t>(crc >> 16),
                                  static_cast<std::uint8_t>(crc >> 24)};
    frame.insert(frame.end(), head, head + 8);
    if (stored) {
      frame.insert(frame.end(), in.begin(), in.end());
    } else {
      frame.insert(frame.end(), packed.begin(), packed.end());
    }
    if (auto r = co_await koru_common::write_all(*inner_, frame); !r) co_return fail(r.error());
    sent_id_ = true;
    co_return n;
  }

  asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }

 private:
  koru_common::ProxyStreamPtr inner_;
  std::vector<std::uint8_t> chunk_;
  std::deque<std::uint8_t> out_;
  bool seen_id_ = false, sent_id_ = false, eof_ = false;
};

}  // namespace

std::uint32_t masked_crc32c(std::span<const std::uint8_t> data) noexcept {
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto b : data) c = kTable[(c ^ b) & 0xFF] ^ (c >> 8);
  c = ~c;
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

koru_common::ProxyStreamPtr wrap(koru_common::ProxyStreamPtr inner) {
  return std::make_unique<SnappyStream>(std::move(inner));
}

}  // namespace koru_transport::snappy_stream
