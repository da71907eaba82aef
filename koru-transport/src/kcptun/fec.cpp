#include "koru_transport/kcptun/fec.hpp"

#include <algorithm>
#include <cstring>

namespace koru_transport::kcptun {

namespace {

struct Gf {
  std::array<std::uint8_t, 512> exp{};
  std::array<int, 256> log{};
  std::vector<std::uint8_t> mul;  // 256 x 256
  Gf() : mul(65536) {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x);
      log[static_cast<std::size_t>(x)] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[static_cast<std::size_t>(i)] = exp[static_cast<std::size_t>(i - 255)];
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b)
        mul[static_cast<std::size_t>(a * 256 + b)] =
            (a == 0 || b == 0) ? 0
                               : exp[static_cast<std::size_t>(log[static_cast<std::size_t>(a)] +
                                                              log[static_cast<std::size_t>(b)])];
  }
  std::uint8_t m(std::uint8_t a, std::uint8_t b) const { return mul[a * 256u + b]; }
  std::uint8_t inv(std::uint8_t a) const { return exp[static_cast<std::size_t>(255 - log[a])]; }
  std::uint8_t pow(std::uint8_t a, std::size_t n) const {
    if (n == 0) return 1;
    if (a == 0) return 0;
    return exp[static_cast<std::size_t>((log[a] * n) % 255)];
  }
};

const Gf& gf() {
  static const Gf g;
  return g;
}

// Inverts an n x n matrix in place (Gauss-Jordan); false when singular.
bool invert(std::vector<std::uint8_t>& a, std::size_t n) {
  const Gf& g = gf();
  std::vector<std::uint8_t> inv(n * n, 0);
  for (std::size_t i = 0; i < n; ++i) inv[i * n + i] = 1;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t pivot = c;
    while (pivot < n && a[pivot * n + c] == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != c)
      for (std::size_t k = 0; k < n; ++k) {
        std::swap(a[pivot * n + k], a[c * n + k]);
        std::swap(inv[pivot * n + k], inv[c * n + k]);
      }
    const std::uint8_t f = g.inv(a[c * n + c]);
    for (std::size_t k = 0; k < n; ++k) {
      a[c * n + k] = g.m(a[c * n + k], f);
      inv[c * n + k] = g.m(inv[c * n + k], f);
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c || a[r * n + c] == 0) continue;
      const std::uint8_t e = a[r * n + c];
      for (std::size_t k = 0; k < n; ++k) {
        a[r * n + k] ^= g.m(e, a[c * n + k]);
        inv[r * n + k] ^= g.m(e, inv[c * n + k]);
      }
    }
  }
  a = std::move(inv);
  return true;
}

// out ^= coef * in, over the whole length.
void mul_add(std::uint8_t coef, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  if (coef == 0) return;
  const std::uint8_t* row = gf().mul.data() + coef * 256u;
  for (std::size_t i = 0; i < n; ++i) out[i] ^= row[in[i]];
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

}  // namespace

std::optional<ReedSolomon> ReedSolomon::create(std::size_t data, std::size_t parity) {
  if (data < 1 || parity < 1 || data + parity > 256) return std::nullopt;
  const std::size_t s = data + parity;
  const Gf& g = gf();
  std::vector<std::uint8_t> vm(s * data);
  for (std::size_t r = 0; r < s; ++r)
    for (std::size_t c = 0; c < data; ++c) vm[r * data + c] = g.pow(static_cast<std::uint8_t>(r), c);
  std::vector<std::uint8_t> top(vm.begin(), vm.begin() + static_cast<std::ptrdiff_t>(data * data));
  if (!invert(top, data)) return std::nullopt;
  std::vector<std::uint8_t> matrix(s * data, 0);
  for (std::size_t r = 0; r < s; ++r)
    for (std::size_t c = 0; c < data; ++c) {
      std::uint8_t acc = 0;
      for (std::size_t k = 0; k < data; ++k) acc ^= g.m(vm[r * data + k], top[k * data + c]);
      matrix[r * data + c] = acc;
    }
  return ReedSolomon(data, parity, std::move(matrix));
}

bool ReedSolomon::encode(std::span<const std::span<const std::uint8_t>> data,
                         std::span<const std::span<std::uint8_t>> parity) const {
  if (data.size() != data_ || parity.size() != parity_ || data.empty()) return false;
  const std::size_t len = data[0].size();
  if (len == 0) return false;
  for (auto d : data)
    if (d.size() != len) return false;
  for (auto p : parity)
    if (p.size() != len) return false;
  for (std::size_t i = 0; i < parity_; ++i) {
    std::memset(parity[i].data(), 0, len);
    const std::uint8_t* row = matrix_.data() + (data_ + i) * data_;
    for (std::size_t c = 0; c < data_; ++c) mul_add(row[c], data[c].data(), parity[i].data(), len);
  }
  return true;
}

bool ReedSolomon::reconstruct(std::span<std::vector<std::uint8_t>> shards,
                              std::span<const bool> present) const {
  const std::size_t s = data_ + parity_;
  if (shards.size() != s || present.size() != s) return false;
  std::vector<std::size_t> rows;
  std::size_t len = 0;
  for (std::size_t i = 0; i < s && rows.size() < data_; ++i)
    if (present[i]) {
      rows.push_back(i);
      len = shards[i].size();
    }
  if (rows.size() < data_ || len == 0) return false;
  for (std::size_t r : rows)
    if (shards[r].size() != len) return false;
  bool missing = false;
  for (std::size_t i = 0; i < data_; ++i) missing |= !present[i];
  if (!missing) return true;
  std::vector<std::uint8_t> sub(data_ * data_);
  for (std::size_t i = 0; i < data_; ++i)
    std::copy_n(matrix_.begin() + static_cast<std::ptrdiff_t>(rows[i] * data_), data_,
                sub.begin() + static_cast<std::ptrdiff_t>(i * data_));
  if (!invert(sub, data_)) return false;
  for (std::size_t j = 0; j < data_; ++j) {
    if (present[j]) continue;
    std::vector<std::uint8_t> out(len, 0);
    for (std::size_t k = 0; k < data_; ++k)
      mul_add(sub[j * data_ + k], shards[rows[k]].data(), out.data(), len);
    shards[j] = std::move(out);
  }
  return true;
}

std::uint32_t fec_seq_bound(std::uint32_t s) noexcept { return 0xFFFFFFFFu - (0xFFFFFFFFu % s); }

FecEncoder::FecEncoder(std::size_t data, std::size_t parity, std::size_t header_offset)
    : d_(data),
      p_(parity),
      s_(data + parity),
      h_(header_offset),
      bound_(fec_seq_bound(static_cast<std::uint32_t>(data + parity))),
      cache_(data + parity, std::vector<std::uint8_t>(1500, 0)),
      codec_(*ReedSolomon::create(data, parity)) {}

std::vector<std::vector<std::uint8_t>> FecEncoder::encode(std::span<const std::uint8_t> pkt,
                                                          Clock::time_point now) {
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t> d(h_ + 8 + pkt.size(), 0);
  auto put32 = [](std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(d.data() + h_, next_);
  d[h_ + 4] = static_cast<std::uint8_t>(kFecData);
  d[h_ + 5] = 0;
  const std::size_t size = pkt.size() + 2;
  d[h_ + 6] = static_cast<std::uint8_t>(size);
  d[h_ + 7] = static_cast<std::uint8_t>(size >> 8);
  std::copy(pkt.begin(), pkt.end(), d.begin() + static_cast<std::ptrdiff_t>(h_ + 8));
  next_ = (next_ + 1) % bound_;
  cache_[fill_] = d;
  ++fill_;
  max_ = std::max(max_, d.size());
  out.push_back(std::move(d));
  if (fill_ == d_) {
    bool parity = last_ && now - *last_ < std::chrono::milliseconds(500);
    if (parity) {
      for (auto& c : cache_) c.resize(max_, 0);
      const std::size_t off = h_ + 6;
      std::vector<std::span<const std::uint8_t>> data;
      std::vector<std::span<std::uint8_t>> par;
      for (std::size_t i = 0; i < d_; ++i) data.emplace_back(cache_[i].data() + off, max_ - off);
      for (std::size_t i = d_; i < s_; ++i) par.emplace_back(cache_[i].data() + off, max_ - off);
      parity = max_ > off && codec_.encode(data, par);
      if (parity) {
        for (std::size_t i = d_; i < s_; ++i) {
          put32(cache_[i].data() + h_, next_);
          cache_[i][h_ + 4] = static_cast<std::uint8_t>(kFecParity);
          cache_[i][h_ + 5] = 0;
          next_ = (next_ + 1) % bound_;
          out.emplace_back(cache_[i].begin(), cache_[i].begin() + static_cast<std::ptrdiff_t>(max_));
        }
      }
    }
    if (!parity) next_ = static_cast<std::uint32_t>((std::uint64_t{next_} + p_) % bound_);
    fill_ = 0;
    max_ = 0;
  }
  last_ = now;
  return out;
}

void ShapeRing::push(FecRecord r) {
  records[write] = r;
  write = (write + 1) % kSize;
  if (count == kSize)
    head = (head + 1) % kSize;
  else
    ++count;
}

std::optional<std::size_t> detect_run_length(const ShapeRing& ring, bool data) {
  if (ring.count <= 2) return std::nullopt;
  std::vector<FecRecord> recs;
  recs.reserve(ring.count);
  for (std::size_t i = 0; i < ring.count; ++i)
    recs.push_back(ring.records[(ring.head + i) % ShapeRing::kSize]);
  std::uint32_t m = recs[0].seqid;
  for (const auto& r : recs)
    if (static_cast<std::int32_t>(r.seqid - m) < 0) m = r.seqid;
  std::stable_sort(recs.begin(), recs.end(), [m](const FecRecord& a, const FecRecord& b) {
    return static_cast<std::uint32_t>(a.seqid - m) < static_cast<std::uint32_t>(b.seqid - m);
  });
  std::optional<std::size_t> run;
  for (std::size_t i = 0; i + 1 < recs.size(); ++i) {
    const FecRecord& a = recs[i];
    const FecRecord& b = recs[i + 1];
    if (b.seqid != a.seqid + 1) return std::nullopt;
    if (!run) {
      if (a.is_data != data && b.is_data == data) run = 1;
    } else if (b.is_data == data) {
      ++*run;
    } else {
      return run;
    }
  }
  return std::nullopt;
}

FecDecoder::FecDecoder(std::size_t data, std::size_t parity)
    : d_(data),
      p_(parity),
      s_(data + parity),
      bound_(fec_seq_bound(static_cast<std::uint32_t>(data + parity))),
      codec_(*ReedSolomon::create(data, parity)) {}

FecDecoder::Output FecDecoder::decode(std::span<const std::uint8_t> pkt) {
  Output out;
  const std::uint32_t seq = le32(pkt.data());
  const std::uint16_t type = static_cast<std::uint16_t>(pkt[4] | (pkt[5] << 8));
  const bool is_data = type == kFecData;
  if (is_data) out.immediate.emplace(pkt.begin() + 8, pkt.end());
  ring_.push({is_data, seq});
  if (seq >= bound_) return out;
  const std::size_t slot = seq % s_;
  if ((slot < d_) != is_data) mismatch_ = true;
  if (mismatch_) {
    const auto dd = detect_run_length(ring_, true);
    const auto pp = detect_run_length(ring_, false);
    if (dd && pp && *dd >= 1 && *pp >= 1 && *dd + *pp <= 256) {
      if (*dd != d_ || *pp != p_) {
        d_ = *dd;
        p_ = *pp;
        s_ = d_ + p_;
        groups_.clear();
        if (auto c = ReedSolomon::create(d_, p_)) codec_ = std::move(*c);
        bound_ = fec_seq_bound(static_cast<std::uint32_t>(s_));
      }
      mismatch_ = false;
    }
    return out;
  }
  const std::uint32_t g = seq / static_cast<std::uint32_t>(s_);
  Group& group = groups_[g];
  if (!group.seen.insert(seq).second) return out;
  group.shards.emplace_back(pkt.begin(), pkt.end());
  if (group.shards.size() >= d_) {
    std::vector<std::vector<std::uint8_t>> places(s_);
    std::vector<bool> present_v(s_, false);
    std::vector<bool> filled(s_, false);
    std::size_t data_count = 0, longest = 0;
    for (const auto& sh : group.shards) {
      const std::size_t sl = le32(sh.data()) % s_;
      const bool d = (sh[4] | (sh[5] << 8)) == kFecData;
      if (d) {
        ++data_count;
        present_v[sl] = true;
      }
      places[sl].assign(sh.begin() + 6, sh.end());
      filled[sl] = true;
      longest = std::max(longest, sh.size() - 6);
    }
    group.shards.clear();
    group.seen.clear();
    if (data_count < d_) {
      std::unique_ptr<bool[]> present(new bool[s_]);
      for (std::size_t i = 0; i < s_; ++i) {
        present[i] = filled[i];
        if (filled[i]) places[i].resize(longest, 0);
      }
      if (codec_.reconstruct(places, std::span<const bool>(present.get(), s_))) {
        for (std::size_t j = 0; j < d_; ++j) {
          if (present_v[j] || places[j].empty()) continue;
          const auto& r = places[j];
          if (r.size() <= 1) continue;
          const std::size_t z = r[0] | (r[1] << 8);
          if (z > 1 && z <= r.size())
            out.rebuilt.emplace_back(r.begin() + 2, r.begin() + static_cast<std::ptrdiff_t>(z));
        }
      }
    }
  }
  // Group order in wrapping arithmetic: the product is taken modulo 2^32.
  const auto S = static_cast<std::uint32_t>(s_);
  auto ahead = [S](std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>((a - b) * S); };
  if (ahead(g, static_cast<std::uint32_t>(newest_)) > 0) newest_ = static_cast<std::int32_t>(g);
  for (auto it = groups_.begin(); it != groups_.end();) {
    if (ahead(static_cast<std::uint32_t>(newest_), it->first) > static_cast<std::int32_t>(3 * S))
      it = groups_.erase(it);
    else
      ++it;
  }
  return out;
}

}  // namespace koru_transport::kcptun
