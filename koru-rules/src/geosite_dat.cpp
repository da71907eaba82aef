// geosite.dat: the protobuf list of categories published for V2Ray-compatible
// tools, read by a hand-written wire walker. Fields this reader does not know
// are skipped by their wire type; any malformed structure fails the whole file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "koru_common/log.hpp"
#include "koru_rules/geosite.hpp"
#include "koru_trie/text.hpp"

namespace koru_rules::geosite {
namespace {

constexpr std::string_view kTarget = "koru_rules::geosite_dat";

// The protobuf group markers, wire types 3 and 4, have no entry here; next rejects them along with
// 6 and 7.
enum class Wire : std::uint8_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

// A reused Field keeps varint or bytes from an earlier call, so test wire before reading either.
// bytes points into the input and owns nothing.
struct Field {
  std::uint64_t number;
  Wire wire;
  std::uint64_t varint = 0;             // Varint
  std::span<const std::uint8_t> bytes;  // Bytes
};

// Walks the fields of one message; false on malformed data.
class Walker {
 public:
  explicit Walker(std::span<const std::uint8_t> m) : m_(m) {}
  bool done() const noexcept { return pos_ >= m_.size(); }

  // Reads the next field; false when the data is malformed.
  bool next(Field& f) {
    std::uint64_t key;
    if (!varint(key)) return false;
    // The low three bits are the wire type, the rest the number: key 0x12 is field 2 of type 2.
    f.number = key >> 3;
    if (f.number == 0) return false;
    switch (key & 7) {
      case 0:
        f.wire = Wire::Varint;
        return varint(f.varint);
      case 1:
        f.wire = Wire::Fixed64;
        return skip(8);
      case 2: {
        f.wire = Wire::Bytes;
        std::uint64_t len;
        // len is compared with the bytes left, not added to pos_, because a huge len could wrap
        // the sum.
        if (!varint(len) || len > m_.size() - pos_) return false;
        f.bytes = m_.subspan(pos_, static_cast<std::size_t>(len));
        pos_ += static_cast<std::size_t>(len);
        return true;
      }
      case 5:
        f.wire = Wire::Fixed32;
        return skip(4);
      default:
        return false;
    }
  }

 private:
  // Each byte carries seven bits, lowest group first, and its top bit says that more follow: AC 02
  // gives 44 + (2 << 7) = 300. Input that ends early is a failure.
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= m_.size()) return false;
      const std::uint8_t b = m_[pos_++];
      if (i == 9 && b > 1) return false;  // more than 64 bits
      v |= std::uint64_t(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  bool skip(std::size_t n) {
    if (n > m_.size() - pos_) return false;
    pos_ += n;
    return true;
  }

  std::span<const std::uint8_t> m_;
  std::size_t pos_ = 0;
};

std::optional<std::string_view> utf8_text(std::span<const std::uint8_t> b) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  if (!koru_trie::text::is_utf8(s)) return std::nullopt;
  return s;
}

// type starts at 0, the keyword type, because protobuf encoders may leave out a zero.
struct Domain {
  std::uint64_t type = 0;
  std::optional<std::string> value;
  std::vector<std::string> attributes;
};

// If a field repeats, the last type or value wins, while attributes add up. A known field with the
// wrong wire type fails the message.
bool parse_domain(std::span<const std::uint8_t> msg, Domain& d) {
  Walker w(msg);
  Field f;
  while (!w.done()) {
    if (!w.next(f)) return false;
    if (f.number == 1) {
      if (f.wire != Wire::Varint) return false;
      d.type = f.varint;
    } else if (f.number == 2) {
      if (f.wire != Wire::Bytes) return false;
      auto text = utf8_text(f.bytes);
      if (!text) return false;
      d.value = std::string(*text);  // folded by type below: expressions keep their escapes
    } else if (f.number == 3) {
      if (f.wire != Wire::Bytes) return false;
      Walker aw(f.bytes);
      Field af;
      std::optional<std::string> key;
      while (!aw.done()) {
        if (!aw.next(af)) return false;
        if (af.number == 1) {
          if (af.wire != Wire::Bytes) return false;
          auto text = utf8_text(af.bytes);
          if (!text) return false;
          key = koru_trie::text::ascii_lowercase(koru_trie::text::trim(*text));
        }
      }
      // A blank key is dropped, as it would yield a set name such as "cn@".
      if (key && !key->empty()) d.attributes.push_back(std::move(*key));
    }
  }
  return true;
}

}  // namespace

// Categories with the same code are merged here, whereas in read_mrs the later one replaces the
// earlier. Empty input is a valid message and gives no sets.
koru_common::Result<GeoSiteSets, GeositeError> read_dat(std::span<const std::uint8_t> data,
                                                        const std::optional<WantedCodes>& wanted) {
  GeoSiteSets sets;
  std::uint64_t empty_values = 0, bad_regexes = 0;
  Walker top(data);
  Field f;
  std::vector<std::span<const std::uint8_t>> domain_msgs;
  while (!top.done()) {
    if (!top.next(f)) return koru_common::fail(GeositeError::unrecognised());
    if (f.number != 1 || f.wire != Wire::Bytes) continue;
    // one category
    Walker cw(f.bytes);
    Field cf;
    std::optional<std::string> code;
    domain_msgs.clear();
    while (!cw.done()) {
      if (!cw.next(cf)) return koru_common::fail(GeositeError::unrecognised());
      if (cf.number == 1) {
        if (cf.wire != Wire::Bytes) return koru_common::fail(GeositeError::unrecognised());
        auto text = utf8_text(cf.bytes);
        if (!text) return koru_common::fail(GeositeError::unrecognised());
        code = koru_trie::text::ascii_lowercase(*text);
      } else if (cf.number == 2) {
        if (cf.wire != Wire::Bytes) return koru_common::fail(GeositeError::unrecognised());
        // Only collected for now: the code may come after its domains, and the filter and the set
        // names need it.
        domain_msgs.push_back(cf.bytes);
      }
    }
    // The filter sees the bare code, so wanting "cn" also keeps "cn@ads". A category without a
    // code is not kept.
    const bool keep = code && (!wanted || wanted->contains(*code));
    for (auto msg : domain_msgs) {
      Domain d;
      // Parsed before the keep test, so a malformed entry in an unwanted category still fails the
      // file.
      if (!parse_domain(msg, d)) return koru_common::fail(GeositeError::unrecognised());
      if (!keep) continue;
      if (!d.value || d.value->empty()) {
        ++empty_values;
        continue;
      }
      // Domains and keywords are stored in lower case. An expression keeps its
      // spelling (folding it would turn \D into \d or \W into \w) and is
      // matched without regard to case instead.
      if (d.type != 1) *d.value = koru_trie::text::ascii_lowercase(*d.value);
      // An entry of "cn" with the attribute "ads" goes into both "cn" and "cn@ads".
      std::vector<std::string> targets = {*code};
      for (const auto& a : d.attributes) targets.push_back(*code + "@" + a);
      for (const auto& set : targets) {
        switch (d.type) {
          case 0:
            sets.add_keyword(set, *d.value);
            break;
          case 1:
            // A bad expression fails for each target, so it is counted at the first one only, once
            // per entry.
            if (!sets.add_regex(set, *d.value) && &set == &targets.front()) ++bad_regexes;
            break;
          case 2:
            // In the V2Ray schema type 2 covers a domain with its subdomains and type 3 the exact
            // name: a.com is stored as "+.a.com" or as "a.com".
            sets.add_domain(set, "+." + *d.value);
            break;
          case 3:
            sets.add_domain(set, *d.value);
            break;
          default:
            break;
        }
      }
    }
  }
  if (empty_values > 0)
    koru_common::log::warn(kTarget, fmt::format("geosite.dat: skipped {} empty-value entries", empty_values));
  if (bad_regexes > 0)
    koru_common::log::warn(kTarget,
                           fmt::format("geosite.dat: skipped {} invalid regex patterns", bad_regexes));
  // Sealing waits until here because a later category may repeat a code and add to the same trie.
  sets.seal_all();
  return sets;
}

}  // namespace koru_rules::geosite
