#include "koru_config/mmdb.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace koru_config::mmdb {
namespace {

constexpr std::string_view kMarker = "\xAB\xCD\xEFMaxMind.com";
constexpr int kMaxDepth = 32;
// Values one decode may produce: pointers can make a small file expand into
// a huge tree, so a decode stops once this many values were made.
constexpr std::size_t kMaxValues = std::size_t{1} << 16;

// Decodes one value of the data-section format. Pointers are relative to
// `base`; every read is bounds-checked against [base, end).
class Decoder {
 public:
  Decoder(std::string_view bytes, std::size_t base, std::size_t end) : b_(bytes), base_(base), end_(end) {}

  bool decode(std::size_t& pos, nlohmann::json& out, int depth = 0) const {
    if (depth > kMaxDepth || pos >= end_ || ++values_ > kMaxValues) return false;
    const auto ctrl = static_cast<unsigned char>(b_[pos++]);
    unsigned type = ctrl >> 5;
    if (type == 1) {  // pointer
      const unsigned ss = (ctrl >> 3) & 3;
      std::uint64_t p = 0;
      std::uint64_t v = ctrl & 7;
      const std::size_t n = ss + 1;
      if (pos + n > end_) return false;
      for (std::size_t i = 0; i < n; ++i) p = (p << 8) | static_cast<unsigned char>(b_[pos + i]);
      pos += n;
      if (ss == 0) p = (v << 8) | p;
      else if (ss == 1) p = ((v << 16) | p) + 2048;
      else if (ss == 2) p = ((v << 24) | p) + 526336;
      std::size_t target = base_ + static_cast<std::size_t>(p);
      return decode(target, out, depth + 1);
    }
    if (type == 0) {
      if (pos >= end_) return false;
      type = 7 + static_cast<unsigned char>(b_[pos++]);
    }
    std::size_t size = ctrl & 0x1F;
    if (size >= 29) {
      const std::size_t n = size - 28;
      if (pos + n > end_) return false;
      std::size_t extra = 0;
      for (std::size_t i = 0; i < n; ++i) extra = (extra << 8) | static_cast<unsigned char>(b_[pos + i]);
      pos += n;
      size = size == 29 ? 29 + extra : size == 30 ? 285 + extra : 65821 + extra;
    }
    const auto need = [&](std::size_t n) { return pos + n <= end_; };
    const auto uint_of = [&](std::size_t n, std::uint64_t& v) {
      if (n > 8 || !need(n)) return false;
      v = 0;
      for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b_[pos + i]);
      pos += n;
      return true;
    };
    switch (type) {
      case 2:  // UTF-8 string
      case 4:  // bytes
        if (!need(size)) return false;
        out = std::string(b_.substr(pos, size));
        pos += size;
        return true;
      case 3:  // double
      case 15: {  // float
        if (size != (type == 3 ? 8u : 4u) || !need(size)) return false;
        std::uint64_t raw = 0;
        uint_of(size, raw);
        if (type == 3) {
          double d;
          std::memcpy(&d, &raw, 8);
          out = d;
        } else {
          const auto r32 = static_cast<std::uint32_t>(raw);
          float f;
          std::memcpy(&f, &r32, 4);
          out = f;
        }
        return true;
      }
      case 5:
      case 6:
      case 9:
      case 8: {
        std::uint64_t v = 0;
        if (!uint_of(size, v)) return false;
        out = v;
        return true;
      }
      case 10: {  // uint128: kept as its bytes
        if (size > 16 || !need(size)) return false;
        out = std::string(b_.substr(pos, size));
        pos += size;
        return true;
      }
      case 7: {  // map
        out = nlohmann::json::object();
        for (std::size_t i = 0; i < size; ++i) {
          nlohmann::json key, value;
          if (!decode(pos, key, depth + 1) || !key.is_string()) return false;
          if (!decode(pos, value, depth + 1)) return false;
          out[key.get<std::string>()] = std::move(value);
        }
        return true;
      }
      case 11: {  // array
        out = nlohmann::json::array();
        for (std::size_t i = 0; i < size; ++i) {
          nlohmann::json value;
          if (!decode(pos, value, depth + 1)) return false;
          out.push_back(std::move(value));
        }
        return true;
      }
      case 14:
        out = size != 0;
        return true;
      default:
        return false;
    }
  }

 private:
  std::string_view b_;
  std::size_t base_;
  std::size_t end_;
  mutable std::size_t values_ = 0;
};

}  // namespace

koru_common::Result<std::shared_ptr<const Database>, std::string> Database::open(std::string bytes) {
  const std::size_t marker = std::string_view(bytes).rfind(kMarker);
  if (marker == std::string_view::npos) return koru_common::fail(std::string("no MaxMind DB metadata marker"));
  const std::size_t meta_start = marker + kMarker.size();
  Decoder decoder(bytes, meta_start, bytes.size());
  nlohmann::json meta;
  std::size_t pos = meta_start;
  if (!decoder.decode(pos, meta) || !meta.is_object())
    return koru_common::fail(std::string("invalid metadata: not a map"));
  const auto uint_field = [&](const char* key, std::uint64_t& out) {
    const auto it = meta.find(key);
    if (it == meta.end() || !it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
  };
  std::uint64_t node_count = 0, record_size = 0, ip_version = 0;
  if (!uint_field("node_count", node_count)) return koru_common::fail(std::string("invalid metadata: node_count"));
  if (!uint_field("record_size", record_size) || (record_size != 24 && record_size != 28 && record_size != 32))
    return koru_common::fail(std::string("invalid metadata: record_size must be 24, 28 or 32"));
  if (!uint_field("ip_version", ip_version) || (ip_version != 4 && ip_version != 6))
    return koru_common::fail(std::string("invalid metadata: ip_version"));
  const std::uint64_t tree_size = node_count * record_size / 4;
  if (tree_size + 16 > marker) return koru_common::fail(std::string("invalid metadata: search tree exceeds the file"));

  std::shared_ptr<Database> db(new Database());
  db->node_count_ = static_cast<std::uint32_t>(node_count);
  db->record_size_ = static_cast<std::uint16_t>(record_size);
  db->ip_version_ = static_cast<std::uint16_t>(ip_version);
  if (const auto it = meta.find("database_type"); it != meta.end() && it->is_string())
    db->database_type_ = it->get<std::string>();
  db->tree_size_ = static_cast<std::size_t>(tree_size);
  db->data_end_ = marker;
  db->bytes_ = std::move(bytes);
  return std::shared_ptr<const Database>(std::move(db));
}

std::uint32_t Database::read_record(std::uint32_t node, int bit) const {
  const std::size_t node_bytes = record_size_ / 4;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data()) + std::size_t{node} * node_bytes;
  switch (record_size_) {
    case 24:
      p += bit * 3;
      return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    case 28:
      if (bit == 0) return ((std::uint32_t{p[3]} & 0xF0) << 20) | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
      return ((std::uint32_t{p[3]} & 0x0F) << 24) | (std::uint32_t{p[4]} << 16) | (std::uint32_t{p[5]} << 8) | p[6];
    default:
      p += bit * 4;
      return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
}

nlohmann::json Database::lookup(const asio::ip::address& ip) const {
  std::array<unsigned char, 16> addr{};
  int bits = 128;
  std::uint32_t node = 0;
  if (ip.is_v4()) {
    const auto v4 = ip.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), addr.begin());
    bits = 32;
    if (ip_version_ == 6) {
      for (int i = 0; i < 96 && node < node_count_; ++i) node = read_record(node, 0);
    }
  } else {
    if (ip_version_ == 4) return nullptr;
    addr = ip.to_v6().to_bytes();
  }
  for (int i = 0; i < bits && node < node_count_; ++i) {
    const int bit = (addr[i / 8] >> (7 - i % 8)) & 1;
    node = read_record(node, bit);
  }
  if (node <= node_count_) return nullptr;
  const std::size_t data_start = tree_size_ + 16;
  const std::size_t offset = data_start + (node - node_count_) - 16;
  if (offset >= data_end_) return nullptr;
  Decoder decoder(bytes_, data_start, data_end_);
  nlohmann::json out;
  std::size_t pos = offset;
  if (!decoder.decode(pos, out)) return nullptr;
  return out;
}

std::optional<std::string> Database::country_code(const asio::ip::address& ip) const {
  const nlohmann::json record = lookup(ip);
  if (!record.is_object()) return std::nullopt;
  const auto country = record.find("country");
  if (country == record.end() || !country->is_object()) return std::nullopt;
  const auto code = country->find("iso_code");
  if (code == country->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

}  // namespace koru_config::mmdb
