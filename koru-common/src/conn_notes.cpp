#include "koru_common/conn_notes.hpp"

namespace koru_common {

namespace {

// Cuts `text` to at most kMaxTextBytes on a UTF-8 character boundary and
// appends an ellipsis; shorter texts are kept whole.
std::string bounded_text(std::string_view message) {
  if (message.size() <= ConnNotes::kMaxTextBytes) return std::string(message);
  std::size_t cut = ConnNotes::kMaxTextBytes;
  // Step back over continuation bytes (at most three) to a character start.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80; ++i) --cut;
  std::string text;
  text.reserve(cut + 3);
  text.append(message.substr(0, cut));
  text.append("\xE2\x80\xA6");  // U+2026
  return text;
}

}  // namespace

void ConnNotes::push(const std::shared_ptr<ConnNotes>& notes, std::uint8_t kind, std::string_view message) {
  if (!notes) return;
  ConnNote note{bounded_text(message), std::chrono::system_clock::now(), kind};
  note.text.shrink_to_fit();
  std::lock_guard lock(notes->mu_);
  if (notes->notes_.size() >= kMaxNotes) {
    notes->notes_.back() = std::move(note);
    ++notes->suppressed_;
  } else {
    notes->notes_.push_back(std::move(note));
  }
}

std::vector<ConnNote> ConnNotes::notes() const {
  std::lock_guard lock(mu_);
  return notes_;
}

std::uint32_t ConnNotes::suppressed() const {
  std::lock_guard lock(mu_);
  return suppressed_;
}

}  // namespace koru_common
