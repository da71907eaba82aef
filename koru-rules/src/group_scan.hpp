#pragma once
// The nesting state of a logic payload's groups: one flag per open group
// (true for a regex group, where "\" escapes and "[...]" is a character
// class that hides parentheses), fed one character at a time.

#include <cstddef>
#include <string_view>
#include <vector>

#include "koru_rules/parser.hpp"

namespace koru_rules::detail {

class GroupScan {
 public:
  GroupScan() { stack_.reserve(8); }

  bool at_top() const noexcept { return stack_.empty(); }

  // True (and the escape consumed) when the previous character escaped this one.
  bool take_escape() noexcept {
    if (!escape_) return false;
    escape_ = false;
    return true;
  }

  // Outside any group: "(" at text[i] opens one.
  void open_at_top(std::string_view text, std::size_t i) {
    stack_.push_back(parser::is_typed_group(text.substr(i + 1)));
    in_class_ = false;
  }
  // Outside any group: a stray "]" ends a character class.
  void close_class() noexcept { in_class_ = false; }

  // Inside a group: feeds text[i]; true when it closed the outermost group.
  bool feed_inside(std::string_view text, std::size_t i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x5B) {
      if (c == '(') {
        if (in_class_) return false;
        stack_.push_back(parser::is_typed_group(text.substr(i + 1)));
        in_class_ = false;
      } else if (c == ')') {
        if (in_class_) return false;
        stack_.pop_back();
        in_class_ = false;
        return stack_.empty();
      } else {
        escape_ = false;
      }
    } else if (c == '[') {
      if (stack_.back()) in_class_ = true;
    } else if (c == '\\') {
      escape_ = stack_.back();
    } else if (c == ']') {
      in_class_ = false;
    } else {
      escape_ = false;
    }
    return false;
  }

 private:
  std::vector<bool> stack_;
  bool in_class_ = false;
  bool escape_ = false;
};

}  // namespace koru_rules::detail
