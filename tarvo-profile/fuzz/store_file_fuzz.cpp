// Hostile store files: the first byte chooses the form (even: the bytes are
// the file; odd: they are the document sealed in an envelope, so the text
// road reads them). Every input gives a store or a message, never a crash; a
// store that reads is written, read back equal, and written to the same text.
#include <cstdlib>
#include <string_view>

#include <tarvo_profile/envelope.hpp>
#include <tarvo_profile/store_file.hpp>

namespace {

class Fixed final : public tarvo_profile::KeyProvider {
 public:
  std::string describe() const override { return "Fixed(..)"; }
  koru_common::Result<tarvo_profile::Key, tarvo_profile::StoreError> key() const override {
    tarvo_profile::Key k{};
    k.fill(0x17);
    return k;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Fixed key;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string file(body);
  if (data[0] % 2 == 1) file = tarvo_profile::Envelope::seal(*key.key(), std::string(body))->to_json();
  auto read = tarvo_profile::read_store_text(file, &key);
  if (!read) {
    if (read.error().message().empty()) std::abort();
    return 0;
  }
  auto text = tarvo_profile::store_file_text(read->state, nullptr);
  if (!text) std::abort();  // what was read is UTF-8
  auto back = tarvo_profile::read_store_text(*text, nullptr);
  if (!back || !(back->state == read->state) || !back->plain) std::abort();
  auto again = tarvo_profile::store_file_text(back->state, nullptr);
  if (!again || *again != *text) std::abort();
  return 0;
}
