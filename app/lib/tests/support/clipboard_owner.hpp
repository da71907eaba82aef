#pragma once
// A CLIPBOARD owner on an X server of the test's (its own connection): it
// takes the selection at once, then, as the test asks it, waits for the
// next request of a reader and either leaves it unanswered or answers it
// with UTF8_STRING text.
//
//   auto owner = pendra_test::ClipboardOwner::take(x->display);
//   ASSERT_TRUE(owner && owner->next_request(10s));   // a reader asked
//   owner->answer_last("text");

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct xcb_connection_t;

namespace pendra_test {

class ClipboardOwner {
 public:
  // Null when the display cannot be reached or the selection not taken.
  static std::unique_ptr<ClipboardOwner> take(const std::string& display);
  ~ClipboardOwner();

  // Waits (at most `limit` of real time) for the next request for the
  // selection; false when none came.
  bool next_request(std::chrono::milliseconds limit);
  // Answers the last request with `text` as its property.
  void answer_last(const std::string& text);
  int requests() const { return requests_; }

 private:
  ClipboardOwner() = default;
  struct Request;
  xcb_connection_t* c_ = nullptr;
  std::uint32_t window_ = 0;
  std::uint32_t utf8_ = 0;
  std::unique_ptr<Request> last_;
  int requests_ = 0;
};

}  // namespace pendra_test
