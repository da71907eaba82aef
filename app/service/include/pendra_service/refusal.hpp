#pragma once
// A refusal as the page receives it: the exact text it shows and, for the
// failures the page acts on, their kind.
//
//   return fail(Refusal("no main window", "NO_WINDOW"));
//   return fail(Refusal(store_error.message()));   // shown only: no kind

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace pendra_service {

struct Refusal {
  Refusal(std::string text_, std::string kind_ = {}) : text(std::move(text_)), kind(std::move(kind_)) {}
  Refusal(const char* text_) : text(text_) {}
  std::string text;
  // "NO_WINDOW", "SUBSCRIPTION_ACTIVE", a connect failure's code such as
  // "CONNECTION_REFUSED"; empty when the page only shows the text.
  std::string kind;
  friend bool operator==(const Refusal& r, std::string_view t) { return r.text == t; }
  // "text", or "text [KIND]" (for logs and test messages).
  friend std::ostream& operator<<(std::ostream& out, const Refusal& r) {
    out << r.text;
    if (!r.kind.empty()) out << " [" << r.kind << "]";
    return out;
  }
};

}  // namespace pendra_service
