#include "koru_proxy/snell/v6.hpp"

#include <algorithm>
#include <bit>
#include <numeric>

#include <openssl/blake2.h>

namespace koru_proxy::snell::v6_shape {

namespace {

// Our own constants; both ends of a connection must use these.
constexpr std::string_view kDigestPrefix = "koru snell v6 shape 0001";  // 24 bytes
static_assert(kDigestPrefix.size() == 24);
constexpr std::uint64_t kMultiplier = 0xD6E8FEB86659FD93ull;
constexpr std::uint64_t kIndexAddend = 0x2545F4914F6CDD1Dull;
constexpr std::uint64_t kRootAddend = 0x9E3779B97F4A7C15ull;

enum Domain : std::uint64_t {
  kMisc = 0xA0761D6478BD642Full,
  kMixing = 0xE7037ED1A0B428DBull,
  kSizes = 0x8EBC6AF09C88C6E3ull,
  kFiller = 0x589965CC75374CC3ull,
  kSeeds = 0x1D8E4E27C47D124Full,
  kSalt = 0x72BE5D74F27B896Full,
  kDraw = 0x3C6EF372FE94F82Bull,
};

std::uint64_t finalize(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

}  // namespace

// A keyed draw: seed, domain and index through the finalizer, folded to 32 bits.
std::uint32_t keyed(std::uint64_t seed, std::uint64_t domain, std::uint64_t index) noexcept {
  const std::uint64_t x = finalize(seed ^ domain ^ (index * kMultiplier + kIndexAddend));
  return static_cast<std::uint32_t>(x ^ (x >> 32));
}

namespace {

// Draws of one sub-seed, each field at its own index.
struct Draws {
  std::uint64_t seed;
  std::uint32_t at(std::uint64_t index) const noexcept { return keyed(seed, kDraw, index); }
  std::uint32_t range(std::uint64_t index, std::uint32_t lo, std::uint32_t hi) const noexcept {
    return lo + at(index) % (hi - lo + 1);
  }
};

std::uint64_t pair_index(std::uint64_t a, std::uint64_t b) noexcept { return (a << 32) ^ b ^ (a >> 32); }

}  // namespace

std::shared_ptr<const Profile> derive_profile(SnellV6Mode mode, std::string_view psk) {
  if (mode != SnellV6Mode::Default) return nullptr;
  BLAKE2B_CTX ctx;
  BLAKE2B256_Init(&ctx);
  BLAKE2B256_Update(&ctx, kDigestPrefix.data(), kDigestPrefix.size());
  BLAKE2B256_Update(&ctx, psk.data(), psk.size());
  std::array<std::uint8_t, BLAKE2B256_DIGEST_LENGTH> digest{};
  BLAKE2B256_Final(digest.data(), &ctx);
  std::array<std::uint64_t, 4> h{};
  for (int w = 0; w < 4; ++w) {
    for (int b = 7; b >= 0; --b) h[w] = (h[w] << 8) | digest[static_cast<std::size_t>(w * 8 + b)];
  }
  const std::uint64_t root = std::rotl(h[2], 17) ^ (h[1] + kRootAddend) ^ h[0] ^ std::rotl(h[3], 53);
  const Draws misc{finalize(root ^ kMisc)};
  const Draws mixing{finalize(root ^ kMixing)};
  const Draws sizes{finalize(root ^ kSizes)};
  const Draws filler{finalize(root ^ kFiller)};
  const Draws salt{finalize(root ^ kSalt)};

  auto p = std::make_shared<Profile>();
  p->jitter = misc.at(1) % 3 == 0;
  p->jitter_amount = misc.range(2, 8, 96);
  p->mix_kind = mixing.at(3) % 3;
  p->mix_width = p->mix_kind == 1 ? mixing.range(4, 8, 64) : mixing.range(4, 2, 13);
  p->mix_offset = mixing.range(5, 0, 15);
  p->max_record = 8192 + (sizes.at(21) & 0x1FFF);
  p->size_mode = sizes.at(6) % 3;
  for (std::uint32_t i = 0; i < 8; ++i) {
    if (p->size_mode == 1) p->size_table[i] = sizes.range(70 + i, 4096, p->max_record);
  }
  if (p->size_mode == 2) p->size_table[0] = sizes.range(70, 16, 182);
  p->filler_style = filler.at(8) % 4;
  switch (p->filler_style) {
    case 0:
      p->filler_a = filler.range(90, 24, 41);
      p->filler_b = filler.range(91, 58, 76);
      break;
    case 1:
      p->filler_a = filler.range(90, 24, 128);
      p->filler_b = filler.range(91, 16, 96);
      p->filler_c = filler.range(92, 16, 96);
      break;
    case 2: p->filler_a = filler.range(90, 0, 9); break;
    default:
      p->filler_a = filler.range(90, 1, 8);
      p->filler_b = filler.range(91, 7, 23);
      break;
  }
  const std::uint64_t seed_root = finalize(root ^ kSeeds);
  for (std::size_t i = 0; i < p->seeds.size(); ++i) p->seeds[i] = finalize(seed_root + kRootAddend * (i + 1));
  p->prefix_min = misc.range(11, 8, 80);
  p->prefix_max = std::min<std::uint32_t>(p->prefix_min + 16 + misc.range(12, 0, 144), 128);
  p->padding_min = misc.range(13, 24, 160);
  p->padding_max = std::min<std::uint32_t>(p->padding_min + misc.range(14, 160, 960), 730);
  p->length_threshold = misc.range(15, 96, 768);
  for (std::uint32_t i = 0; i < 8; ++i) {
    p->early_sizes[i] = sizes.range(160 + i, 360, 1460);
    p->late_sizes[i] = sizes.range(170 + i, 320, 1460);
  }
  p->size_percent = sizes.range(18, 8, 48);
  p->initial_record = sizes.range(19, 512, 1460);
  p->first_record_cap = std::min(p->initial_record, sizes.range(20, 256, 768));
  p->growth_step = sizes.range(22, 1024, 2920);
  p->idle_reset_seconds = misc.range(23, 12, 90);
  p->preamble_length = salt.range(24, 32, 144);
  std::vector<std::uint8_t> perm(p->preamble_length);
  std::iota(perm.begin(), perm.end(), std::uint8_t{0});
  const std::uint32_t passes = 1 + (salt.at(25) & 3);
  for (std::uint32_t pass = 0; pass < passes; ++pass) {
    for (std::uint32_t j = 0; j + 1 < perm.size(); ++j) {
      const std::uint32_t span = static_cast<std::uint32_t>(perm.size()) - j;
      std::swap(perm[j], perm[j + salt.at(pair_index(pass + 1, j)) % span]);
    }
  }
  const std::uint32_t step = salt.range(26, 17, 251);
  for (std::uint32_t k = 0; k < 16; ++k) {
    p->salt_positions[k] = perm[k];
    p->salt_masks[k] = static_cast<std::uint8_t>(salt.at(pair_index(27, k)) ^ (k * step));
  }
  p->count_threshold = misc.range(26, 2, 8);
  p->padding_period = misc.range(27, 2, 11);
  p->early_count = sizes.range(28, 4, 8);
  p->mix_rounds = mixing.range(29, 1, 3);
  return p;
}

std::uint32_t prefix_length(const Profile& profile, std::uint32_t counter) {
  return profile.prefix_min + keyed(profile.seeds[1], kMisc, counter) % (profile.prefix_max - profile.prefix_min + 1);
}

namespace {

// The rows of filler style 0: bytes of a few common classes of text.
constexpr std::array<std::array<std::uint8_t, 16>, 5> kFillerRows{{
    {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'},
    {'e', 't', 'a', 'o', 'i', 'n', 's', 'h', 'r', 'd', 'l', 'u', ' ', ' ', 'c', 'm'},
    {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'},
    {'<', '>', '/', '=', '"', ' ', 'a', 'd', 'i', 'v', 'p', 's', 'n', 't', '\n', '-'},
    {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0xFF, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03},
}};

}  // namespace

void fill(const Profile& profile, std::uint32_t counter, std::span<std::uint8_t> out) {
  const std::uint64_t seed_b = profile.seeds[1];
  std::uint64_t state = seed_b ^ finalize(pair_index(out.size(), counter) + kFiller);
  for (std::size_t i = 0; i < out.size(); i += 8) {
    state += 0x9E3779B97F4A7C15ull;
    const std::uint64_t word = finalize(state);
    for (std::size_t k = 0; k < 8 && i + k < out.size(); ++k) out[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  const std::uint32_t a = profile.filler_a, b = profile.filler_b, c = profile.filler_c;
  switch (profile.filler_style) {
    case 0: {
      const std::uint32_t d = keyed(seed_b, kFiller, counter) % (b - a + 1);
      const std::uint32_t r = ((a + d) * 8 + 50) / 100;  // 2 to 6
      const auto& row = kFillerRows[std::clamp<std::uint32_t>(r, 2, 6) - 2];
      for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint8_t x = out[i];
        const auto xi = static_cast<std::uint8_t>(x + i);
        const std::uint8_t v = row[(x ^ xi) & 0x0F];
        out[i] = std::rotl(v, ((xi & 0x1F) ^ (x >> 4)) & 7);
      }
      break;
    }
    case 1:
      for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint8_t x = out[i];
        const auto i8 = static_cast<std::uint8_t>(i);
        const std::uint32_t h = x % (a + b + c);
        if (h < a) out[i] = static_cast<std::uint8_t>(32 + static_cast<std::uint8_t>(x + i8) % 95);
        else if (h < a + b) out[i] = static_cast<std::uint8_t>(128 + static_cast<std::uint8_t>(x ^ i8) % 64);
        else out[i] = static_cast<std::uint8_t>(192 + static_cast<std::uint8_t>(7 * i8 + x) % 64);
      }
      break;
    case 2:
      for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint8_t x = out[i];
        out[i] = static_cast<std::uint8_t>(((a + (i & 1) + (x & 0x0F)) % 10) | (((i & 3) * 16 + x + 48) & 0xF0));
      }
      break;
    default: {
      std::array<std::uint8_t, 32> pattern{};
      for (std::size_t k = 0; k < pattern.size(); ++k) {
        pattern[k] = static_cast<std::uint8_t>(keyed(profile.seeds[2], pair_index(counter, k), k));
      }
      const std::size_t period = b;
      std::uint8_t w = 0;
      for (std::size_t i = 0; i < out.size(); ++i) {
        const std::size_t pos = i % period;
        if (pos + 3 < period) {
          out[i] = static_cast<std::uint8_t>(w ^ pattern[i % std::min<std::size_t>(4 * a, pattern.size())]);
          w = static_cast<std::uint8_t>(w + a + 3);
        } else if (pos + 1 < period) {
          out[i] = static_cast<std::uint8_t>(out[i] % 10 + 48);
        }
      }
      break;
    }
  }
}

void mix(const Profile& profile, std::uint32_t counter, std::span<std::uint8_t> padding,
         std::span<std::uint8_t> sealed, bool undo) {
  const std::size_t len = std::min(padding.size(), sealed.size());
  auto round_of = [&](std::uint32_t round) {
    if (profile.mix_kind == 1) {
      const std::size_t w = profile.mix_width;
      for (std::size_t j = (round % 2) * w; j + w <= len; j += 2 * w) {
        std::swap_ranges(padding.begin() + static_cast<std::ptrdiff_t>(j),
                         padding.begin() + static_cast<std::ptrdiff_t>(j + w),
                         sealed.begin() + static_cast<std::ptrdiff_t>(j));
      }
      return;
    }
    const std::size_t s = profile.mix_width + round % 3;
    std::size_t start = profile.mix_offset;
    if (profile.mix_kind == 2) start += keyed(profile.seeds[4], kMixing, pair_index(counter, round));
    for (std::size_t j = start % s; j < len; j += s) std::swap(padding[j], sealed[j]);
  };
  // Each round is its own inverse; undoing runs them backwards.
  for (std::uint32_t i = 0; i < profile.mix_rounds; ++i) round_of(undo ? profile.mix_rounds - 1 - i : i);
}

std::uint32_t next_record_size(const Profile& p, RecordClock& clock, std::int64_t now_seconds,
                               std::uint32_t counter) {
  if (clock.last_seconds == 0 || now_seconds - clock.last_seconds > static_cast<std::int64_t>(p.idle_reset_seconds)) {
    clock.current = p.initial_record;
  }
  std::int64_t candidate = clock.current;
  if (p.size_mode == 1) {
    candidate = p.size_table[keyed(p.seeds[5], kSizes, pair_index(clock.current, counter)) % 8];
  } else if (p.size_mode == 2) {
    const std::int64_t h = p.size_table[0];
    candidate = clock.current + keyed(p.seeds[5], kSizes, pair_index(clock.current, counter)) % (2 * h + 1) - h;
    candidate = std::max<std::int64_t>(candidate, 0);
  }
  clock.current = std::min(p.max_record, clock.current + p.growth_step);
  clock.last_seconds = now_seconds;
  auto size = static_cast<std::uint32_t>(std::clamp<std::int64_t>(candidate, 64, p.max_record));
  if (counter == 0) size = std::min(size, p.first_record_cap);
  return size;
}

std::uint32_t padding_length(const Profile& p, std::uint32_t c, std::uint32_t n, std::uint32_t m,
                             std::uint32_t prefix) {
  std::uint32_t q0 = 0;
  const bool long_record = static_cast<std::uint32_t>(n - 1) >= p.length_threshold;
  if (!(c >= p.count_threshold && long_record && c % p.padding_period != 0)) {
    q0 = p.padding_min + keyed(p.seeds[1], kFiller, pair_index(c, n)) % (p.padding_max - p.padding_min + 1);
  }
  const std::uint32_t sealed = n > 0 ? n + 16 : 0;
  const std::uint32_t t = q0 + m + prefix + 23 + sealed;
  std::uint32_t u = std::min<std::uint32_t>(t, 65535);
  if (t < 1460) {
    const std::uint64_t g = p.seeds[6];
    u = c < p.early_count ? p.early_sizes[c] : p.late_sizes[keyed(g, pair_index(c, t), 1) % 8];
    if (p.jitter) {
      const std::int64_t j = p.jitter_amount;
      const std::int64_t moved = static_cast<std::int64_t>(u) + keyed(g, pair_index(c, 0xFFFF), 2) % (2 * j + 1) - j;
      u = static_cast<std::uint32_t>(std::max<std::int64_t>(moved, 1));
    }
    const std::uint32_t b = std::min<std::uint32_t>(t * p.size_percent / 100, 730);
    if (keyed(g, pair_index(c, b), 3) & 1) {
      if (u > b / 2) u -= b / 2;
    } else {
      u = std::min<std::uint32_t>(u + b, 65535);
    }
    while (u < t) {
      const std::uint32_t v = p.late_sizes[keyed(g, pair_index(c, u), 4) % 8];
      if (v > u) {
        u = v;
      } else if (u + p.padding_max > 65535) {
        u = 65535;
        break;
      } else {
        u += p.padding_max;
      }
    }
  }
  std::uint32_t q = q0 + std::min<std::uint32_t>(u > t ? u - t : 0, 730);
  if (m > 0) {
    const std::uint32_t w = 16 + 23 + sealed;
    const std::uint32_t v = std::max<std::uint32_t>((w + 2) / 3, 192);
    if (m - 16 + prefix + q < v) q = std::min<std::uint32_t>(p.padding_max + 730, v - (m - 16 + prefix));
  }
  return std::min<std::uint32_t>(q, 65535);
}

}  // namespace koru_proxy::snell::v6_shape
