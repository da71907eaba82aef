// The REALITY ClientHello byte for byte: layout, each profile's suites and
// extension order, GREASE roles (and the second GREASE extension's XOR),
// Chrome's shuffle, the padding rule, key shares with and without the
// post-quantum share, ALPN, and the builder's length refusals.

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "reality_hello.hpp"
#include "support/client_hello.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::reality_hello;
using koru_transport::testing::ClientHello;
using koru_transport::testing::is_grease;
using tls::RealityProfile;

// Draws the given bytes first, then zeros.
RandomSource scripted(std::vector<std::uint32_t> values) {
  auto state = std::make_shared<std::pair<std::vector<std::uint32_t>, std::size_t>>(std::move(values), 0);
  return [state]() -> std::uint32_t {
    auto& [v, i] = *state;
    return i < v.size() ? v[i++] : 0;
  };
}

RandomSource seeded(unsigned seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng] { return static_cast<std::uint32_t>((*rng)()); };
}

ClientHelloInputs inputs(RealityProfile profile, std::string_view name = "cover.koru.example") {
  ClientHelloInputs in;
  in.server_name = name;
  in.profile = profile;
  for (std::size_t i = 0; i < 32; ++i) {
    in.client_random[i] = static_cast<std::uint8_t>(i);
    in.x25519_public[i] = static_cast<std::uint8_t>(0x80 + i);
    in.hybrid_x25519_public[i] = static_cast<std::uint8_t>(0xc0 + i);
  }
  return in;
}

std::vector<std::uint8_t> build(const ClientHelloInputs& in, const RandomSource& r = secure_random_u32) {
  auto m = build_client_hello(in, r);
  EXPECT_TRUE(m) << m.error().message();
  return m.value_or(std::vector<std::uint8_t>{});
}

ClientHello parsed(const std::vector<std::uint8_t>& message) {
  std::vector<std::uint8_t> record = {22, 3, 1, static_cast<std::uint8_t>(message.size() >> 8),
                                      static_cast<std::uint8_t>(message.size())};
  record.insert(record.end(), message.begin(), message.end());
  auto h = koru_transport::testing::parse_client_hello(record);
  EXPECT_TRUE(h) << "not a ClientHello";
  return h.value_or(ClientHello{});
}

std::vector<std::uint16_t> types(const ClientHello& h) {
  std::vector<std::uint16_t> out;
  for (const auto& [t, body] : h.extensions) out.push_back(t);
  return out;
}

// Extension types with every GREASE value written as 0x0A0A.
std::vector<std::uint16_t> shape(const ClientHello& h) {
  auto t = types(h);
  for (auto& v : t)
    if (is_grease(v)) v = 0x0A0A;
  return t;
}

TEST(RealityHello, LayoutOfTheMessage) {
  const auto m = build(inputs(RealityProfile::Firefox));
  ASSERT_GT(m.size(), 100u);
  EXPECT_EQ(m[0], 0x01);
  EXPECT_EQ(static_cast<std::size_t>(m[1] << 16 | m[2] << 8 | m[3]), m.size() - 4);
  EXPECT_EQ(m[4], 0x03);
  EXPECT_EQ(m[5], 0x03);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(m[6 + i], i);
  EXPECT_EQ(m[38], 0x20);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(m[39 + i], 0) << "session id byte " << i;
  const ClientHello h = parsed(m);
  EXPECT_EQ(h.cipher_suites, (std::vector<std::uint16_t>{0x1301, 0x1303, 0x1302, 0xC02B, 0xC02F, 0xCCA9,
                                                         0xCCA8, 0xC02C, 0xC030, 0xC00A, 0xC009, 0xC013,
                                                         0xC014, 0x009C, 0x009D, 0x002F, 0x0035}));
  const auto* sni = h.extension(0x0000);
  ASSERT_NE(sni, nullptr);
  EXPECT_EQ(std::string(sni->begin() + 5, sni->end()), "cover.koru.example");
  EXPECT_EQ((*sni)[2], 0x00);
}

TEST(RealityHello, ProfilesKeepTheirExtensionOrder) {
  // A long name keeps the padding out, so the order is the profile's own.
  const std::string long_name(600, 'n');
  struct Case {
    RealityProfile profile;
    std::vector<std::uint16_t> order;
    std::size_t suites;
  } cases[] = {
      {RealityProfile::Firefox,
       {0x0000, 0x0017, 0xFF01, 0x000A, 0x000B, 0x0023, 0x0010, 0x0005, 0x0022, 0x0033, 0x002B, 0x000D,
        0x002D, 0x001C, 0xFE0D},
       17},
      {RealityProfile::Safari,
       {0x0A0A, 0x0000, 0x0017, 0xFF01, 0x000A, 0x000B, 0x0010, 0x0005, 0x000D, 0x0012, 0x0033, 0x002D,
        0x002B, 0x001B, 0x0A0A},
       21},
      {RealityProfile::Ios,
       {0x0A0A, 0x0000, 0x0017, 0xFF01, 0x000A, 0x000B, 0x0010, 0x0005, 0x000D, 0x0012, 0x0033, 0x002D,
        0x002B, 0x0A0A},
       27},
      {RealityProfile::Edge,
       {0x0A0A, 0x0000, 0x0017, 0xFF01, 0x000A, 0x000B, 0x0023, 0x0010, 0x0005, 0x000D, 0x0012, 0x0033,
        0x002D, 0x002B, 0x001B, 0x0A0A},
       16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.profile));
    const ClientHello h = parsed(build(inputs(c.profile, long_name)));
    EXPECT_EQ(shape(h), c.order);
    EXPECT_EQ(h.cipher_suites.size(), c.suites);
  }
  const ClientHello safari = parsed(build(inputs(RealityProfile::Safari, long_name)));
  EXPECT_EQ(safari.u16_list(0x000D),
            (std::vector<std::uint16_t>{0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501,
                                        0x0806, 0x0601, 0x0201}));
  const ClientHello firefox = parsed(build(inputs(RealityProfile::Firefox)));
  EXPECT_EQ(*firefox.extension(0x001C), (std::vector<std::uint8_t>{0x40, 0x01}));  // 16385
}

TEST(RealityHello, GreaseRolesAndTheSecondExtensionXor) {
  // b0..b4: cipher 0x3A3A, group 0x4A4A, both extensions 0x5A5A (the second
  // becomes 0x4A4A), version 0x6A6A.
  const ClientHello h = parsed(build(inputs(RealityProfile::Safari, std::string(600, 'n')),
                                     scripted({0x31, 0x142, 0x53, 0x5f, 0x60})));
  EXPECT_EQ(h.cipher_suites.front(), 0x3A3A);
  EXPECT_EQ(h.u16_list(0x000A).front(), 0x4A4A);
  ASSERT_GE(h.extensions.size(), 2u);
  EXPECT_EQ(h.extensions.front().first, 0x5A5A);
  EXPECT_TRUE(h.extensions.front().second.empty());
  EXPECT_EQ(h.extensions.back().first, 0x4A4A);
  EXPECT_EQ(h.extensions.back().second, std::vector<std::uint8_t>{0x00});
  const auto* versions = h.extension(0x002B);
  ASSERT_NE(versions, nullptr);
  EXPECT_EQ(*versions,
            (std::vector<std::uint8_t>{10, 0x6A, 0x6A, 0x03, 0x04, 0x03, 0x03, 0x03, 0x02, 0x03, 0x01}));
  const auto* shares = h.extension(0x0033);
  ASSERT_NE(shares, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(shares->begin() + 2, shares->begin() + 7),
            (std::vector<std::uint8_t>{0x4A, 0x4A, 0x00, 0x01, 0x00}));

  EXPECT_EQ(grease_value(0x00), 0x0A0A);
  EXPECT_EQ(grease_value(0xFF), 0xFAFA);
  EXPECT_EQ(grease_value(0x3C), 0x3A3A);
}

TEST(RealityHello, FirefoxHasNoGreaseAndAP256Share) {
  const ClientHello h = parsed(build(inputs(RealityProfile::Firefox)));
  for (std::uint16_t c : h.cipher_suites) EXPECT_FALSE(is_grease(c));
  for (std::uint16_t t : types(h)) EXPECT_FALSE(is_grease(t));
  EXPECT_EQ(h.extension(0x0015), nullptr);
  const auto& shares = *h.extension(0x0033);
  ASSERT_EQ(shares.size(), 2u + 4 + 32 + 4 + 65);
  EXPECT_EQ(std::vector<std::uint8_t>(shares.begin() + 2, shares.begin() + 6),
            (std::vector<std::uint8_t>{0x00, 0x1D, 0x00, 0x20}));
  EXPECT_EQ(shares[6], 0x80);
  EXPECT_EQ(std::vector<std::uint8_t>(shares.begin() + 38, shares.begin() + 43),
            (std::vector<std::uint8_t>{0x00, 0x17, 0x00, 0x41, 0x04}));
}

TEST(RealityHello, ChromeShufflesOnlyTheMiddle) {
  std::set<std::vector<std::uint16_t>> orders;
  std::multiset<std::uint16_t> middle_set;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    const ClientHello h = parsed(build(inputs(RealityProfile::Chrome), seeded(seed)));
    const auto t = types(h);
    ASSERT_GE(t.size(), 3u);
    EXPECT_TRUE(is_grease(t.front()));
    const bool padded = t.back() == 0x0015;
    const std::size_t second_grease = padded ? t.size() - 2 : t.size() - 1;
    EXPECT_TRUE(is_grease(t[second_grease]));
    std::vector<std::uint16_t> middle(t.begin() + 1, t.begin() + static_cast<std::ptrdiff_t>(second_grease));
    std::multiset<std::uint16_t> set(middle.begin(), middle.end());
    if (middle_set.empty()) middle_set = set;
    EXPECT_EQ(set, middle_set) << "the same extensions, in another order";
    orders.insert(middle);
  }
  EXPECT_EQ(middle_set,
            (std::multiset<std::uint16_t>{0x0000, 0x0017, 0xFF01, 0x000A, 0x000B, 0x0023, 0x0010, 0x0005,
                                          0x000D, 0x0012, 0x0033, 0x002D, 0x002B, 0x001B, 0x4469, 0xFE0D}));
  EXPECT_GT(orders.size(), 15u);
}

TEST(RealityHello, PaddingFillsTo512OnlyInItsWindow) {
  // The running length before the padding grows one byte per name byte;
  // measure it once without padding.
  auto length_without_padding = [](std::size_t name_len) {
    const auto m = build(inputs(RealityProfile::Safari, std::string(name_len, 'n')), scripted({}));
    const ClientHello h = parsed(m);
    const auto* pad = h.extension(0x0015);
    return pad ? m.size() - 4 - pad->size() : m.size();
  };
  const std::size_t base = length_without_padding(600) - 600;
  // An empty name already gives about 300 bytes, so the window's lower edge
  // is out of reach of a real profile.
  ASSERT_LE(base, 310u);
  struct Case {
    std::size_t running;
    std::optional<std::size_t> padding;  // body length, none = no extension
  } cases[] = {{310, 198}, {400, 108},          {507, 1},           {508, 1}, {509, 1},
               {511, 1},   {512, std::nullopt}, {600, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running);
    const auto m = build(inputs(RealityProfile::Safari, std::string(c.running - base, 'n')), scripted({}));
    const ClientHello h = parsed(m);
    const auto* pad = h.extension(0x0015);
    if (!c.padding) {
      EXPECT_EQ(pad, nullptr);
      EXPECT_EQ(m.size(), c.running);
    } else {
      ASSERT_NE(pad, nullptr);
      EXPECT_EQ(pad->size(), *c.padding);
      EXPECT_EQ(h.extensions.back().first, 0x0015);
      if (c.running <= 507) {
        EXPECT_EQ(m.size(), 512u);
      }
    }
  }
}

TEST(RealityHello, PostQuantumShareAndGroups) {
  const std::vector<std::uint8_t> ek(1184, 0xEE);
  auto in = inputs(RealityProfile::Chrome);
  in.hybrid_encapsulation_key = ek;
  const ClientHello chrome = parsed(build(in, scripted({0, 0x20})));
  const auto groups = chrome.u16_list(0x000A);
  ASSERT_GE(groups.size(), 3u);
  EXPECT_EQ(groups[0], 0x2A2A);
  EXPECT_EQ(groups[1], 0x11EC);
  EXPECT_EQ(groups[2], 0x001D);
  const auto& shares = *chrome.extension(0x0033);
  ASSERT_EQ(shares.size(), 2u + 5 + 4 + 1216 + 4 + 32);
  EXPECT_EQ(std::vector<std::uint8_t>(shares.begin() + 7, shares.begin() + 11),
            (std::vector<std::uint8_t>{0x11, 0xEC, 0x04, 0xC0}));
  EXPECT_EQ(shares[11], 0xEE);
  EXPECT_EQ(shares[11 + 1184], 0xC0) << "the hybrid X25519 key follows the encapsulation key";
  EXPECT_EQ(std::vector<std::uint8_t>(shares.begin() + 11 + 1216, shares.begin() + 11 + 1220),
            (std::vector<std::uint8_t>{0x00, 0x1D, 0x00, 0x20}));

  auto ff = inputs(RealityProfile::Firefox);
  ff.hybrid_encapsulation_key = ek;
  const auto ff_groups = parsed(build(ff)).u16_list(0x000A);
  EXPECT_EQ(std::vector<std::uint16_t>(ff_groups.begin(), ff_groups.begin() + 3),
            (std::vector<std::uint16_t>{0x11EC, 0x001D, 0x0017}));
}

TEST(RealityHello, AlpnAndLengthRefusals) {
  const ClientHello defaults = parsed(build(inputs(RealityProfile::Firefox)));
  EXPECT_EQ(*defaults.extension(0x0010),
            (std::vector<std::uint8_t>{0x00, 0x0C, 0x02, 0x68, 0x32, 0x08, 0x68, 0x74, 0x74, 0x70, 0x2F, 0x31,
                                       0x2E, 0x31}));
  const std::vector<std::string> ok = {std::string(255, 'a')};
  auto in = inputs(RealityProfile::Firefox);
  in.alpn = ok;
  EXPECT_TRUE(build_client_hello(in));

  const std::vector<std::string> too_long = {std::string(256, 'a')};
  in.alpn = too_long;
  auto refused = build_client_hello(in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid config: ALPN protocol id '" + std::string(256, 'a') + "' is too long");

  const std::string huge(65533, 'n');
  auto sni = build_client_hello(inputs(RealityProfile::Firefox, huge));
  ASSERT_FALSE(sni);
  EXPECT_EQ(sni.error().message(), "invalid config: SNI is too long");
}

}  // namespace
