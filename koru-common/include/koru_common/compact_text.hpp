#pragma once
// CompactText: the immutable UTF-8 text of the core's names (hosts, process
// names, inbound names). Up to 23 bytes live inline in the 24-byte object;
// longer texts sit in one shared, reference-counted heap block, so copying a
// CompactText never copies a long text.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace koru_common {

class CompactText {
 public:
  static constexpr std::size_t kInlineCapacity = 23;

  CompactText() noexcept { raw_[kTagIndex] = 0; }
  CompactText(std::string_view text);  // NOLINT(google-explicit-constructor): names convert freely
  CompactText(const char* text) : CompactText(std::string_view(text)) {}
  CompactText(const std::string& text) : CompactText(std::string_view(text)) {}

  CompactText(const CompactText& other) noexcept;
  CompactText(CompactText&& other) noexcept;
  CompactText& operator=(const CompactText& other) noexcept;
  CompactText& operator=(CompactText&& other) noexcept;
  ~CompactText() { release(); }

  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view()); }

  const char* data() const noexcept;
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // True when the text is stored in the object itself (at most 23 bytes).
  bool is_inline() const noexcept { return raw_[kTagIndex] != kHeapTag; }

  friend bool operator==(const CompactText& a, const CompactText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const CompactText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const CompactText& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const CompactText& a, const std::string& b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const CompactText& a, const CompactText& b) noexcept {
    return a.view().compare(b.view()) <=> 0;
  }

 private:
  static constexpr std::size_t kTagIndex = 23;
  static constexpr unsigned char kHeapTag = 0xFF;
  struct Block;

  Block* block() const noexcept;
  void release() noexcept;

  // Inline: bytes 0..22 hold the text, byte 23 its length. Heap: bytes 0..7
  // the block pointer, 8..15 the length, byte 23 the heap tag.
  alignas(8) unsigned char raw_[24];
};

static_assert(sizeof(CompactText) == 24);

// The text with ASCII A-Z turned into a-z; every other byte unchanged.
CompactText ascii_lowercase_short(std::string_view text);

}  // namespace koru_common

template <>
struct std::hash<koru_common::CompactText> {
  std::size_t operator()(const koru_common::CompactText& t) const noexcept {
    return std::hash<std::string_view>{}(t.view());
  }
};

template <>
struct fmt::formatter<koru_common::CompactText> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const koru_common::CompactText& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
