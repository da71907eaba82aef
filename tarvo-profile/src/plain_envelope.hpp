#pragma once
// The quick road for the envelope in the shape it is written: one object
// whose members are all strings without escapes (bytes 0x20 to 0x7e but the
// quote and the backslash) or unsigned integers. Such a text is read without
// building a JSON document of the whole file, whose ciphertext makes up
// nearly all of it; any other text goes the general road.

#include <optional>
#include <string_view>

#include "tarvo_profile/envelope.hpp"

namespace tarvo_profile::plain_envelope {

// A string whose JSON text is its bytes between quotes.
bool is_plain(std::string_view s) noexcept;

// The envelope when `text` is such an object holding "enc" (at most
// 4294967295), "alg", "nonce" and "ct" of their types; the last of two equal
// keys counts, other keys are skipped, as on the parsed road. Otherwise none.
std::optional<Envelope> scan(std::string_view text);

}  // namespace tarvo_profile::plain_envelope
