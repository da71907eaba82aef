/*
 * Checks the rule-set reader on byte buffers built in memory, in two layouts: the native one, a
 * ten-byte header starting with MRS! and then an optional zstd stream, and the zstd form, a single
 * frame whose payload starts with MRS and the byte 1. The tests encode a payload, damage or
 * compress it where needed, and send it through read or error_of to mrs::read_rule_set. Success
 * gives a behavior and a variant with domain or IP data, while classical lines leave through the
 * sink. Strict mode decides whether a bad entry fails the read or is skipped. A last test covers
 * parsing the format name.
 */
#include <random>

#include <gtest/gtest.h>

#include "koru_common/log.hpp"
#include "koru_rules/mrs.hpp"
#include "koru_rules/rule_set_format.hpp"
#include "support/mrs_encoder.hpp"

using namespace mrs_test;
using koru_common::log::Capture;
using koru_common::log::Level;
using koru_rules::ClassicalSink;
using koru_rules::RuleSetBehavior;
namespace mrs = koru_rules::mrs;

namespace {

// The casts bind these names to the numbers stored in the files: a header with type tag 1 read
// against kDomain reports "config says Domain, file says IPCIDR". Renumbering the enum would
// therefore break these tests.
constexpr auto kDomain = static_cast<RuleSetBehavior>(0);
constexpr auto kIpCidr = static_cast<RuleSetBehavior>(1);
constexpr auto kClassical = static_cast<RuleSetBehavior>(2);

// Collects the classical lines the reader hands out and refuses MATCH, so both outcomes of a line
// can be tested without the real rule parser. Lines are kept in arrival order and are not cleared
// between reads that share a sink.
struct RecordingSink : ClassicalSink {
  std::vector<std::string> added;
  // A returned string means the line was refused. The strict classical case expects this exact
  // text, without a "mrs: " prefix, as the message of the failed read.
  std::optional<std::string> add(std::string_view line) override {
    if (line == "MATCH") return std::string("'MATCH': MATCH is not allowed in a classical rule-set");
    added.emplace_back(line);
    return std::nullopt;
  }
  // Has no way to report a refusal, so a MATCH line just leaves no trace in added.
  void add_lenient(std::string_view line) override {
    if (line != "MATCH") added.emplace_back(line);
  }
};

// Puts the sink last, unlike read_rule_set, so that most calls can leave it out. With the default
// null sink a classical file that has lines fails with "invalid behavior 2".
auto read(const Bytes& file, std::optional<RuleSetBehavior> expected = std::nullopt, bool strict = false,
          ClassicalSink* sink = nullptr) {
  return mrs::read_rule_set(file, expected, sink, strict);
}

// Supplies its own sink, so a classical file can't fail here merely for lack of one. A successful
// read becomes "(no error)", which lets a table case that should have failed show up as an
// ordinary text mismatch instead of asking a good result for its error.
std::string error_of(const Bytes& file, std::optional<RuleSetBehavior> expected = std::nullopt,
                     bool strict = false) {
  RecordingSink sink;
  auto r = read(file, expected, strict, &sink);
  return r ? std::string("(no error)") : r.error().message();
}

Bytes raw(std::initializer_list<std::uint8_t> b) { return Bytes(b); }

// Takes the first buffer by value and appends to that copy, so fixtures such as v6_loopback can be
// reused in several cases.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gives a file with no outer header at all: the zstd frame starts at byte 0, and the inner magic,
// behavior, count and extra fields are inside the compressed data.
Bytes zstd_file(const Bytes& payload) { return zstd_compress(payload); }

Bytes ip_range_v4(std::uint8_t a1, std::uint8_t a2, std::uint8_t a3, std::uint8_t a4) {
  return v4_mapped(a1, a2, a3, a4);
}

}  // namespace

// Offsets in the expected texts have two bases. Header errors count from the start of the file:
// nine bytes minus the four of the magic leave 5 of the 6 needed at offset 4. Entry errors count
// inside the decompressed payload: after the two length bytes 0 and 5 the entry starts at offset 2
// with nothing left. A file shorter than the magic counts as a wrong format, not as a truncated
// one.
TEST(MrsReader, HeaderAndFramingErrorsHaveExactTexts) {
  // Sixteen zero bytes serve as the address part of an IPv6 entry. With the tag byte in front, the
  // prefix belongs at offset 1 + 16 = 17, which is where the cut case reports it missing.
  const Bytes v6_loopback(16, 0);
  struct Case {
    const char* name;
    Bytes file;
    // An empty value accepts whatever behavior the file declares; a set one makes a different
    // behavior an error.
    std::optional<RuleSetBehavior> expected;
    bool strict;
    std::string text;
  } cases[] = {
      {"short file",
       raw({'M', 'R', 'S'}),
       {},
       false,
       "mrs: wrong format (not an mrs file \xE2\x80\x94 first 4 bytes are not 'MRS!')"},
      {"other magic",
       raw({'P', 'K', 3, 4, 0}),
       {},
       false,
       "mrs: wrong format (not an mrs file \xE2\x80\x94 first 4 bytes are not 'MRS!')"},
      {"short header",
       raw({'M', 'R', 'S', '!', 1, 0, 0, 0, 0}),
       {},
       false,
       "mrs: truncated header at offset 4: need 6 bytes, have 5"},
      {"version 2", native_file(0, {}, 2), {}, false, "mrs: unsupported version 2 (expected 1)"},
      {"type tag 3", native_file(3, {}), {}, false, "mrs: unsupported type tag 3"},
      {"mismatch", native_file(1, {}), kDomain, false,
       "mrs: behavior mismatch: config says Domain, file says IPCIDR"},
      {"legacy v0.1",
       raw({0xFD, 0x2F, 0xB5, 0x1E, 0}),
       {},
       false,
       "mrs: unsupported legacy zstd frame (v0.1, pre-1.0 format); regenerate the file with a current zstd "
       "version"},
      {"legacy v0.5 inside native",
       concat(raw({'M', 'R', 'S', '!', 1, 0, 0, 0, 0, 0}), raw({0x25, 0xB5, 0x2F, 0xFD})),
       {},
       false,
       "mrs: unsupported legacy zstd frame (v0.5, pre-1.0 format); regenerate the file with a current zstd "
       "version"},
      {"entry cut after its length",
       native_file(0, raw({0, 5})),
       {},
       false,
       "mrs: truncated string entry at offset 2: need 5 bytes, have 0"},
      {"length cut after one byte",
       native_file(0, raw({0, 1, 'a', 0})),
       {},
       false,
       "mrs: truncated string length at offset 4: need 2 bytes, have 1"},
      {"bad UTF-8",
       native_file(0, raw({0, 2, 0xC3, 0x28})),
       {},
       false,
       "mrs: invalid UTF-8 in string entry: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ip tag 6", native_file(1, raw({6, 1, 2, 3, 4, 5, 6, 7})), {}, false, "mrs: invalid behavior 6"},
      {"ipv4 prefix 33",
       native_file(1, raw({4, 10, 0, 0, 0, 33})),
       {},
       false,
       "mrs: invalid length for ipv4 prefix: 33"},
      {"ipv6 prefix 129",
       native_file(1, concat(concat(raw({16}), v6_loopback), raw({129}))),
       {},
       false,
       "mrs: invalid length for ipv6 prefix: 129"},
      {"ipv4 address cut",
       native_file(1, raw({4, 10, 0})),
       {},
       false,
       "mrs: truncated ipv4 address at offset 1: need 4 bytes, have 0"},
      {"ipv6 prefix cut",
       native_file(1, concat(raw({16}), v6_loopback)),
       {},
       false,
       "mrs: truncated ipv6 prefix at offset 17: need 1 bytes, have 0"},
      {"strict domain entry refused",
       native_file(0, string_entries({"a.com", ".", "b.com"})),
       {},
       true,
       "'.' is not a valid domain pattern"},
      {"strict classical line refused",
       native_file(2, string_entries({"DOMAIN,a.com", "MATCH"})),
       {},
       true,
       "'MATCH': MATCH is not allowed in a classical rule-set"},
  };
  // EXPECT with the case name keeps the loop going, so one changed message doesn't hide the result
  // of the later cases.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.file, c.expected, c.strict), c.text) << c.name;
}

// The set data has its own offsets, starting again at 0 after the payload header. The header
// itself is 4 bytes of magic, 1 of behavior, 8 of count and 8 of extra length, which is why the
// short extra block is reported at offset 21.
TEST(MrsReader, ZstdFormErrorsHaveExactTexts) {
  const Bytes good_domain = louds_domain_set({stored_key("example.com")});
  // The largest word count whose byte size still fits in 64 bits: (2^61 - 1) * 8 =
  // 18446744073709551608. It passes the count check and fails as truncated at offset 9, after the
  // version byte and the count.
  Bytes leaves_huge = {1};
  put_u64(leaves_huge, (std::uint64_t{1} << 61) - 1);
  // One more word makes 2^61 * 8 = 2^64 bytes, which wraps to 0 in 64 bits. The count has to be
  // refused before the multiplication, or the length check would ask for 0 bytes and pass.
  Bytes leaves_too_many = {1};
  put_u64(leaves_too_many, std::uint64_t{1} << 61);
  Bytes leaves_zero = {1};
  put_u64(leaves_zero, 0);
  // leaves: 1 word; label bitmap with 3 ones but only one label
  Bytes terminators = {1};
  // In a LOUDS tree a one closes the label list of a node, and a single label gives two nodes with
  // the root counted. Three ones therefore describe more nodes than the labels can supply, and the
  // message reports the 3.
  put_u64(terminators, 1);
  put_u64(terminators, 0);
  put_u64(terminators, 1);
  put_u64(terminators, 0b111);
  put_u64(terminators, 1);
  terminators.push_back('a');
  Bytes negative_labels = {1};
  put_u64(negative_labels, 1);
  put_u64(negative_labels, 0);
  put_u64(negative_labels, 1);
  put_u64(negative_labels, 1);
  // Lengths are read as signed 64-bit numbers, so this bit pattern is reported as -3 and not as a
  // huge positive count.
  put_u64(negative_labels, static_cast<std::uint64_t>(-3));
  Bytes zero_ranges = {1};
  put_u64(zero_ranges, 0);
  Bytes cut_range = ipcidr_set({{ip_range_v4(10, 0, 0, 0), ip_range_v4(10, 0, 0, 255)}});
  // One range takes 1 version byte, 8 count bytes and two 16-byte addresses. Dropping 4 bytes
  // leaves the first address whole and 12 bytes of the second, which starts at 1 + 8 + 16 = 25.
  cut_range.resize(cut_range.size() - 4);
  Bytes extra_negative = {0x4D, 0x52, 0x53, 0x01, 0};
  put_u64(extra_negative, 0);
  put_u64(extra_negative, static_cast<std::uint64_t>(-1));
  Bytes count_negative = {0x4D, 0x52, 0x53, 0x01, 0};
  put_u64(count_negative, static_cast<std::uint64_t>(-7));
  Bytes extra_short = {0x4D, 0x52, 0x53, 0x01, 1};
  put_u64(extra_short, 0);
  put_u64(extra_short, 100);
  // The block declares 100 extra bytes, and growing the buffer adds just 10 zero bytes, so the
  // reader has to compare the declared length with what is left.
  extra_short.resize(extra_short.size() + 10);
  Bytes cut_frame = zstd_file(zstd_form_payload(0, good_domain));
  // Cutting the compressed bytes, not the payload, leaves a frame that never ends, so the failure
  // comes from decompression and not from the field checks.
  cut_frame.resize(cut_frame.size() - 3);

  struct Case {
    const char* name;
    Bytes file;
    std::optional<RuleSetBehavior> expected;
    std::string text;
  } cases[] = {
      {"short payload",
       zstd_file(raw({0x4D, 0x52})),
       {},
       "mrs: truncated zstd_magic at offset 0: need 4 bytes, have 2"},
      {"wrong inner magic",
       zstd_file(raw({'M', 'R', 'S', '!', 0})),
       {},
       "mrs: wrong format (not an mrs file \xE2\x80\x94 first 4 bytes are not 'MRS\\x01')"},
      {"no behaviour",
       zstd_file(raw({0x4D, 0x52, 0x53, 0x01})),
       {},
       "mrs: truncated behavior at offset 4: need 1 bytes, have 0"},
      {"behaviour 2", zstd_file(zstd_form_payload(2, {})), {}, "mrs: invalid behavior 2"},
      {"count cut",
       zstd_file(raw({0x4D, 0x52, 0x53, 0x01, 0, 0, 0})),
       {},
       "mrs: truncated count at offset 5: need 8 bytes, have 2"},
      {"negative count", zstd_file(count_negative), {}, "mrs: invalid length for count: -7"},
      {"negative extra", zstd_file(extra_negative), {}, "mrs: invalid reserved length -1"},
      {"extra short",
       zstd_file(extra_short),
       {},
       "mrs: truncated extra at offset 21: need 100 bytes, have 10"},
      {"mismatch", zstd_file(zstd_form_payload(0, good_domain)), kIpCidr,
       "mrs: behavior mismatch: config says IPCIDR, file says Domain"},
      {"empty domain set",
       zstd_file(zstd_form_payload(0, {})),
       {},
       "mrs: truncated domain_set_version at offset 0: need 1 bytes, have 0"},
      {"domain set version",
       zstd_file(zstd_form_payload(0, raw({2}))),
       {},
       "mrs: invalid domain-set version 2"},
      {"leaves count zero",
       zstd_file(zstd_form_payload(0, leaves_zero)),
       {},
       "mrs: invalid length for domain_set_leaves: 0"},
      {"leaves count above 2^61-1",
       zstd_file(zstd_form_payload(0, leaves_too_many)),
       {},
       "mrs: invalid length for domain_set_leaves: 2305843009213693952"},
      {"leaves words missing",
       zstd_file(zstd_form_payload(0, leaves_huge)),
       {},
       "mrs: truncated domain_set_leaves at offset 9: need 18446744073709551608 bytes, have 0"},
      {"too many terminators",
       zstd_file(zstd_form_payload(0, terminators)),
       {},
       "mrs: invalid length for domain_set_terminators: 3"},
      {"negative label count",
       zstd_file(zstd_form_payload(0, negative_labels)),
       {},
       "mrs: invalid length for domain_set_labels_len: -3"},
      {"empty ip set",
       zstd_file(zstd_form_payload(1, {})),
       {},
       "mrs: truncated ipcidr_set_version at offset 0: need 1 bytes, have 0"},
      {"ip set version", zstd_file(zstd_form_payload(1, raw({3}))), {}, "mrs: invalid ip-cidr-set version 3"},
      {"zero ranges",
       zstd_file(zstd_form_payload(1, zero_ranges)),
       {},
       "mrs: invalid length for ipcidr_set_ranges_len: 0"},
      {"range cut",
       zstd_file(zstd_form_payload(1, cut_range)),
       {},
       "mrs: truncated ipcidr_to at offset 25: need 16 bytes, have 12"},
  };
  // Strict keeps its default of false here: damage to the structure fails the read even in lenient
  // mode, which forgives bad entries only.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.file, c.expected), c.text) << c.name;

  const std::string cut = error_of(cut_frame);
  // Finding the prefix at position 0 means the message starts with it. The detail after it is left
  // open, so the test doesn't depend on its wording.
  EXPECT_EQ(cut.rfind("mrs: zstd decompression failed: ", 0), 0u) << cut;
}

// Of the six entries three survive: the two wildcard patterns and the mail name, which is trimmed
// and matches in lower case. The two blank ones vanish without a log record, and the lone dot is
// skipped with a warning.
TEST(MrsReader, NativeDomainSetLenientAndStrict) {
  const Bytes file =
      native_file(0, string_entries({"+.example.com", "", "  ", " Mail.Example.COM ", ".", "*.wild.org"}));
  // Has to exist before the read, because the warnings it should record are written while the file
  // is being parsed.
  Capture cap;
  auto lenient = read(file);
  ASSERT_TRUE(lenient) << lenient.error().message();
  EXPECT_EQ(lenient->behavior, kDomain);
  auto& d = std::get<mrs::DomainSetData>(lenient->data);
  EXPECT_TRUE(d.trie.is_sealed());
  EXPECT_EQ(d.count, 3u);
  EXPECT_TRUE(d.trie.contains("example.com"));
  // The plus pattern covers example.com itself and names below it, while the star pattern covers
  // a.wild.org but not the bare wild.org.
  EXPECT_TRUE(d.trie.contains("x.example.com"));
  EXPECT_TRUE(d.trie.contains("mail.example.com"));
  EXPECT_TRUE(d.trie.contains("a.wild.org"));
  EXPECT_FALSE(d.trie.contains("wild.org"));
  EXPECT_EQ(cap.count(Level::Warn,
                      "rule-set (domain): skipping invalid entry '.': '.' is not a valid domain pattern"),
            1u);
  EXPECT_EQ(cap.records().size(), 1u);  // blank entries are skipped silently

  // The same bytes fail in strict mode, where the lone dot ends the read instead of being skipped.
  EXPECT_FALSE(read(file, std::nullopt, /*strict=*/true));
}

// Strict mode is on, so having no entries is a valid set for all three behaviors and not an error.
TEST(MrsReader, EmptyStreamsGiveEmptySets) {
  for (std::uint8_t behavior : {0, 1, 2}) {
    RecordingSink sink;
    auto r = read(native_file(behavior, {}), std::nullopt, true, &sink);
    ASSERT_TRUE(r) << int(behavior) << ": " << r.error().message();
    EXPECT_EQ(static_cast<int>(r->behavior), behavior);
    // a header with no zstd stream at all is an empty payload too
    auto bare = read(raw({'M', 'R', 'S', '!', 1, behavior, 0, 0, 0, 0}), std::nullopt, true, &sink);
    ASSERT_TRUE(bare) << bare.error().message();
    EXPECT_TRUE(sink.added.empty());
  }
}

// Both halves use the native layout. IP entries come back as data in the result, while classical
// lines are delivered to the sink.
TEST(MrsReader, NativeIpSetAndClassicalLines) {
  const Bytes file =
      native_file(1, ip_entries({{{10, 0, 0, 0}, 24},
                                 {{10, 0, 1, 0}, 24},
                                 {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 32},
                                 {Bytes(16, 0), 128}}));
  auto r = read(file, kIpCidr);
  ASSERT_TRUE(r) << r.error().message();
  auto& ip = std::get<mrs::IpSetData>(r->data);
  EXPECT_EQ(ip.count, 4u);
  EXPECT_EQ(ip.ranges.len(), 3u);
  EXPECT_TRUE(ip.ranges.contains(asio::ip::make_address("10.0.1.255")));
  EXPECT_TRUE(ip.ranges.contains(asio::ip::make_address("2001:db8::1")));
  EXPECT_TRUE(ip.ranges.contains(asio::ip::make_address("::")));
  // An IPv4-mapped IPv6 address is not converted before the lookup, so it misses the IPv4 range
  // that holds 10.0.0.1.
  EXPECT_FALSE(ip.ranges.contains(asio::ip::make_address("::ffff:10.0.0.1")));

  RecordingSink sink;
  const Bytes classical =
      native_file(2, string_entries({"DOMAIN-SUFFIX,example.com", "MATCH", "IP-CIDR,1.0.0.0/8"}));
  auto c = read(classical, kClassical, false, &sink);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(sink.added, (std::vector<std::string>{"DOMAIN-SUFFIX,example.com", "IP-CIDR,1.0.0.0/8"}));
  // Lenient mode drops the MATCH line without failing the read; error_of passes a sink, unlike the
  // next call.
  EXPECT_EQ(error_of(classical, std::nullopt, false), "(no error)");
  EXPECT_EQ(read(classical).error().message(), "mrs: invalid behavior 2");  // no sink for the lines
}

TEST(MrsReader, ZstdFormDomainSetWalksStoredKeys) {
  std::string bad_key = stored_key("bad.example");
  // The byte 0xFF can't occur in valid UTF-8, so this one key is skipped with a warning while the
  // other four stay usable.
  bad_key[0] = '\xFF';
  const std::vector<std::string> keys = {stored_key("example.com"), stored_key("+.example.com"),
                                         stored_key("*.wild.org"), stored_key("+.both.net"), bad_key};
  Capture cap;
  // The payload also carries a count of 5 and three extra bytes. The extra bytes must be stepped
  // over to reach the set, and the resulting count is 4, the keys kept, not the number in the
  // header.
  auto r = read(zstd_file(zstd_form_payload(0, louds_domain_set(keys), 5, raw({9, 9, 9}))));
  ASSERT_TRUE(r) << r.error().message();
  auto& d = std::get<mrs::DomainSetData>(r->data);
  // "example.com", ".example.com", "*.wild.org", ".both.net" (the '+' of "+.both.net" is dropped)
  EXPECT_EQ(d.count, 4u);
  EXPECT_TRUE(d.trie.contains("example.com"));
  EXPECT_TRUE(d.trie.contains("a.b.example.com"));
  EXPECT_TRUE(d.trie.contains("x.wild.org"));
  EXPECT_FALSE(d.trie.contains("wild.org"));
  // A stored "+.both.net" covers names below both.net only. The bare name matches only if it has a
  // key of its own, as example.com has here.
  EXPECT_TRUE(d.trie.contains("a.both.net"));
  EXPECT_FALSE(d.trie.contains("both.net"));
  EXPECT_TRUE(cap.contains(Level::Warn, "mrs: 1 stored keys skipped (not valid UTF-8)"));
}

TEST(MrsReader, ZstdFormDepthLimit) {
  // Builds a key of exactly n bytes, n - 4 letters and a 4-byte tail. n must be at least 4, since
  // the unsigned subtraction would wrap below that.
  auto key_of = [](std::size_t n) { return std::string(n - 4, 'a') + "moc."; };
  // Depth grows by one for each key byte, so 4095 is the deepest key accepted and 4096 is refused
  // with that number in the message.
  auto ok = read(zstd_file(zstd_form_payload(0, louds_domain_set({key_of(4095)}))));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(std::get<mrs::DomainSetData>(ok->data).count, 1u);
  EXPECT_EQ(error_of(zstd_file(zstd_form_payload(0, louds_domain_set({key_of(4096)})))),
            "mrs: invalid length for domain_set_depth: 4096");
}

TEST(MrsReader, ZstdFormIpSetSplitsRangesIntoBlocks) {
  // Writes each block the splitter emits as address/prefix text, so the expected lists also fix
  // the order of the blocks, from the lowest address up.
  auto blocks_of = [](const Bytes& from, const Bytes& to) {
    std::vector<std::string> out;
    // The fixed-size spans need exactly 16 bytes behind each pointer, so IPv4 bounds have to be
    // passed in their mapped form.
    mrs::add_range_blocks(std::span<const std::uint8_t, 16>(from.data(), 16),
                          std::span<const std::uint8_t, 16>(to.data(), 16),
                          [&](std::span<const std::uint8_t> a, unsigned prefix) {
                            asio::ip::address addr;
                            if (a.size() == 4)
                              addr = asio::ip::address_v4({a[0], a[1], a[2], a[3]});
                            else {
                              asio::ip::address_v6::bytes_type b;
                              std::copy(a.begin(), a.end(), b.begin());
                              addr = asio::ip::address_v6(b);
                            }
                            out.push_back(addr.to_string() + "/" + std::to_string(prefix));
                          });
    return out;
  };
  using V = std::vector<std::string>;
  // Each block is the largest one that is aligned at its start and doesn't pass the end: .1 is odd
  // and stands alone, .2 and .4 start pairs, and a /30 at .4 would reach .7, so .6 is left as a
  // /32.
  EXPECT_EQ(blocks_of(v4_mapped(10, 0, 0, 1), v4_mapped(10, 0, 0, 6)),
            (V{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}));
  EXPECT_EQ(blocks_of(v4_mapped(10, 0, 0, 0), v4_mapped(10, 0, 0, 255)), (V{"10.0.0.0/24"}));
  EXPECT_EQ(blocks_of(v4_mapped(0, 0, 0, 0), v4_mapped(255, 255, 255, 255)), (V{"0.0.0.0/0"}));
  EXPECT_EQ(blocks_of(v4_mapped(255, 255, 255, 254), v4_mapped(255, 255, 255, 255)),
            (V{"255.255.255.254/31"}));
  // A range whose end lies before its start gives no blocks and no error.
  EXPECT_EQ(blocks_of(v4_mapped(10, 0, 0, 9), v4_mapped(10, 0, 0, 1)), V{});
  Bytes v6_one(16, 0), v6_max(16, 0xFF), v6_zero(16, 0);
  v6_one[15] = 1;
  // A mapped IPv4 start with a plain IPv6 end gives nothing either; the file read below relies on
  // this for its second range.
  EXPECT_EQ(blocks_of(v4_mapped(10, 0, 0, 0), v6_one), V{});
  EXPECT_EQ(blocks_of(v6_zero, v6_max), (V{"::/0"}));
  EXPECT_EQ(blocks_of(v6_max, v6_max), (V{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"}));
  // The worst case for one range: from ::1 the blocks double in size, 1, 2, 4 and so on up to
  // 2^127 addresses, so 128 blocks are needed to reach the top.
  EXPECT_EQ(blocks_of(v6_one, v6_max).size(), 128u);

  auto r = read(zstd_file(zstd_form_payload(
      1, ipcidr_set({{v4_mapped(10, 0, 0, 1), v4_mapped(10, 0, 0, 6)}, {v4_mapped(10, 0, 0, 0), v6_one}}))));
  ASSERT_TRUE(r) << r.error().message();
  auto& ip = std::get<mrs::IpSetData>(r->data);
  // Four blocks come from the first range and none from the mixed one. They touch each other, so
  // the stored set merges them back into a single range.
  EXPECT_EQ(ip.count, 4u);
  EXPECT_EQ(ip.ranges.len(), 1u);
  EXPECT_TRUE(ip.ranges.contains(asio::ip::make_address("10.0.0.6")));
  EXPECT_FALSE(ip.ranges.contains(asio::ip::make_address("10.0.0.7")));

  // many ranges of 128 blocks each: the 4,194,304-block limit stops the read
  std::vector<std::pair<Bytes, Bytes>> ranges(32769, {v6_one, v6_max});
  // 32768 ranges of 128 blocks reach the limit of 4,194,304 exactly, which is still allowed. The
  // last range brings the total to 32769 * 128 = 4194432, the number reported.
  EXPECT_EQ(error_of(zstd_file(zstd_form_payload(1, ipcidr_set(ranges)))),
            "mrs: invalid length for ipcidr_set_output: 4194432");
}

TEST(MrsReader, DecompressedSizeIsBounded) {
  // 256 MiB + 1 of zeros after a valid header, compressed into a few kilobytes
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // The valid header goes in first, so the read can't be refused for a wrong magic and the size
  // limit is what stops it.
  Bytes head = zstd_form_payload(1, {});
  Bytes out;
  std::vector<std::uint8_t> chunk(1 << 20, 0), buf(ZSTD_CStreamOutSize());
  // Counts the zero bytes alone. The header is sent in the first round without lowering it, so the
  // payload passes the limit even before the header is added.
  std::uint64_t left = mrs::kMaxDecompressed + 1;
  bool first = true;
  while (left > 0 || first) {
    Bytes piece =
        first ? head : Bytes(chunk.begin(), chunk.begin() + std::min<std::uint64_t>(left, chunk.size()));
    if (!first) left -= piece.size();
    first = false;
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    // Chosen after left has been lowered, so the piece that brings it to 0 also closes the frame.
    // Picking the mode earlier would leave the frame open and give a decompression error instead.
    const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      std::size_t rem = ZSTD_compressStream2(cctx, &o, &in, mode);
      ASSERT_FALSE(ZSTD_isError(rem));
      out.insert(out.end(), buf.begin(), buf.begin() + o.pos);
      // While more pieces follow, a round is done once its input is consumed. For the last piece
      // the call must repeat until it returns 0, since finished data may still be waiting for room
      // in the output buffer.
      if (mode == ZSTD_e_end ? rem == 0 : in.pos == in.size) break;
    }
  }
  ZSTD_freeCCtx(cctx);
  // The number in the message is the limit, 256 * 2^20 = 268435456, not the size the file would
  // have had.
  EXPECT_EQ(error_of(out), "mrs: invalid length for decompressed_payload: 268435456");
}

// Every cut and many single-byte corruptions of valid files give an error or a
// set, never a crash (the sanitizers watch the reads).
TEST(MrsReader, TruncatedAndCorruptedFilesNeverCrash) {
  // The level is shared by the whole program, so it is read before being changed and put back at
  // the end for the tests that follow.
  const auto saved = koru_common::log::level();
  koru_common::log::set_level(Level::Error);  // corrupted keys warn by the hundred
  RecordingSink sink;
  const std::vector<Bytes> files = {
      native_file(0, string_entries({"+.example.com", "a.org", "*.b.net"})),
      native_file(1, ip_entries({{{10, 0, 0, 0}, 8}, {Bytes(16, 1), 64}})),
      native_file(2, string_entries({"DOMAIN,a.com", "IP-CIDR,1.0.0.0/8"})),
      zstd_file(zstd_form_payload(0, louds_domain_set({stored_key("example.com"),
                                                       stored_key("+.a.example.com"), stored_key("b.org")}))),
      zstd_file(zstd_form_payload(1, ipcidr_set({{v4_mapped(1, 0, 0, 0), v4_mapped(1, 2, 3, 4)}}))),
  };
  // A fixed seed with plain modulo gives the same corruptions on each run and platform, so a
  // failure can be repeated. The standard distributions may differ between libraries.
  std::mt19937 rng(7);
  for (const Bytes& f : files) {
    // Proves that the undamaged file is accepted, since otherwise its damaged variants might stop
    // at the first check and test very little.
    ASSERT_TRUE(read(f, std::nullopt, false, &sink));
    // Runs over all proper prefixes, from the empty file to the one lacking just its last byte.
    for (std::size_t n = 0; n < f.size(); ++n) {
      Bytes cut(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
      (void)read(cut, std::nullopt, false, &sink);
    }
    for (int i = 0; i < 300; ++i) {
      Bytes bad = f;
      // The mask lies between 1 and 255 and is never 0, so the chosen byte really changes. This
      // loop reads in strict mode and the cuts above in lenient mode, so both paths meet damaged
      // input.
      bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      (void)read(bad, std::nullopt, true, &sink);
    }
  }
  // corruptions inside the decompressed domain set exercise the walk itself
  const Bytes set =
      louds_domain_set({stored_key("example.com"), stored_key("+.x.example.com"), stored_key("a.b")});
  // The damage is done before compressing, so the frame itself stays valid and the bad bits reach
  // the set parser.
  for (int i = 0; i < 2000; ++i) {
    Bytes bad = set;
    // The index starts at 1 to spare the version byte, whose change would end the read at once. A
    // single flipped bit keeps the rest plausible, so more inputs get deep into the walk.
    bad[1 + rng() % (bad.size() - 1)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    (void)read(zstd_file(zstd_form_payload(0, bad)));
  }
  koru_common::log::set_level(saved);
}

TEST(RuleSetFormat, ParsesTheThreeFormatsInAnyCase) {
  using koru_rules::RuleSetFormat;
  namespace rs = koru_rules::rule_set;
  // Letter case is ignored but spaces are not trimmed. The error shows the lower-cased name, so
  // "JSON" is reported as json and " mrs" keeps its leading space.
  EXPECT_EQ(rs::parse_format("yaml"), RuleSetFormat::Yaml);
  EXPECT_EQ(rs::parse_format("Text"), RuleSetFormat::Text);
  EXPECT_EQ(rs::parse_format("MRS"), RuleSetFormat::Mrs);
  EXPECT_EQ(rs::parse_format("JSON").error(), "unsupported rule-set format: json");
  EXPECT_EQ(rs::parse_format(" mrs").error(), "unsupported rule-set format:  mrs");
}
