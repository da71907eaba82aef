#include "config.hpp"

#include <charconv>

#include <fmt/format.h>
#include <openssl/aead.h>
#include <openssl/rand.h>

#include <koru_common/crypto/blake3.hpp>
#include <koru_common/crypto/mlkem768.hpp>

namespace koru_proxy::vless::encryption {

using koru_common::fail;

namespace {

constexpr std::int64_t kMaxPaddingLength = 65553;
constexpr std::int64_t kMaxPaddingGapMs = 60000;

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::int64_t> parse_number(std::string_view part) {
  std::string_view digits = part;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::uint64_t draw64() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

std::int64_t draw_item(const PaddingItem& item) {
  const auto r = static_cast<std::int64_t>(draw64() % 100);
  if (item.p < r) return 0;
  if (item.a < item.b) {
    const auto span = static_cast<std::uint64_t>(item.b) - static_cast<std::uint64_t>(item.a);
    return item.a + static_cast<std::int64_t>(draw64() % span);
  }
  return item.a;
}

}  // namespace

std::string vless_encryption_error(std::string message) { return "failed to use encryption: " + message; }

koru_common::Result<std::shared_ptr<const ClientConfig>, std::string> ClientConfig::make(
    std::vector<std::vector<std::uint8_t>> keys, Mode mode, bool zero_rtt,
    const std::vector<std::string>& items) {
  if (keys.empty()) return fail(std::string("empty server public keys"));
  auto config = std::make_shared<ClientConfig>();
  std::size_t public_len = 0;
  for (const auto& key : keys) {
    if (key.size() == 32) {
      config->key_is_mlkem.push_back(false);
      public_len += 64;
    } else if (key.size() == koru_common::crypto::mlkem768::kEncapsulationKeySize &&
               koru_common::crypto::mlkem768::check_encapsulation_key(key)) {
      config->key_is_mlkem.push_back(true);
      public_len += 1120;
    } else {
      return fail(std::string("invalid ML-KEM-768 encapsulation key"));
    }
    config->key_hashes.push_back(koru_common::crypto::blake3::hash(key));
  }
  if (!items.empty()) {
    std::int64_t length_total = 0;
    std::int64_t gap_total = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto parts = split(items[i], '-');
      if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty())
        return fail(fmt::format("invalid padding length/gap parameter: {}", items[i]));
      std::int64_t values[3] = {};
      for (std::size_t k = 0; k < 3; ++k) {
        const auto v = parse_number(parts[k]);
        if (!v) return fail(fmt::format("invalid padding number: {}", parts[k]));
        values[k] = *v;
      }
      const PaddingItem item{values[0], values[1], values[2]};
      if (i == 0 && (item.p < 100 || item.a < 35 || item.b < 35))
        return fail(std::string("first padding length must not be smaller than 35"));
      const std::int64_t largest = std::max(item.a, item.b);
      if (i % 2 == 0) {
        config->padding_lengths.push_back(item);
        if (__builtin_add_overflow(length_total, largest, &length_total))
          return fail(std::string("total padding length overflow"));
      } else {
        config->padding_gaps.push_back(item);
        if (__builtin_add_overflow(gap_total, largest, &gap_total))
          return fail(std::string("total padding gap overflow"));
      }
    }
    if (length_total > kMaxPaddingLength)
      return fail(fmt::format("total padding length must not be larger than {}", kMaxPaddingLength));
    if (gap_total > kMaxPaddingGapMs)
      return fail(fmt::format("total padding gap must not be larger than {} ms", kMaxPaddingGapMs));
  }
  config->public_len = public_len - 32;
  config->key_bytes = std::move(keys);
  config->ticket_cache = std::make_shared<TicketCache>();
  config->mode = mode;
  config->zero_rtt = zero_rtt;
  config->prefer_aes = EVP_has_aes_hardware() != 0;
  return std::shared_ptr<const ClientConfig>(std::move(config));
}

PaddingPlan ClientConfig::sample_padding() const {
  static const std::vector<PaddingItem> kLengths = {{100, 111, 1111}, {50, 0, 3333}};
  static const std::vector<PaddingItem> kGaps = {{75, 0, 111}};
  const bool builtin = padding_lengths.empty();
  const auto& lengths = builtin ? kLengths : padding_lengths;
  const auto& gaps = builtin ? kGaps : padding_gaps;
  PaddingPlan plan;
  // Items are drawn in their configured order: length, gap, length, ...
  for (std::size_t i = 0; i < std::max(lengths.size(), gaps.size()); ++i) {
    if (i < lengths.size()) {
      plan.segment_lengths.push_back(draw_item(lengths[i]));
      plan.total += plan.segment_lengths.back();
    }
    if (i < gaps.size()) plan.gaps.emplace_back(draw_item(gaps[i]));
  }
  return plan;
}

}  // namespace koru_proxy::vless::encryption
