#include "reality_hello.hpp"

#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/nid.h>
#include <openssl/rand.h>

#include "tls/boring_stream.hpp"

namespace koru_transport::reality_hello {

using koru_common::fail;
using tls::RealityProfile;

namespace {

enum class Ext : std::uint8_t {
  Grease,
  ServerName,
  ExtendedMasterSecret,
  RenegotiationInfo,
  SupportedGroups,
  EcPointFormats,
  SessionTicket,
  Alpn,
  StatusRequest,
  SignatureAlgorithms,
  SignedCertificateTimestamp,
  KeyShare,
  PskKeyExchangeModes,
  SupportedVersions,
  CompressCertificate,
  ApplicationSettings,
  EchGrease,
  DelegatedCredentials,
  RecordSizeLimit,
  Padding,
};

constexpr std::uint16_t kGreaseMark = 0x0A0A;
constexpr std::uint16_t kX25519MlKem768 = 0x11EC;
constexpr std::uint16_t kKeyShareGrease = 1;  // key_share parameter bits
constexpr std::uint16_t kKeyShareP256 = 2;

struct Entry {
  Ext kind;
  std::vector<std::uint16_t> values{};
  std::vector<std::uint16_t> values2{};
  std::uint16_t param = 0;
};

struct Profile {
  std::vector<std::uint16_t> ciphers;
  std::vector<Entry> extensions;
  bool shuffle;
};

const std::vector<std::uint16_t> kChromeSigalgs = {0x0403, 0x0804, 0x0401, 0x0503,
                                                   0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<std::uint16_t> kSafariSigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                                   0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
const std::vector<std::uint16_t> kSafariCiphers = {0x0A0A, 0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B, 0xCCA9,
                                                   0xC030, 0xC02F, 0xCCA8, 0xC00A, 0xC009, 0xC014, 0xC013,
                                                   0x009D, 0x009C, 0x0035, 0x002F, 0xC008, 0xC012, 0x000A};
const std::vector<std::uint16_t> kChromeCiphers = {0x0A0A, 0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F,
                                                   0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC013, 0xC014,
                                                   0x009C, 0x009D, 0x002F, 0x0035};

// The extensions Chrome, Edge and Safari open with, up to the versions.
std::vector<Entry> leading_extensions(std::vector<std::uint16_t> groups, bool session_ticket,
                                      const std::vector<std::uint16_t>& sigalgs) {
  std::vector<Entry> e = {{Ext::Grease},
                          {Ext::ServerName},
                          {Ext::ExtendedMasterSecret},
                          {Ext::RenegotiationInfo},
                          {Ext::SupportedGroups, std::move(groups)},
                          {Ext::EcPointFormats}};
  if (session_ticket) e.push_back({Ext::SessionTicket});
  e.insert(e.end(), {Entry{Ext::Alpn}, Entry{Ext::StatusRequest}, Entry{Ext::SignatureAlgorithms, sigalgs},
                     Entry{Ext::SignedCertificateTimestamp}, Entry{Ext::KeyShare, {}, {}, kKeyShareGrease},
                     Entry{Ext::PskKeyExchangeModes}});
  return e;
}

std::vector<Entry> safari_extensions(bool compress) {
  std::vector<Entry> e = leading_extensions({0x0A0A, 0x001D, 0x0017, 0x0018, 0x0019}, false, kSafariSigalgs);
  e.push_back({Ext::SupportedVersions, {0x0A0A, 0x0304, 0x0303, 0x0302, 0x0301}});
  if (compress) e.push_back({Ext::CompressCertificate, {}, {}, 1});
  e.push_back({Ext::Grease});
  e.push_back({Ext::Padding});
  return e;
}

// Chrome's extensions; Edge's offer the older versions too, without
// application settings or the ECH GREASE.
std::vector<Entry> chrome_extensions(bool edge) {
  std::vector<Entry> e = leading_extensions({0x0A0A, 0x001D, 0x0017, 0x0018}, true, kChromeSigalgs);
  if (edge) {
    e.push_back({Ext::SupportedVersions, {0x0A0A, 0x0304, 0x0303, 0x0302, 0x0301}});
  } else {
    e.push_back({Ext::SupportedVersions, {0x0A0A, 0x0304, 0x0303}});
  }
  e.push_back({Ext::CompressCertificate, {}, {}, 2});
  if (!edge) {
    e.push_back({Ext::ApplicationSettings});
    e.push_back({Ext::EchGrease, {0x0001}, {0x0090, 0x00B0, 0x00D0, 0x00F0}});
  }
  e.push_back({Ext::Grease});
  e.push_back({Ext::Padding});
  return e;
}

const Profile& profile_of(RealityProfile p) {
  static const Profile chrome{kChromeCiphers, chrome_extensions(false), true};
  static const Profile firefox{
      {0x1301, 0x1303, 0x1302, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8, 0xC02C, 0xC030, 0xC00A, 0xC009, 0xC013, 0xC014,
       0x009C, 0x009D, 0x002F, 0x0035},
      {{Ext::ServerName},
       {Ext::ExtendedMasterSecret},
       {Ext::RenegotiationInfo},
       {Ext::SupportedGroups, {0x001D, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101}},
       {Ext::EcPointFormats},
       {Ext::SessionTicket},
       {Ext::Alpn},
       {Ext::StatusRequest},
       {Ext::DelegatedCredentials, {0x0403, 0x0503, 0x0603, 0x0203}},
       {Ext::KeyShare, {}, {}, kKeyShareP256},
       {Ext::SupportedVersions, {0x0304, 0x0303}},
       {Ext::SignatureAlgorithms,
        {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201}},
       {Ext::PskKeyExchangeModes},
       {Ext::RecordSizeLimit, {}, {}, 16385},
       {Ext::EchGrease, {0x0001, 0x0003}, {0x00EF}}},
      false};
  static const Profile safari{kSafariCiphers, safari_extensions(true), false};
  static const Profile ios{{0x0A0A, 0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F,
                            0xCCA8, 0xC024, 0xC023, 0xC00A, 0xC009, 0xC028, 0xC027, 0xC014, 0xC013,
                            0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0xC008, 0xC012, 0x000A},
                           safari_extensions(false),
                           false};
  static const Profile edge{kChromeCiphers, chrome_extensions(true), false};
  switch (p) {
    case RealityProfile::Chrome:
      return chrome;
    case RealityProfile::Firefox:
      return firefox;
    case RealityProfile::Safari:
      return safari;
    case RealityProfile::Ios:
      return ios;
    case RealityProfile::Edge:
      return edge;
  }
  return chrome;
}

void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}
void put_random(std::vector<std::uint8_t>& out, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  RAND_bytes(out.data() + at, n);
}

struct Grease {
  std::uint16_t cipher, group, ext1, ext2, version;
};

koru_common::Result<std::vector<std::uint8_t>, TransportError> p256_point() {
  bssl::UniquePtr<EC_KEY> key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  if (!key || !EC_KEY_generate_key(key.get()))
    return fail(TransportError::config("P-256 key generation: " + tls::boring_stream::error_queue_text()));
  std::vector<std::uint8_t> point(65);
  const std::size_t n =
      EC_POINT_point2oct(EC_KEY_get0_group(key.get()), EC_KEY_get0_public_key(key.get()),
                         POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(), nullptr);
  if (n == 0)
    return fail(TransportError::config("P-256 key share: " + tls::boring_stream::error_queue_text()));
  point.resize(n);
  if (point.size() >= 65536) return fail(TransportError::config("P-256 key share is too long"));
  return point;
}

}  // namespace

std::uint32_t secure_random_u32() {
  std::uint32_t v = 0;
  RAND_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

std::uint16_t grease_value(std::uint8_t b) noexcept {
  return static_cast<std::uint16_t>((b & 0xF0) * 0x0101 + 0x0A0A);
}

koru_common::Result<std::vector<std::uint8_t>, TransportError> build_client_hello(
    const ClientHelloInputs& in, const RandomSource& random) {
  const Profile& profile = profile_of(in.profile);
  const bool pq = in.hybrid_encapsulation_key.has_value();
  if (in.server_name.size() >= 65533) return fail(TransportError::config("SNI is too long"));

  Grease g{};
  g.cipher = grease_value(static_cast<std::uint8_t>(random()));
  g.group = grease_value(static_cast<std::uint8_t>(random()));
  g.ext1 = grease_value(static_cast<std::uint8_t>(random()));
  g.ext2 = grease_value(static_cast<std::uint8_t>(random()));
  if (g.ext2 == g.ext1) g.ext2 ^= 0x1010;
  g.version = grease_value(static_cast<std::uint8_t>(random()));

  std::vector<Entry> order = profile.extensions;
  if (profile.shuffle) {
    std::vector<std::size_t> movable;
    for (std::size_t i = 0; i < order.size(); ++i)
      if (order[i].kind != Ext::Grease && order[i].kind != Ext::Padding) movable.push_back(i);
    for (std::size_t i = movable.size(); i-- > 1;) {
      const std::size_t j = random() % (i + 1);
      std::swap(order[movable[i]], order[movable[j]]);
    }
  }

  const std::size_t hybrid_extra = pq ? 1226 : 0;
  std::vector<std::uint8_t> body;
  body.reserve(1024 + hybrid_extra);
  put_u16(body, 0x0303);
  put_bytes(body, in.client_random);
  put_u8(body, 32);
  body.resize(body.size() + 32, 0);
  put_u16(body, static_cast<std::uint16_t>(profile.ciphers.size() * 2));
  for (std::uint16_t c : profile.ciphers) put_u16(body, c == kGreaseMark ? g.cipher : c);
  put_u8(body, 0x01);
  put_u8(body, 0x00);

  std::vector<std::uint8_t> exts;
  exts.reserve(768 + hybrid_extra);
  bool first_grease_done = false;
  for (const Entry& e : order) {
    const std::size_t running = 4 + body.size() + 2 + exts.size();
    std::uint16_t type = 0;
    std::vector<std::uint8_t> b;
    switch (e.kind) {
      case Ext::Grease:
        type = first_grease_done ? g.ext2 : g.ext1;
        if (first_grease_done) put_u8(b, 0x00);
        first_grease_done = true;
        break;
      case Ext::ServerName:
        type = 0x0000;
        put_u16(b, static_cast<std::uint16_t>(in.server_name.size() + 3));
        put_u8(b, 0x00);
        put_u16(b, static_cast<std::uint16_t>(in.server_name.size()));
        b.insert(b.end(), in.server_name.begin(), in.server_name.end());
        break;
      case Ext::ExtendedMasterSecret:
        type = 0x0017;
        break;
      case Ext::RenegotiationInfo:
        type = 0xFF01;
        put_u8(b, 0x00);
        break;
      case Ext::SupportedGroups: {
        type = 0x000A;
        std::vector<std::uint16_t> groups;
        for (std::uint16_t v : e.values) groups.push_back(v == kGreaseMark ? g.group : v);
        if (pq) {
          const bool leading_grease = !e.values.empty() && e.values.front() == kGreaseMark;
          groups.insert(groups.begin() + (leading_grease ? 1 : 0), kX25519MlKem768);
        }
        if (groups.size() * 2 > 65535)
          return fail(TransportError::config("supported_groups list is too long"));
        put_u16(b, static_cast<std::uint16_t>(groups.size() * 2));
        for (std::uint16_t v : groups) put_u16(b, v);
        break;
      }
      case Ext::EcPointFormats:
        type = 0x000B;
        put_u8(b, 0x01);
        put_u8(b, 0x00);
        break;
      case Ext::SessionTicket:
        type = 0x0023;
        break;
      case Ext::Alpn: {
        type = 0x0010;
        static const std::string kDefault[] = {"h2", "http/1.1"};
        std::span<const std::string> protocols =
            in.alpn.empty() ? std::span<const std::string>(kDefault) : in.alpn;
        std::vector<std::uint8_t> list;
        for (const std::string& p : protocols) {
          if (p.size() > 255) return fail(TransportError::config("ALPN protocol id '" + p + "' is too long"));
          put_u8(list, static_cast<std::uint8_t>(p.size()));
          list.insert(list.end(), p.begin(), p.end());
        }
        if (list.size() > 65535) return fail(TransportError::config("ALPN protocol list is too long"));
        put_u16(b, static_cast<std::uint16_t>(list.size()));
        put_bytes(b, list);
        break;
      }
      case Ext::StatusRequest:
        type = 0x0005;
        put_bytes(b, std::array<std::uint8_t, 5>{0x01, 0x00, 0x00, 0x00, 0x00});
        break;
      case Ext::SignatureAlgorithms:
      case Ext::DelegatedCredentials:
        type = e.kind == Ext::SignatureAlgorithms ? 0x000D : 0x0022;
        put_u16(b, static_cast<std::uint16_t>(e.values.size() * 2));
        for (std::uint16_t v : e.values) put_u16(b, v);
        break;
      case Ext::SignedCertificateTimestamp:
        type = 0x0012;
        break;
      case Ext::KeyShare: {
        type = 0x0033;
        std::vector<std::uint8_t> shares;
        if (e.param & kKeyShareGrease) {
          put_u16(shares, g.group);
          put_u16(shares, 1);
          put_u8(shares, 0x00);
        }
        if (pq) {
          const std::size_t len = in.hybrid_encapsulation_key->size() + 32;
          if (len > 65535) return fail(TransportError::config("X25519MLKEM768 key share is too long"));
          put_u16(shares, kX25519MlKem768);
          put_u16(shares, static_cast<std::uint16_t>(len));
          put_bytes(shares, *in.hybrid_encapsulation_key);
          put_bytes(shares, in.hybrid_x25519_public);
        }
        put_u16(shares, 0x001D);
        put_u16(shares, 32);
        put_bytes(shares, in.x25519_public);
        if (e.param & kKeyShareP256) {
          auto point = p256_point();
          if (!point) return fail(std::move(point.error()));
          put_u16(shares, 0x0017);
          put_u16(shares, static_cast<std::uint16_t>(point->size()));
          put_bytes(shares, *point);
        }
        if (shares.size() >= 65536)
          return fail(TransportError::config("ClientHello key_share list is too long"));
        put_u16(b, static_cast<std::uint16_t>(shares.size()));
        put_bytes(b, shares);
        break;
      }
      case Ext::PskKeyExchangeModes:
        type = 0x002D;
        put_u8(b, 0x01);
        put_u8(b, 0x01);
        break;
      case Ext::SupportedVersions:
        type = 0x002B;
        put_u8(b, static_cast<std::uint8_t>(e.values.size() * 2));
        for (std::uint16_t v : e.values) put_u16(b, v == kGreaseMark ? g.version : v);
        break;
      case Ext::CompressCertificate:
        type = 0x001B;
        put_u8(b, 0x02);
        put_u16(b, e.param);
        break;
      case Ext::ApplicationSettings:
        type = 0x4469;
        put_bytes(b, std::array<std::uint8_t, 5>{0x00, 0x03, 0x02, 'h', '2'});
        break;
      case Ext::EchGrease: {
        type = 0xFE0D;
        put_u8(b, 0x00);
        put_u16(b, 0x0001);
        put_u16(b, e.values[random() % e.values.size()]);
        put_u8(b, static_cast<std::uint8_t>(random()));
        put_u16(b, 0x0020);
        put_random(b, 32);
        const std::uint16_t payload = e.values2[random() % e.values2.size()];
        put_u16(b, payload);
        put_random(b, payload);
        break;
      }
      case Ext::RecordSizeLimit:
        type = 0x001C;
        put_u16(b, e.param);
        break;
      case Ext::Padding:
        if (running < 256 || running > 511) continue;
        type = 0x0015;
        b.assign(running <= 507 ? 508 - running : 1, 0);
        break;
    }
    if (b.size() > 65535)
      return fail(TransportError::config("ClientHello extension " + std::to_string(type) + " is too long"));
    put_u16(exts, type);
    put_u16(exts, static_cast<std::uint16_t>(b.size()));
    put_bytes(exts, b);
  }
  if (exts.size() > 65535) return fail(TransportError::config("ClientHello extensions are too long"));
  put_u16(body, static_cast<std::uint16_t>(exts.size()));
  put_bytes(body, exts);

  std::vector<std::uint8_t> message;
  message.reserve(4 + body.size());
  put_u8(message, 0x01);
  put_u8(message, static_cast<std::uint8_t>(body.size() >> 16));
  put_u16(message, static_cast<std::uint16_t>(body.size()));
  put_bytes(message, body);
  return message;
}

}  // namespace koru_transport::reality_hello
