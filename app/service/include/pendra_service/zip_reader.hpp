#pragma once
// The application's zip reader: the central directory of an archive held in
// memory (zip64 included), each entry's content decompressed piece by piece
// (stored, deflate, bzip2, lzma, zstd) and checked against its stated size
// and CRC-32, and the extraction into a folder that never writes outside it.
// Used by the Xray core update (`PendraService`'s `xray_update_apply`) and
// meant for the UI package loader as well.
//
//   auto archive = zip::Archive::parse(std::move(bytes));
//   for (std::size_t i = 0; i < archive->entries().size(); ++i)
//     archive->read(i, [&](std::span<const std::uint8_t> piece) { ...; return ok; });
//   if (auto r = zip::extract_zip(archive_path, folder); !r) report(r.error());

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/result.hpp>

namespace pendra_service::zip {

struct Entry {
  std::string name;  // as stored, bytes unchanged
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;  // stated uncompressed size
  std::uint64_t local_offset = 0;
  bool directory = false;  // the stored name ends with "/"
  bool symlink = false;    // made on Unix with a link's file mode
};

// Receives one piece of an entry's content (at most 8192 bytes); an error
// text stops the read and is its result.
using PieceSink = std::function<koru_common::Result<void, std::string>(std::span<const std::uint8_t>)>;

class Archive {
 public:
  // Reads the end record and the central directory. Errors: "not a zip
  // archive", "truncated central directory", "bad central directory entry",
  // "multi-disk archives are not supported".
  static koru_common::Result<Archive, std::string> parse(std::string bytes);

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  // The stated sizes of all entries added up, saturating at the largest value.
  std::uint64_t total_size() const noexcept;

  // Whether entry `index` can be read at all: "bad local header",
  // "encrypted entries are not supported", "unsupported compression method N"
  // or "entry data lies outside the archive".
  koru_common::Result<void, std::string> check(std::size_t index) const;
  // Decompresses entry `index` into `sink`. Errors: those of check(), "entry
  // is larger than its stated size", "entry is shorter than its stated size",
  // "CRC-32 mismatch", the decompressor's own text, or the sink's.
  koru_common::Result<void, std::string> read(std::size_t index, const PieceSink& sink) const;

 private:
  explicit Archive(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
  std::vector<Entry> entries_;
};

// The entry name as a relative path of plain components: cut at the first
// NUL, split at "/", with empty, "." and ".." components dropped, so
// "../../x" gives "x" and "/etc/passwd" gives "etc/passwd". Empty when no
// component remains.
std::filesystem::path safe_entry_path(std::string_view name);

// Unpacks the archive file into `destination` (which must exist), entries in
// directory order: a name ending with "/" becomes a folder, a link entry is
// skipped, any other entry a file (mode 0644) written in 8192-byte pieces.
// The first failure ends it; what was written stays. Errors: "打开 zip 失败: ",
// "解析 zip 失败: ", "读取 zip 条目失败: ", "创建目录失败: ", "创建父目录失败: ",
// "写入文件失败: " or "解压失败: ", each followed by the cause.
koru_common::Result<void, std::string> extract_zip(const std::filesystem::path& archive,
                                                   const std::filesystem::path& destination);

}  // namespace pendra_service::zip
