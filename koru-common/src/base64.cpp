#include "koru_common/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace koru_common::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kStandardReverse = reverse_table(kStandard);
constexpr auto kUrlSafeReverse = reverse_table(kUrlSafe);

std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  const std::size_t full = bytes.size() / 3;
  const std::size_t rest = bytes.size() - full * 3;
  std::string out(full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '=');
  char* o = out.data();
  const std::uint8_t* in = bytes.data();
  for (std::size_t n = 0; n < full; ++n, in += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest > 0) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
  }
  return out;
}

// Decodes the symbols of `text` (no padding in it). `strict_tail`: the unused
// bits of the last symbol must be zero.
Result<std::vector<std::uint8_t>, std::string> decode_symbols(std::string_view text,
                                                              const std::array<std::int8_t, 256>& table,
                                                              bool strict_tail) {
  if (text.size() % 4 == 1) return fail(fmt::format("invalid length {}", text.size()));
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 2);
  std::uint8_t* o = out.data();
  const auto invalid = [&](std::size_t i) {
    return fmt::format("invalid byte 0x{:02x} at offset {}", static_cast<unsigned char>(text[i]), i);
  };
  // Whole groups of four symbols, three bytes each.
  const std::size_t full = text.size() / 4 * 4;
  for (std::size_t i = 0; i < full; i += 4, o += 3) {
    const std::int8_t a = table[static_cast<unsigned char>(text[i])];
    const std::int8_t b = table[static_cast<unsigned char>(text[i + 1])];
    const std::int8_t c = table[static_cast<unsigned char>(text[i + 2])];
    const std::int8_t d = table[static_cast<unsigned char>(text[i + 3])];
    if ((a | b | c | d) < 0) {
      for (std::size_t k = i;; ++k)
        if (table[static_cast<unsigned char>(text[k])] < 0) return fail(invalid(k));
    }
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) |
                            std::uint32_t(d);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  // Two or three symbols left: one or two bytes.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = full; i < text.size(); ++i) {
    const std::int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail(invalid(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<std::uint8_t>((acc >> bits) & 0xff);
    }
  }
  if (strict_tail && bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return fail(fmt::format("invalid last symbol at offset {}", text.size() - 1));
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace

std::string encode_standard(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }
std::string encode_url_nopad(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }

Result<std::vector<std::uint8_t>, std::string> decode_standard(std::string_view text) {
  if (text.size() % 4 != 0) return fail(fmt::format("invalid length {}", text.size()));
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  // A "=" anywhere else, or a third one, is not a symbol of the alphabet.
  if (const auto eq = body.find('='); eq != std::string_view::npos) {
    return fail(pad > 0 || eq + 1 < body.size() ? std::string("invalid padding")
                                                : fmt::format("invalid byte 0x3d at offset {}", eq));
  }
  if (pad > 0 && body.size() % 4 == 1) return fail(std::string("invalid padding"));
  return decode_symbols(body, kStandardReverse, true);
}

Result<std::vector<std::uint8_t>, std::string> decode_url_nopad(std::string_view text) {
  return decode_symbols(text, kUrlSafeReverse, false);
}

}  // namespace koru_common::base64
