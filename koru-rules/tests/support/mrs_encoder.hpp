#pragma once
// A small writer of MRS files for tests: native files with string or address
// entries, zstd-form files with a LOUDS domain set or a range list, and the
// geosite.mrs body. Only tests write MRS; the product only reads it.

#include <zstd.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mrs_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes zstd_compress(const Bytes& in, int level = 3) {
  Bytes out(ZSTD_compressBound(in.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

inline void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
inline void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
}
inline void put_u64(Bytes& b, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
}
inline void put_text(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// 16-bit length + text entries.
inline Bytes string_entries(const std::vector<std::string>& entries) {
  Bytes b;
  for (const auto& e : entries) {
    put_u16(b, static_cast<std::uint16_t>(e.size()));
    put_text(b, e);
  }
  return b;
}

struct IpEntry {
  Bytes address;  // 4 or 16 bytes
  std::uint8_t prefix;
};
inline Bytes ip_entries(const std::vector<IpEntry>& entries) {
  Bytes b;
  for (const auto& e : entries) {
    b.push_back(static_cast<std::uint8_t>(e.address.size()));
    b.insert(b.end(), e.address.begin(), e.address.end());
    b.push_back(e.prefix);
  }
  return b;
}

// "MRS!", version, behaviour, 4 reserved bytes, then the compressed payload.
inline Bytes native_file(std::uint8_t behavior, const Bytes& payload, std::uint8_t version = 1) {
  Bytes b = {'M', 'R', 'S', '!', version, behavior, 0xAA, 0xBB, 0xCC, 0xDD};
  Bytes z = zstd_compress(payload);
  b.insert(b.end(), z.begin(), z.end());
  return b;
}

// The decompressed zstd-form payload: header, extra block, set data.
inline Bytes zstd_form_payload(std::uint8_t behavior, const Bytes& set_data, std::int64_t count = 0,
                               const Bytes& extra = {}) {
  Bytes b = {0x4D, 0x52, 0x53, 0x01, behavior};
  put_u64(b, static_cast<std::uint64_t>(count));
  put_u64(b, extra.size());
  b.insert(b.end(), extra.begin(), extra.end());
  b.insert(b.end(), set_data.begin(), set_data.end());
  return b;
}

// LOUDS encoding of a set of keys (byte strings): breadth-first nodes, per node
// one 0-bit per child label and a closing 1-bit; leaves mark key ends.
inline Bytes louds_domain_set(const std::vector<std::string>& keys) {
  struct Node {
    std::map<std::uint8_t, int> kids;
    bool leaf = false;
  };
  std::vector<Node> trie(1);
  for (const auto& k : keys) {
    int n = 0;
    for (char ch : k) {
      auto c = static_cast<std::uint8_t>(ch);
      auto it = trie[n].kids.find(c);
      if (it == trie[n].kids.end()) {
        trie.emplace_back();
        it = trie[n].kids.emplace(c, static_cast<int>(trie.size()) - 1).first;
      }
      n = it->second;
    }
    trie[n].leaf = true;
  }
  std::vector<int> order = {0};
  for (std::size_t j = 0; j < order.size(); ++j)
    for (auto& [c, kid] : trie[order[j]].kids) order.push_back(kid);
  std::vector<bool> bits, leaves;
  Bytes labels;
  for (int old : order) {
    leaves.push_back(trie[old].leaf);
    for (auto& [c, kid] : trie[old].kids) {
      bits.push_back(false);
      labels.push_back(c);
    }
    bits.push_back(true);
  }
  auto words = [](const std::vector<bool>& v) {
    std::vector<std::uint64_t> w((v.size() + 63) / 64 + (v.empty() ? 1 : 0));
    for (std::size_t i = 0; i < v.size(); ++i)
      if (v[i]) w[i / 64] |= std::uint64_t{1} << (i % 64);
    return w;
  };
  Bytes b = {1};
  for (const auto& w : {words(leaves), words(bits)}) {
    put_u64(b, w.size());
    for (std::uint64_t x : w) put_u64(b, x);
  }
  put_u64(b, labels.size());
  b.insert(b.end(), labels.begin(), labels.end());
  return b;
}

// A key as the domain set stores it: the pattern reversed byte-wise (ASCII).
inline std::string stored_key(std::string_view pattern) {
  std::string k(pattern.rbegin(), pattern.rend());
  return k;
}

inline Bytes ipcidr_set(const std::vector<std::pair<Bytes, Bytes>>& ranges) {
  Bytes b = {1};
  put_u64(b, ranges.size());
  for (const auto& [from, to] : ranges) {
    b.insert(b.end(), from.begin(), from.end());
    b.insert(b.end(), to.begin(), to.end());
  }
  return b;
}

inline Bytes v4_mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

}  // namespace mrs_test
