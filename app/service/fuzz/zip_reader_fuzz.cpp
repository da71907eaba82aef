// An archive as a download or a UI package may bring it: any bytes.
//
// Invariants: parsing and reading every entry end with a value or an error
// text, never a crash or a read outside the bytes; no entry yields more than
// its stated size; every safe name is relative and holds no "." or ".."
// component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <pendra_service/zip_reader.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace zip = pendra_service::zip;
  auto archive = zip::Archive::parse(std::string(reinterpret_cast<const char*>(data), size));
  if (!archive) return 0;
  (void)archive->total_size();
  for (std::size_t i = 0; i < archive->entries().size() && i < 64; ++i) {
    const zip::Entry& entry = archive->entries()[i];
    const auto safe = zip::safe_entry_path(entry.name);
    if (safe.is_absolute()) std::abort();
    for (const auto& part : safe)
      if (part == "." || part == "..") std::abort();
    std::uint64_t got = 0;
    (void)archive->read(i, [&](std::span<const std::uint8_t> piece) -> koru_common::Result<void, std::string> {
      got += piece.size();
      if (got > entry.size) std::abort();
      if (got > (64u << 20)) return std::unexpected(std::string("enough"));
      return {};
    });
  }
  return 0;
}
