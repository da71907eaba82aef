#pragma once
// The resolver's connection notes (kind 1) and how they print address lists.

#include <memory>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include <koru_common/conn_notes.hpp>

namespace koru_dns::resolver {

inline void note(const std::shared_ptr<koru_common::ConnNotes>& notes, const std::string& text) {
  if (notes) koru_common::ConnNotes::push(notes, koru_common::kNoteResolve, std::string_view(text));
}

// The first four addresses joined by ", ", then " (+N more)".
inline std::string address_text(const std::vector<asio::ip::address>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size() && i < 4; ++i) {
    if (i > 0) out += ", ";
    out += list[i].to_string();
  }
  if (list.size() > 4) out += fmt::format(" (+{} more)", list.size() - 4);
  return out;
}

}  // namespace koru_dns::resolver
