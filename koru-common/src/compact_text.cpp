#include "koru_common/compact_text.hpp"

#include <atomic>
#include <cstring>
#include <new>

namespace koru_common {

struct CompactText::Block {
  std::atomic<std::uint32_t> refs;
  char* text() noexcept { return reinterpret_cast<char*>(this + 1); }
};

CompactText::CompactText(std::string_view text) {
  if (text.size() <= kInlineCapacity) {
    if (!text.empty()) std::memcpy(raw_, text.data(), text.size());
    raw_[kTagIndex] = static_cast<unsigned char>(text.size());
    return;
  }
  void* mem = ::operator new(sizeof(Block) + text.size());
  Block* b = new (mem) Block{1};
  std::memcpy(b->text(), text.data(), text.size());
  const std::size_t n = text.size();
  std::memcpy(raw_, &b, sizeof b);  // NOLINT(bugprone-sizeof-expression): the pointer's own bytes
  std::memcpy(raw_ + 8, &n, sizeof n);
  raw_[kTagIndex] = kHeapTag;
}

CompactText::CompactText(const CompactText& other) noexcept {
  std::memcpy(raw_, other.raw_, sizeof raw_);
  if (!is_inline()) block()->refs.fetch_add(1, std::memory_order_relaxed);
}

CompactText::CompactText(CompactText&& other) noexcept {
  std::memcpy(raw_, other.raw_, sizeof raw_);
  other.raw_[kTagIndex] = 0;
}

CompactText& CompactText::operator=(const CompactText& other) noexcept {
  if (this != &other) {
    CompactText copy(other);
    *this = std::move(copy);
  }
  return *this;
}

CompactText& CompactText::operator=(CompactText&& other) noexcept {
  if (this != &other) {
    release();
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.raw_[kTagIndex] = 0;
  }
  return *this;
}

CompactText::Block* CompactText::block() const noexcept {
  Block* b;
  std::memcpy(&b, raw_, sizeof b);  // NOLINT(bugprone-sizeof-expression): the pointer's own bytes
  return b;
}

void CompactText::release() noexcept {
  if (is_inline()) return;
  Block* b = block();
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    b->~Block();
    ::operator delete(b);
  }
  raw_[kTagIndex] = 0;
}

const char* CompactText::data() const noexcept {
  if (is_inline()) return reinterpret_cast<const char*>(raw_);
  return block()->text();
}

std::size_t CompactText::size() const noexcept {
  if (is_inline()) return raw_[kTagIndex];
  std::size_t n;
  std::memcpy(&n, raw_ + 8, sizeof n);
  return n;
}

CompactText ascii_lowercase_short(std::string_view text) {
  bool has_upper = false;
  for (char c : text)
    if (c >= 'A' && c <= 'Z') {
      has_upper = true;
      break;
    }
  if (!has_upper) return CompactText(text);
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return CompactText(lower);
}

}  // namespace koru_common
