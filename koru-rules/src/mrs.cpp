#include "koru_rules/mrs.hpp"

#include <zstd.h>

#include <cstring>

#include "koru_common/log.hpp"
#include "koru_trie/text.hpp"
#include "mrs_stream.hpp"

namespace koru_rules {

namespace {

constexpr auto kDomain = static_cast<RuleSetBehavior>(0);
constexpr auto kIpCidr = static_cast<RuleSetBehavior>(1);
constexpr auto kClassical = static_cast<RuleSetBehavior>(2);
constexpr std::string_view kLogTarget = "koru_rules::rule_set";

}  // namespace

// --- MrsError ---------------------------------------------------------------

MrsError MrsError::wrong_format(std::string_view expected) {
  return {MrsErrorKind::WrongFormat,
          fmt::format("mrs: wrong format (not an mrs file \xE2\x80\x94 first 4 bytes are not {})", expected)};
}
MrsError MrsError::unsupported_version(unsigned v) {
  return {MrsErrorKind::UnsupportedVersion, fmt::format("mrs: unsupported version {} (expected 1)", v)};
}
MrsError MrsError::invalid_behavior(unsigned v) {
  return {MrsErrorKind::InvalidBehavior, fmt::format("mrs: invalid behavior {}", v)};
}
MrsError MrsError::invalid_reserved_length(std::int64_t v) {
  return {MrsErrorKind::InvalidReservedLength, fmt::format("mrs: invalid reserved length {}", v)};
}
MrsError MrsError::truncated(std::string_view field, std::uint64_t offset, std::uint64_t need,
                             std::uint64_t have) {
  return {MrsErrorKind::Truncated,
          fmt::format("mrs: truncated {} at offset {}: need {} bytes, have {}", field, offset, need, have)};
}
MrsError MrsError::zstd(std::string_view text) {
  return {MrsErrorKind::Zstd, fmt::format("mrs: zstd decompression failed: {}", text)};
}
MrsError MrsError::legacy_zstd(unsigned digit) {
  return {
      MrsErrorKind::LegacyZstd,
      fmt::format("mrs: unsupported legacy zstd frame (v0.{}, pre-1.0 format); regenerate the file with a "
                  "current zstd version",
                  digit)};
}
MrsError MrsError::invalid_utf8(std::string_view field, std::string_view description) {
  return {MrsErrorKind::InvalidUtf8, fmt::format("mrs: invalid UTF-8 in {}: {}", field, description)};
}
MrsError MrsError::invalid_domain_set_version(unsigned v) {
  return {MrsErrorKind::InvalidDomainSetVersion, fmt::format("mrs: invalid domain-set version {}", v)};
}
MrsError MrsError::invalid_ip_cidr_set_version(unsigned v) {
  return {MrsErrorKind::InvalidIpCidrSetVersion, fmt::format("mrs: invalid ip-cidr-set version {}", v)};
}
MrsError MrsError::invalid_length(std::string_view field, std::int64_t v) {
  return {MrsErrorKind::InvalidLength, fmt::format("mrs: invalid length for {}: {}", field, v)};
}

namespace mrs {

using detail::MrsResult;
using koru_common::fail;

std::string_view behavior_display(RuleSetBehavior b) noexcept {
  switch (static_cast<unsigned>(b)) {
    case 0:
      return "Domain";
    case 1:
      return "IPCIDR";
    case 2:
      return "Classical";
    default:
      return "Unknown";
  }
}

std::optional<unsigned> legacy_zstd_version(std::span<const std::uint8_t> d) noexcept {
  if (d.size() < 4) return std::nullopt;
  if (d[0] == 0xFD && d[1] == 0x2F && d[2] == 0xB5 && d[3] == 0x1E) return 1u;
  if (d[0] >= 0x22 && d[0] <= 0x27 && d[1] == 0xB5 && d[2] == 0x2F && d[3] == 0xFD)
    return unsigned(d[0] - 0x20);
  return std::nullopt;
}

namespace detail {

bool is_v4_mapped(std::span<const std::uint8_t, 16> a) noexcept {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  return a[10] == 0xFF && a[11] == 0xFF;
}

// --- ZstdReader -------------------------------------------------------------

ZstdReader::ZstdReader(std::span<const std::uint8_t> input) : ctx_(ZSTD_createDCtx()), input_(input) {}
ZstdReader::~ZstdReader() { ZSTD_freeDCtx(ctx_); }

MrsResult<std::size_t> ZstdReader::read(std::uint8_t* dst, std::size_t n) {
  if (ctx_ == nullptr) return fail(MrsError::zstd("cannot create a decoder"));
  std::size_t got = 0;
  while (got < n) {
    if (input_.empty()) return got;  // an empty stream ends at once
    ZSTD_outBuffer out{dst + got, n - got, 0};
    ZSTD_inBuffer in{input_.data(), input_.size(), pos_};
    const std::size_t ret = ZSTD_decompressStream(ctx_, &out, &in);
    if (ZSTD_isError(ret)) return fail(MrsError::zstd(ZSTD_getErrorName(ret)));
    const bool progress = out.pos > 0 || in.pos > pos_;
    pos_ = in.pos;
    got += out.pos;
    if (!progress) {
      // Without input the decoder only tells what the next frame needs, so
      // only the hint of the last call that moved anything counts.
      if (pos_ < input_.size()) return fail(MrsError::zstd("decoder made no progress"));
      if (last_hint_ != 0) return fail(MrsError::zstd("data ends inside a zstd frame"));
      return got;
    }
    last_hint_ = ret;
  }
  return got;
}

// --- PayloadReader ----------------------------------------------------------

MrsResult<std::optional<std::uint8_t>> PayloadReader::read_byte() {
  std::uint8_t b;
  auto r = z_.read(&b, 1);
  if (!r) return fail(r.error());
  if (*r == 0) return std::optional<std::uint8_t>{};
  offset_ += 1;
  return std::optional<std::uint8_t>{b};
}

MrsResult<std::optional<std::uint16_t>> PayloadReader::read_length() {
  std::uint8_t b[2];
  auto r = z_.read(b, 2);
  if (!r) return fail(r.error());
  if (*r == 0) return std::optional<std::uint16_t>{};
  if (*r == 1) return fail(MrsError::truncated("string length", offset_ + 1, 2, 1));
  offset_ += 2;
  return std::optional<std::uint16_t>{static_cast<std::uint16_t>((b[0] << 8) | b[1])};
}

MrsResult<void> PayloadReader::read_exact(std::string_view field, std::uint8_t* dst, std::size_t n) {
  if (offset_ + n > kMaxDecompressed)
    return fail(
        MrsError::invalid_length("decompressed_payload", static_cast<std::int64_t>(kMaxDecompressed)));
  auto r = z_.read(dst, n);
  if (!r) return fail(r.error());
  if (*r < n) return fail(MrsError::truncated(field, offset_, n, 0));
  offset_ += n;
  return {};
}

MrsResult<void> PayloadReader::skip(std::string_view field, std::size_t n) {
  std::uint8_t buf[256];
  while (n > 0) {
    const std::size_t piece = n < sizeof buf ? n : sizeof buf;
    auto r = read_exact(field, buf, piece);
    if (!r) return r;
    n -= piece;
  }
  return {};
}

MrsResult<std::vector<std::uint8_t>> decompress_all(std::span<const std::uint8_t> data) {
  if (auto legacy = legacy_zstd_version(data)) return fail(MrsError::legacy_zstd(*legacy));
  ZstdReader z(data);
  std::vector<std::uint8_t> out;
  std::size_t chunk = 8192;
  for (;;) {
    const std::size_t room = std::min<std::size_t>(chunk, kMaxDecompressed + 1 - out.size());
    const std::size_t old = out.size();
    out.resize(old + room);
    auto r = z.read(out.data() + old, room);
    if (!r) return fail(r.error());
    out.resize(old + *r);
    if (out.size() > kMaxDecompressed)
      return fail(
          MrsError::invalid_length("decompressed_payload", static_cast<std::int64_t>(kMaxDecompressed)));
    if (*r < room) break;
    if (chunk < (std::size_t{1} << 24)) chunk *= 2;
  }
  return out;
}

// --- Cursor -----------------------------------------------------------------

MrsResult<std::uint8_t> Cursor::u8(std::string_view field) {
  if (left() < 1) return fail(MrsError::truncated(field, pos_, 1, 0));
  return data_[pos_++];
}

MrsResult<std::int64_t> Cursor::i64(std::string_view field) {
  if (left() < 8) return fail(MrsError::truncated(field, pos_, 8, left()));
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += 8;
  return static_cast<std::int64_t>(v);
}

MrsResult<std::span<const std::uint8_t>> Cursor::bytes(std::string_view field, std::uint64_t n) {
  if (left() < n) return fail(MrsError::truncated(field, pos_, n, left()));
  auto s = data_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return s;
}

}  // namespace detail

namespace {

using detail::Cursor;
using detail::PayloadReader;

// Collects entries of one read: the set being built and the first error of
// strict mode.
struct EntrySink {
  RuleSetBehavior behavior;
  bool strict;
  ClassicalSink* classical;
  koru_trie::DomainTrie<> trie;
  std::uint64_t domain_count = 0;
  std::uint64_t classical_lines = 0;
  std::optional<MrsError> first_error;

  void domain(std::string_view entry) {
    if (first_error) return;
    const std::string_view trimmed = koru_trie::text::trim(entry);
    if (trimmed.empty()) return;
    if (trie.insert_lowercased(trimmed)) {
      ++domain_count;
      return;
    }
    std::string err = fmt::format("'{}' is not a valid domain pattern", trimmed);
    if (strict) {
      first_error = MrsError(MrsErrorKind::Entry, std::move(err));
    } else {
      koru_common::log::warn(kLogTarget,
                             fmt::format("rule-set (domain): skipping invalid entry '{}': {}", entry, err));
    }
  }

  void classical_line(std::string_view line) {
    if (first_error) return;
    ++classical_lines;
    if (strict) {
      if (auto err = classical->add(line)) first_error = MrsError(MrsErrorKind::Entry, std::move(*err));
    } else {
      classical->add_lenient(line);
    }
  }
};

MrsResult<void> read_string_entries(PayloadReader& in, EntrySink& sink) {
  std::vector<std::uint8_t> buf;
  for (;;) {
    auto len = in.read_length();
    if (!len) return fail(len.error());
    if (!*len) return {};
    buf.resize(**len);
    if (auto r = in.read_exact("string entry", buf.data(), buf.size()); !r) return r;
    const std::string_view text(reinterpret_cast<const char*>(buf.data()), buf.size());
    if (auto bad = koru_trie::text::check_utf8(text))
      return fail(MrsError::invalid_utf8("string entry", bad->description));
    if (sink.behavior == kDomain)
      sink.domain(text);
    else
      sink.classical_line(text);
  }
}

MrsResult<void> read_ip_entries(PayloadReader& in, IpRangeSetBuilder& builder) {
  for (;;) {
    auto tag = in.read_byte();
    if (!tag) return fail(tag.error());
    if (!*tag) return {};
    std::uint8_t addr[16];
    std::uint8_t prefix;
    if (**tag == 4) {
      if (auto r = in.read_exact("ipv4 address", addr, 4); !r) return r;
      if (auto r = in.read_exact("ipv4 prefix", &prefix, 1); !r) return r;
      if (prefix > 32) return fail(MrsError::invalid_length("ipv4 prefix", prefix));
      builder.push_cidr(std::span<const std::uint8_t>(addr, 4), prefix);
    } else if (**tag == 16) {
      if (auto r = in.read_exact("ipv6 address", addr, 16); !r) return r;
      if (auto r = in.read_exact("ipv6 prefix", &prefix, 1); !r) return r;
      if (prefix > 128) return fail(MrsError::invalid_length("ipv6 prefix", prefix));
      builder.push_cidr(std::span<const std::uint8_t>(addr, 16), prefix);
    } else {
      return fail(MrsError::invalid_behavior(**tag));
    }
  }
}

MrsError mismatch(RuleSetBehavior configured, RuleSetBehavior file) {
  return MrsError(MrsErrorKind::BehaviorMismatch,
                  fmt::format("mrs: behavior mismatch: config says {}, file says {}",
                              behavior_display(configured), behavior_display(file)));
}

MrsResult<MrsRuleSet> finish(EntrySink& sink) {
  if (sink.first_error) return fail(std::move(*sink.first_error));
  if (sink.behavior == kDomain) {
    sink.trie.seal();
    return MrsRuleSet{kDomain, DomainSetData{std::move(sink.trie), sink.domain_count}};
  }
  return MrsRuleSet{kClassical, ClassicalData{sink.classical_lines}};
}

MrsResult<MrsRuleSet> read_native(std::span<const std::uint8_t> data, std::optional<RuleSetBehavior> expected,
                                  ClassicalSink* classical, bool strict) {
  if (data.size() < 10) return fail(MrsError::truncated("header", 4, 6, data.size() - 4));
  if (data[4] != 1) return fail(MrsError::unsupported_version(data[4]));
  if (data[5] >= 3)
    return fail(
        MrsError(MrsErrorKind::UnsupportedTypeTag, fmt::format("mrs: unsupported type tag {}", data[5])));
  const auto behavior = static_cast<RuleSetBehavior>(data[5]);
  if (expected && *expected != behavior) return fail(mismatch(*expected, behavior));
  if (behavior == kClassical && classical == nullptr) return fail(MrsError::invalid_behavior(data[5]));
  const auto stream = data.subspan(10);
  if (auto legacy = legacy_zstd_version(stream)) return fail(MrsError::legacy_zstd(*legacy));

  PayloadReader in(stream);
  EntrySink sink{behavior, strict, classical, {}, 0, 0, std::nullopt};
  if (behavior == kIpCidr) {
    IpRangeSetBuilder builder;
    if (auto r = read_ip_entries(in, builder); !r) return fail(r.error());
    // keep the count before the builder is consumed
    const std::uint64_t blocks = builder.entries();
    return MrsRuleSet{kIpCidr, IpSetData{IpRangeSet::build(std::move(builder)), blocks}};
  }
  if (auto r = read_string_entries(in, sink); !r) return fail(r.error());
  return finish(sink);
}

// One stored key of a zstd-form domain set, turned into its pattern: a
// trailing '+' dropped, the code points reversed. Not UTF-8: none.
std::optional<std::string> key_to_pattern(std::string_view key) {
  if (!key.empty() && key.back() == '+') key.remove_suffix(1);
  if (!koru_trie::text::is_utf8(key)) return std::nullopt;
  std::string out(key.size(), '\0');
  std::size_t w = key.size();
  std::size_t i = 0;
  while (i < key.size()) {
    char32_t cp;
    std::size_t len = koru_trie::text::decode_utf8(key, i, cp);
    w -= len;
    std::memcpy(out.data() + w, key.data() + i, len);
    i += len;
  }
  return out;
}

struct Bitmap {
  std::vector<std::uint64_t> words;
  std::uint64_t bits() const noexcept { return std::uint64_t(words.size()) * 64; }
  bool test(std::uint64_t k) const noexcept { return k < bits() && ((words[k / 64] >> (k % 64)) & 1u); }
};

MrsResult<Bitmap> read_bitmap(Cursor& c, std::string_view field) {
  auto count = c.i64(field);
  if (!count) return fail(count.error());
  constexpr std::int64_t kMaxWords = (std::int64_t{1} << 61) - 1;
  if (*count < 1 || *count > kMaxWords) return fail(MrsError::invalid_length(field, *count));
  const auto words = static_cast<std::uint64_t>(*count);
  auto raw = c.bytes(field, words * 8);  // words <= 2^61 - 1: no overflow
  if (!raw) return fail(raw.error());
  Bitmap b;
  b.words.resize(static_cast<std::size_t>(words));
  for (std::size_t i = 0; i < b.words.size(); ++i) {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | (*raw)[i * 8 + k];
    b.words[i] = v;
  }
  return b;
}

MrsResult<void> read_domain_set(std::span<const std::uint8_t> area, EntrySink& sink) {
  Cursor c(area);
  if (area.empty()) return fail(MrsError::truncated("domain_set_version", 0, 1, 0));
  auto version = c.u8("domain_set_version");
  if (*version != 1) return fail(MrsError::invalid_domain_set_version(*version));
  auto leaves = read_bitmap(c, "domain_set_leaves");
  if (!leaves) return fail(leaves.error());
  auto louds = read_bitmap(c, "domain_set_label_bitmap");
  if (!louds) return fail(louds.error());
  auto nlabels = c.i64("domain_set_labels_len");
  if (!nlabels) return fail(nlabels.error());
  if (*nlabels < 1) return fail(MrsError::invalid_length("domain_set_labels_len", *nlabels));
  auto labels = c.bytes("domain_set_labels", static_cast<std::uint64_t>(*nlabels));
  if (!labels) return fail(labels.error());

  // rank index: ones before each word, then the total
  const std::vector<std::uint64_t>& w = louds->words;
  std::vector<std::uint64_t> rank(w.size() + 1);
  for (std::size_t i = 0; i < w.size(); ++i) rank[i + 1] = rank[i] + std::uint64_t(std::popcount(w[i]));
  const std::uint64_t ones = rank.back();
  if (ones > static_cast<std::uint64_t>(*nlabels) + 1)
    return fail(MrsError::invalid_length("domain_set_terminators", static_cast<std::int64_t>(ones)));
  const std::uint64_t total_bits = louds->bits();

  auto ones_through = [&](std::uint64_t p) {  // 1-bits in positions 0..p
    const std::uint64_t word = p / 64, bit = p % 64;
    const std::uint64_t mask = bit == 63 ? ~0ull : ((std::uint64_t{1} << (bit + 1)) - 1);
    return rank[word] + std::uint64_t(std::popcount(w[word] & mask));
  };
  // position of the 1-bit with zero-based index k, or none
  auto select1 = [&](std::uint64_t k) -> std::optional<std::uint64_t> {
    if (k >= ones) return std::nullopt;
    // last word i with rank[i] <= k
    auto it = std::upper_bound(rank.begin(), rank.end() - 1, k);
    const auto i = static_cast<std::size_t>(it - rank.begin()) - 1;
    std::uint64_t word = w[i];
    for (std::uint64_t skip = k - rank[i]; skip > 0; --skip) word &= word - 1;
    return std::uint64_t(i) * 64 + static_cast<std::uint64_t>(std::countr_zero(word));
  };

  std::uint64_t emitted = 0, emitted_bytes = 0, skipped = 0;
  auto emit = [&](const std::string& key) -> MrsResult<void> {
    if (emitted >= kMaxDomainKeys || emitted_bytes + key.size() > kMaxDomainKeyBytes)
      return fail(MrsError::invalid_length("domain_set_output", static_cast<std::int64_t>(emitted)));
    ++emitted;
    emitted_bytes += key.size();
    if (auto pattern = key_to_pattern(key))
      sink.domain(*pattern);
    else
      ++skipped;
    return {};
  };

  struct Frame {
    std::uint64_t node, pos;
  };
  std::vector<Frame> stack;
  stack.push_back({0, 0});
  std::string key;
  if (leaves->test(0)) {
    if (auto r = emit(key); !r) return r;
  }
  const std::span<const std::uint8_t> label_bytes = *labels;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const std::uint64_t n = top.node, p = top.pos;
    auto pop = [&] {
      const bool root = stack.size() == 1;
      stack.pop_back();
      if (!root && !key.empty()) key.pop_back();
    };
    if (p >= total_bits || louds->test(p) || p < n) {
      pop();
      continue;
    }
    const std::uint64_t label_index = p - n;
    const std::uint64_t child = (p + 1) - ones_through(p);
    const auto run_bit = select1(child - 1);
    if (label_index >= label_bytes.size() || !run_bit) {
      pop();
      continue;
    }
    top.pos = p + 1;
    key.push_back(static_cast<char>(label_bytes[static_cast<std::size_t>(label_index)]));
    if (leaves->test(child)) {
      if (auto r = emit(key); !r) return r;
    }
    if (stack.size() >= kMaxDomainDepth)
      return fail(MrsError::invalid_length("domain_set_depth", static_cast<std::int64_t>(stack.size())));
    stack.push_back({child, *run_bit + 1});
  }
  if (skipped > 0)
    koru_common::log::warn(kLogTarget, fmt::format("mrs: {} stored keys skipped (not valid UTF-8)", skipped));
  return {};
}

MrsResult<void> read_ipcidr_set(std::span<const std::uint8_t> area, IpRangeSetBuilder& builder) {
  Cursor c(area);
  if (area.empty()) return fail(MrsError::truncated("ipcidr_set_version", 0, 1, 0));
  auto version = c.u8("ipcidr_set_version");
  if (*version != 1) return fail(MrsError::invalid_ip_cidr_set_version(*version));
  auto count = c.i64("ipcidr_set_ranges_len");
  if (!count) return fail(count.error());
  if (*count < 1) return fail(MrsError::invalid_length("ipcidr_set_ranges_len", *count));
  std::uint64_t blocks = 0;
  for (std::int64_t i = 0; i < *count; ++i) {
    auto from = c.bytes("ipcidr_from", 16);
    if (!from) return fail(from.error());
    auto to = c.bytes("ipcidr_to", 16);
    if (!to) return fail(to.error());
    add_range_blocks(from->first<16>(), to->first<16>(),
                     [&](std::span<const std::uint8_t> addr, unsigned prefix) {
                       builder.push_cidr(addr, prefix);
                       ++blocks;
                     });
    if (blocks > kMaxCidrBlocks)
      return fail(MrsError::invalid_length("ipcidr_set_output", static_cast<std::int64_t>(blocks)));
  }
  return {};
}

MrsResult<MrsRuleSet> read_zstd_form(std::span<const std::uint8_t> data,
                                     std::optional<RuleSetBehavior> expected, bool strict) {
  auto payload = detail::decompress_all(data);
  if (!payload) return fail(payload.error());
  Cursor c(*payload);
  if (payload->size() < 4) return fail(MrsError::truncated("zstd_magic", 0, 4, payload->size()));
  const std::uint8_t* p = payload->data();
  if (p[0] != 0x4D || p[1] != 0x52 || p[2] != 0x53 || p[3] != 0x01)
    return fail(MrsError::wrong_format("'MRS\\x01'"));
  (void)c.bytes("zstd_magic", 4);
  auto behavior_byte = c.u8("behavior");
  if (!behavior_byte) return fail(behavior_byte.error());
  if (*behavior_byte > 1) return fail(MrsError::invalid_behavior(*behavior_byte));
  auto count = c.i64("count");
  if (!count) return fail(count.error());
  if (*count < 0) return fail(MrsError::invalid_length("count", *count));
  auto extra_len = c.i64("extra_len");
  if (!extra_len) return fail(extra_len.error());
  if (*extra_len < 0) return fail(MrsError::invalid_reserved_length(*extra_len));
  if (auto extra = c.bytes("extra", static_cast<std::uint64_t>(*extra_len)); !extra)
    return fail(extra.error());
  const auto behavior = static_cast<RuleSetBehavior>(*behavior_byte);
  if (expected && *expected != behavior) return fail(mismatch(*expected, behavior));

  EntrySink sink{behavior, strict, nullptr, {}, 0, 0, std::nullopt};
  if (behavior == kDomain) {
    if (auto r = read_domain_set(c.rest(), sink); !r) return fail(r.error());
    return finish(sink);
  }
  IpRangeSetBuilder builder;
  if (auto r = read_ipcidr_set(c.rest(), builder); !r) return fail(r.error());
  const std::uint64_t blocks = builder.entries();
  return MrsRuleSet{kIpCidr, IpSetData{IpRangeSet::build(std::move(builder)), blocks}};
}

}  // namespace

koru_common::Result<MrsRuleSet, MrsError> read_rule_set(std::span<const std::uint8_t> data,
                                                        std::optional<RuleSetBehavior> expected,
                                                        ClassicalSink* classical, bool strict) {
  if (data.size() < 4) return fail(MrsError::wrong_format("'MRS!'"));
  if (auto legacy = legacy_zstd_version(data)) return fail(MrsError::legacy_zstd(*legacy));
  if (data[0] == 0x4D && data[1] == 0x52 && data[2] == 0x53 && data[3] == 0x21)
    return read_native(data, expected, classical, strict);
  if (data[0] == 0x28 && data[1] == 0xB5 && data[2] == 0x2F && data[3] == 0xFD)
    return read_zstd_form(data, expected, strict);
  return fail(MrsError::wrong_format("'MRS!'"));
}

}  // namespace mrs
}  // namespace koru_rules
