/*
 * Reads zip archives held whole in memory and unpacks them to disk. Archive::parse finds the end
 * record, follows it to the central directory and turns each record there into an Entry; sizes,
 * method and CRC come from those entries. Archive::check tests one entry against its local header,
 * and Archive::read repeats that check before it streams the data, stored or through a Decoder, in
 * small pieces to a sink. extract_zip joins these steps and writes the pieces to files below the
 * destination. Failures travel back as text in a Result.
 */
#include "pendra_service/zip_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <limits>
#include <memory>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <koru_common/fs.hpp>
#include <koru_common/unique_fd.hpp>

#include "xray/fd_write.hpp"

namespace pendra_service::zip {
namespace {

using koru_common::Result;
namespace stdfs = std::filesystem;

// Upper bound of one piece handed to a sink, and the size of the decompression buffer in
// Archive::read.
constexpr std::size_t kPiece = 8192;
constexpr std::uint32_t kEndSig = 0x06054b50, kEnd64Sig = 0x06064b50, kEnd64LocSig = 0x07064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50, kLocalSig = 0x04034b50;

// The unexpected value converts to the error side of whichever Result the calling function
// returns.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Little-endian fields of a byte range, bounds checked by the callers.
struct Bytes {
  std::string_view data;
  std::uint64_t le(std::size_t at, int width) const {
    std::uint64_t v = 0;
    // Starts from the last byte, so the first one ends up lowest: 50 4b 05 06 reads as 0x06054b50,
    // the value of kEndSig.
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(data[at + static_cast<std::size_t>(i)]);
    return v;
  }
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(le(at, 2)); }
  std::uint32_t u32(std::size_t at) const { return static_cast<std::uint32_t>(le(at, 4)); }
  std::uint64_t u64(std::size_t at) const { return le(at, 8); }
  // Subtracts rather than adding at + n, which could wrap for 64-bit values taken from the file.
  // With 100 bytes of data, at 90 accepts n = 10 and refuses 11; at = 100 with n = 0 still fits.
  bool fits(std::uint64_t at, std::uint64_t n) const { return at <= data.size() && n <= data.size() - at; }
};

// The zip64 extra field replaces, in this order, each 32-bit field that is
// all ones.
bool apply_zip64_extra(const Bytes& b, std::size_t extra, std::size_t extra_len, Entry& e, bool size_max,
                       bool csize_max, bool offset_max) {
  // The caller has already checked that the whole extra range lies inside the data; here only the
  // lengths within it need checking.
  std::size_t at = extra;
  const std::size_t end = extra + extra_len;
  while (at + 4 <= end) {
    const std::uint16_t id = b.u16(at), len = b.u16(at + 2);
    if (at + 4 + len > end) return false;
    if (id == 0x0001) {
      std::size_t f = at + 4;
      const std::size_t fend = f + len;
      // Only fields that were all ones have a value here, and the position moves on for those
      // alone. If size and local_offset are wanted but compressed_size is not, size is the first 8
      // bytes and local_offset the next 8.
      for (auto [wanted, field] : {std::pair{size_max, &e.size}, {csize_max, &e.compressed_size},
                                   {offset_max, &e.local_offset}}) {
        if (!wanted) continue;
        if (f + 8 > fend) return false;
        *field = b.u64(f);
        f += 8;
      }
      return true;
    }
    at += 4 + len;
  }
  // Without a zip64 field the entry is acceptable only if none of its 32-bit values was the
  // all-ones marker.
  return !(size_max || csize_max || offset_max);
}

// One decompression step: consumes from `in`, fills `out`; true once the
// stream has ended.
class Decoder {
 public:
  // Decoders are destroyed through unique_ptr<Decoder>, so the destructor must be virtual for the
  // library state to be released.
  virtual ~Decoder() = default;
  // Moves `in` past the bytes consumed and sets `produced` to the bytes written. False does not
  // promise progress: the caller has to compare both to notice a stalled stream.
  virtual Result<bool, std::string> step(std::span<const std::uint8_t>& in, std::span<std::uint8_t> out,
                                         std::size_t& produced) = 0;
};

constexpr std::size_t kMaxChunk = 1u << 30;  // what the C interfaces' int-sized counters take

class Inflate final : public Decoder {
 public:
  // Negative window bits select raw deflate, since zip data has no zlib header or checksum. A
  // constructor cannot return a Result, so a failed start is kept in ok_ and reported by the first
  // step.
  Inflate() { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
  ~Inflate() override {
    if (ok_) inflateEnd(&z_);
  }
  Result<bool, std::string> step(std::span<const std::uint8_t>& in, std::span<std::uint8_t> out,
                                 std::size_t& produced) override {
    if (!ok_) return fail("deflate: cannot start the decompressor");
    // Caps what one call sees; anything beyond 1 GiB stays in `in` for the next step.
    const std::size_t take = std::min(in.size(), kMaxChunk);
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(take);
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z_, Z_NO_FLUSH);
    in = in.subspan(take - z_.avail_in);
    produced = out.size() - z_.avail_out;
    if (rc == Z_STREAM_END) return true;
    // Z_BUF_ERROR only says that no progress was possible with these buffers. Archive::read
    // decides whether that means truncated input.
    if (rc == Z_OK || rc == Z_BUF_ERROR) return false;
    return fail(std::string("deflate: ") + (z_.msg ? z_.msg : "corrupt data"));
  }

 private:
  // Zeroed before the constructor body runs, because inflateInit2 reads the allocator fields and
  // takes null as its default allocator.
  z_stream z_{};
  bool ok_ = false;
};

class Bunzip final : public Decoder {
 public:
  // The zeros ask for no diagnostic output and for the normal algorithm instead of the slower one
  // that uses less memory.
  Bunzip() { ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK; }
  ~Bunzip() override {
    if (ok_) BZ2_bzDecompressEnd(&s_);
  }
  Result<bool, std::string> step(std::span<const std::uint8_t>& in, std::span<std::uint8_t> out,
                                 std::size_t& produced) override {
    if (!ok_) return fail("bzip2: cannot start the decompressor");
    const std::size_t take = std::min(in.size(), kMaxChunk);
    s_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in.data()));
    s_.avail_in = static_cast<unsigned>(take);
    s_.next_out = reinterpret_cast<char*>(out.data());
    s_.avail_out = static_cast<unsigned>(out.size());
    const int rc = BZ2_bzDecompress(&s_);
    in = in.subspan(take - s_.avail_in);
    produced = out.size() - s_.avail_out;
    if (rc == BZ_STREAM_END) return true;
    if (rc == BZ_OK) return false;
    return fail("bzip2: corrupt data (" + std::to_string(rc) + ")");
  }

 private:
  bz_stream s_{};
  bool ok_ = false;
};

// Zip's LZMA: a 4-byte header (version, properties size), the 5 properties
// bytes, then the raw stream. Fed to liblzma as the .lzma format with the
// header it expects: properties, then the size (unknown when an end marker
// is flagged).
class Unlzma final : public Decoder {
 public:
  Unlzma(std::uint64_t size, bool end_marker) : size_(end_marker ? UINT64_MAX : size) {}
  ~Unlzma() override {
    if (started_) lzma_end(&s_);
  }
  Result<bool, std::string> step(std::span<const std::uint8_t>& in, std::span<std::uint8_t> out,
                                 std::size_t& produced) override {
    produced = 0;
    if (!started_) {
      // Nothing is buffered between calls, so the first step must see all 9 leading bytes: 4 of
      // zip header and 5 of properties. Archive::read meets this by passing the entire entry.
      // Bytes 2 and 3 are the properties size, low byte first, hence 5 and 0.
      if (in.size() < 9 || in[2] != 5 || in[3] != 0) return fail("lzma: bad header");
      if (lzma_alone_decoder(&s_, UINT64_MAX) != LZMA_OK) return fail("lzma: cannot start the decompressor");
      started_ = true;
      std::array<std::uint8_t, 13> header{};
      std::copy_n(in.begin() + 4, 5, header.begin());
      // Writes the size low byte first: 300 (0x12c) becomes 2c 01 and six zeros. UINT64_MAX gives
      // eight ff bytes, which the format reads as unknown size.
      for (int i = 0; i < 8; ++i) header[5 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size_ >> (8 * i));
      s_.next_in = header.data();
      s_.avail_in = header.size();
      // Room to write, or the decoder does not even read the header; it
      // cannot write anything without the stream's bytes.
      s_.next_out = out.data();
      s_.avail_out = out.size();
      // The header array lives only in this block, so liblzma must have consumed all 13 bytes
      // before its pointer is replaced below.
      if (lzma_code(&s_, LZMA_RUN) != LZMA_OK || s_.avail_in != 0) return fail("lzma: bad properties");
      in = in.subspan(9);
    }
    const std::size_t take = std::min(in.size(), kMaxChunk);
    s_.next_in = in.data();
    s_.avail_in = take;
    s_.next_out = out.data();
    s_.avail_out = out.size();
    // LZMA_FINISH tells liblzma that no more input will come. Output may still be pending at that
    // point, so steps go on with empty input.
    const lzma_ret rc = lzma_code(&s_, take == 0 ? LZMA_FINISH : LZMA_RUN);
    in = in.subspan(take - s_.avail_in);
    produced = out.size() - s_.avail_out;
    if (rc == LZMA_STREAM_END) return true;
    if (rc == LZMA_OK) return false;
    // No progress was possible; as with deflate, the caller's stall check turns this into an
    // error.
    if (rc == LZMA_BUF_ERROR) return false;
    return fail("lzma: corrupt data (" + std::to_string(static_cast<int>(rc)) + ")");
  }

 private:
  std::uint64_t size_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool started_ = false;
};

class Unzstd final : public Decoder {
 public:
  Unzstd() : d_(ZSTD_createDStream()) {}
  ~Unzstd() override { ZSTD_freeDStream(d_); }
  Result<bool, std::string> step(std::span<const std::uint8_t>& in, std::span<std::uint8_t> out,
                                 std::size_t& produced) override {
    if (!d_) return fail("zstd: cannot start the decompressor");
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(d_, &output, &input);
    in = in.subspan(input.pos);
    produced = output.pos;
    if (ZSTD_isError(rc)) return fail(std::string("zstd: ") + ZSTD_getErrorName(rc));
    // Zero means a frame is fully decoded and flushed; other non-error values are only hints for
    // the next input size.
    return rc == 0;
  }

 private:
  ZSTD_DStream* d_;
};

// Null means there is no decoder for the method. That includes method 0, stored data, which the
// callers handle themselves.
std::unique_ptr<Decoder> decoder_for(const Entry& e) {
  switch (e.method) {
    case 8: return std::make_unique<Inflate>();
    case 12: return std::make_unique<Bunzip>();
    // For this method, flag bit 1 says that the stream closes with an end marker; without it the
    // decoder relies on the entry's size to know where to stop.
    case 14: return std::make_unique<Unlzma>(e.size, (e.flags & 0x2) != 0);
    case 93: return std::make_unique<Unzstd>();
    default: return nullptr;
  }
}

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Result<Archive, std::string> Archive::parse(std::string bytes) {
  Archive archive(std::move(bytes));
  // Views the archive's own copy, as `bytes` has been moved from by now.
  const Bytes b{archive.bytes_};
  const std::size_t n = b.data.size();
  // Also keeps n - 22 below from wrapping.
  if (n < 22) return fail("not a zip archive");
  // The end record is the last 22 bytes plus a comment of at most 65535.
  std::optional<std::size_t> end;
  for (std::size_t at = n - 22;; --at) {
    // The comment length must reach exactly to the end of the file, so a signature that merely
    // occurs inside a comment is normally passed over. In a 100-byte file with a 10-byte comment
    // the record is at 68: 68 + 22 + 10 = 100.
    if (b.u32(at) == kEndSig && at + 22 + b.u16(at + 20) == n) {
      end = at;
      break;
    }
    // Stops before `at` would wrap below zero, or once the longest possible comment has been
    // covered, at n - 65557.
    if (at == 0 || n - at >= 22 + 0xffff) break;
  }
  if (!end) return fail("not a zip archive");
  std::uint64_t count = b.u16(*end + 10), dir_size = b.u32(*end + 12), dir_offset = b.u32(*end + 16);
  if (b.u16(*end + 4) != 0 || b.u16(*end + 6) != 0) {
    // 0xffff is let through because zip64 archives may put it here and keep the real disk number
    // in the zip64 record, tested below.
    if (b.u16(*end + 4) != 0xffff) return fail("multi-disk archives are not supported");
  }
  // The zip64 locator, when there is one, takes the 20 bytes right before the end record. Its
  // record then replaces all three values read above.
  if (*end >= 20 && b.u32(*end - 20) == kEnd64LocSig) {
    const std::uint64_t at = b.u64(*end - 20 + 8);
    if (!b.fits(at, 56) || b.u32(static_cast<std::size_t>(at)) != kEnd64Sig) return fail("not a zip archive");
    const auto a = static_cast<std::size_t>(at);
    if (b.u32(a + 16) != 0 || b.u32(a + 20) != 0) return fail("multi-disk archives are not supported");
    count = b.u64(a + 32);
    dir_size = b.u64(a + 40);
    dir_offset = b.u64(a + 48);
  }
  // Once this holds, dir_offset + dir_size cannot overflow and both convert to size_t without
  // loss.
  if (!b.fits(dir_offset, dir_size)) return fail("truncated central directory");
  // Each entry takes 46 bytes at least: a count beyond that is a lie.
  if (count > dir_size / 46) return fail("truncated central directory");
  // The count is bounded by now, so a forged one cannot force a huge allocation: a 460-byte
  // directory allows 10 entries at most.
  archive.entries_.reserve(static_cast<std::size_t>(count));
  auto at = static_cast<std::size_t>(dir_offset);
  const auto dir_end = static_cast<std::size_t>(dir_offset + dir_size);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 46 > dir_end || b.u32(at) != kCentralSig) return fail("bad central directory entry");
    const std::size_t name_len = b.u16(at + 28), extra_len = b.u16(at + 30), comment_len = b.u16(at + 32);
    if (at + 46 + name_len + extra_len + comment_len > dir_end) return fail("bad central directory entry");
    Entry e;
    const std::uint16_t made_by = b.u16(at + 4);
    e.flags = b.u16(at + 8);
    e.method = b.u16(at + 10);
    e.crc32 = b.u32(at + 16);
    e.compressed_size = b.u32(at + 20);
    e.size = b.u32(at + 24);
    e.local_offset = b.u32(at + 42);
    const std::uint32_t external = b.u32(at + 38);
    e.name.assign(b.data.substr(at + 46, name_len));
    // Taken before the call, which overwrites these same fields with their 64-bit values.
    const bool size_max = e.size == 0xffffffff, csize_max = e.compressed_size == 0xffffffff,
               offset_max = e.local_offset == 0xffffffff;
    if (!apply_zip64_extra(b, at + 46 + name_len, extra_len, e, size_max, csize_max, offset_max))
      return fail("bad central directory entry");
    e.directory = e.name.ends_with('/');
    // A high byte of 3 marks a Unix creator, and only then do the upper 16 bits of the external
    // attributes hold a file mode. 0xa1ff0000 gives 0xa1ff, whose type bits 0xa000 are S_IFLNK.
    e.symlink = (made_by >> 8) == 3 && ((external >> 16) & S_IFMT) == S_IFLNK;
    archive.entries_.push_back(std::move(e));
    at += 46 + name_len + extra_len + comment_len;
  }
  return archive;
}

std::uint64_t Archive::total_size() const noexcept {
  std::uint64_t total = 0;
  for (const Entry& e : entries_) {
    // On overflow the builtin stores the wrapped sum, so the maximum is returned in its place; a
    // caller comparing against a limit then sees a huge total, not a small one.
    if (__builtin_add_overflow(total, e.size, &total)) return std::numeric_limits<std::uint64_t>::max();
  }
  return total;
}

Result<void, std::string> Archive::check(std::size_t index) const {
  if (index >= entries_.size()) return fail("no such entry");
  const Entry& e = entries_[index];
  const Bytes b{bytes_};
  if (!b.fits(e.local_offset, 30) || b.u32(static_cast<std::size_t>(e.local_offset)) != kLocalSig)
    return fail("bad local header");
  if (e.flags & 0x1) return fail("encrypted entries are not supported");
  if (e.method != 0 && !decoder_for(e)) return fail("unsupported compression method " + std::to_string(e.method));
  const auto at = static_cast<std::size_t>(e.local_offset);
  // The name and extra lengths come from the local header, as they may differ from the central
  // ones. Offset 1000 with a 5-byte name and no extra puts the data at 1035. The sum cannot wrap,
  // because the header was just found to fit.
  const std::uint64_t data = e.local_offset + 30 + b.u16(at + 26) + b.u16(at + 28);
  if (!b.fits(data, e.compressed_size)) return fail("entry data lies outside the archive");
  return {};
}

Result<void, std::string> Archive::read(std::size_t index, const PieceSink& sink) const {
  // Validates everything the unchecked offsets and casts below rely on, and guarantees a decoder
  // for any method but 0.
  if (auto c = check(index); !c) return c;
  const Entry& e = entries_[index];
  const Bytes b{bytes_};
  const auto at = static_cast<std::size_t>(e.local_offset);
  const auto data = static_cast<std::size_t>(e.local_offset + 30 + b.u16(at + 26) + b.u16(at + 28));
  std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(bytes_.data()) + data,
                                   static_cast<std::size_t>(e.compressed_size));
  std::uint64_t total = 0;
  uLong crc = ::crc32(0, nullptr, 0);
  std::array<std::uint8_t, kPiece> buffer{};
  // Every piece passes through here, which keeps total <= e.size, so the subtraction cannot wrap.
  // For a size of 10000, the first 8192 bytes leave 1808, and a next piece of 1809 fails before
  // the sink sees it. The sink gets pieces before the CRC is known, so only a successful return
  // confirms the data.
  auto deliver = [&](std::span<const std::uint8_t> piece) -> Result<void, std::string> {
    // A step may consume input without producing output; the sink is not called for those.
    if (piece.empty()) return {};
    if (piece.size() > e.size - total) return fail("entry is larger than its stated size");
    total += piece.size();
    crc = ::crc32_z(crc, piece.data(), piece.size());
    return sink(piece);
  };
  if (e.method == 0) {
    if (e.compressed_size != e.size) return fail(e.compressed_size > e.size ? "entry is larger than its stated size"
                                                                            : "entry is shorter than its stated size");
    while (!in.empty()) {
      const auto piece = in.first(std::min(in.size(), kPiece));
      if (auto d = deliver(piece); !d) return d;
      in = in.subspan(piece.size());
    }
  } else {
    const auto decoder = decoder_for(e);
    // Ends only at the stream's own end, not when the stated size is reached. The buffer is reused
    // by each step, so a sink must finish with a piece before it returns.
    for (;;) {
      std::size_t produced = 0;
      const std::size_t before = in.size();
      auto ended = decoder->step(in, buffer, produced);
      if (!ended) return fail(std::move(ended.error()));
      if (auto d = deliver(std::span<const std::uint8_t>(buffer.data(), produced)); !d) return d;
      if (*ended) break;
      // No progress: with the input gone the stream was cut short.
      if (produced == 0 && in.size() == before)
        return fail(in.empty() ? "entry is shorter than its stated size" : "the decompressor made no progress");
    }
  }
  // Too much data was refused in deliver, so a difference here can only be a shortfall.
  if (total != e.size) return fail("entry is shorter than its stated size");
  if (static_cast<std::uint32_t>(crc) != e.crc32) return fail("CRC-32 mismatch");
  return {};
}

stdfs::path safe_entry_path(std::string_view name) {
  // Cuts at the first NUL, where C file calls would stop as well; without one, find gives npos and
  // the name stays whole.
  name = name.substr(0, name.find('\0'));
  stdfs::path out;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    // Dropping empty parts removes leading and doubled slashes, so the result is always relative.
    // ".." is discarded, not resolved: "/../a//b" becomes "a/b", and "a/../b" also becomes "a/b".
    // A name with no other parts yields an empty path.
    if (!part.empty() && part != "." && part != "..") out /= std::string(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return out;
}

Result<void, std::string> extract_zip(const stdfs::path& archive_path, const stdfs::path& destination) {
  auto bytes = koru_common::fs::read_regular_file(archive_path);
  if (!bytes) return fail("打开 zip 失败: " + bytes.error());
  auto archive = Archive::parse(std::move(*bytes));
  if (!archive) return fail("解析 zip 失败: " + archive.error());
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    const Entry& e = archive->entries()[i];
    // Runs before the skips below, so a link or directory entry with a bad header also ends the
    // extraction. Files written for earlier entries stay in place.
    if (auto c = archive->check(i); !c) return fail("读取 zip 条目失败: " + c.error());
    if (e.symlink) continue;
    const stdfs::path relative = safe_entry_path(e.name);
    if (relative.empty()) continue;
    const stdfs::path out = destination / relative;
    std::error_code ec;
    if (e.directory) {
      stdfs::create_directories(out, ec);
      if (ec) return fail("创建目录失败: " + ec.message());
      continue;
    }
    // An archive need not list its directories, or may list them after their files.
    if (relative.has_parent_path()) {
      stdfs::create_directories(out.parent_path(), ec);
      if (ec) return fail("创建父目录失败: " + ec.message());
    }
    // Never through a link: only this extraction made what lies below the
    // destination, and it makes no links.
    koru_common::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return fail("写入文件失败: " + os_error(errno));
    // A write error returned here stops the decompression and comes back as the error of read.
    auto copied = archive->read(i, [&](std::span<const std::uint8_t> piece) {
      return detail::write_fd_all(fd.get(), {reinterpret_cast<const char*>(piece.data()), piece.size()});
    });
    if (!copied) return fail("解压失败: " + copied.error());
  }
  return {};
}

}  // namespace pendra_service::zip
