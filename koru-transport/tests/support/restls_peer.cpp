#include "support/restls_peer.hpp"

#include <algorithm>

#include <koru_common/crypto/blake3.hpp>

namespace koru_transport::testing {

namespace {

namespace blake3 = koru_common::crypto::blake3;

blake3::Hasher prefix(const RestlsPeer& p, const char* label, std::uint64_t seq) {
  std::uint8_t s[8];
  for (int i = 0; i < 8; ++i) s[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  auto h = blake3::Hasher::keyed(p.key);
  h.update(p.server_random).update(std::string_view(label)).update(s);
  return h;
}

}  // namespace

std::vector<std::uint8_t> RestlsPeer::seal(std::uint64_t seq, std::span<const std::uint8_t> data,
                                           std::uint8_t command, std::uint8_t count,
                                           std::size_t padding) const {
  const std::size_t h = tls12 && server_nonce ? 13 : 5;
  const std::size_t len = (h - 5) + 12 + data.size() + padding;
  std::vector<std::uint8_t> r = {0x17, 3, 3, static_cast<std::uint8_t>(len >> 8),
                                 static_cast<std::uint8_t>(len)};
  if (h == 13)
    for (int i = 0; i < 8; ++i) r.push_back(static_cast<std::uint8_t>((seq + 1) >> (56 - 8 * i)));
  r.resize(h + 12);
  r.insert(r.end(), data.begin(), data.end());
  r.resize(r.size() + padding, 0x5A);
  auto m = prefix(*this, "server-to-client", seq);
  m.update(std::span(r).subspan(h + 12, std::min<std::size_t>(32, data.size() + padding)));
  std::uint8_t mask[4];
  m.finalize(mask);
  r[h + 8] = static_cast<std::uint8_t>(data.size() >> 8) ^ mask[0];
  r[h + 9] = static_cast<std::uint8_t>(data.size()) ^ mask[1];
  r[h + 10] = command ^ mask[2];
  r[h + 11] = count ^ mask[3];
  auto t = prefix(*this, "server-to-client", seq);
  t.update(std::span(r).first(h)).update(std::span(r).subspan(h + 8));
  std::uint8_t mac[8];
  t.finalize(mac);
  std::copy(mac, mac + 8, r.begin() + static_cast<std::ptrdiff_t>(h));
  return r;
}

std::optional<RestlsPeer::Opened> RestlsPeer::open(std::span<const std::uint8_t> r, std::uint64_t seq,
                                                   std::span<const std::uint8_t> extra) const {
  const std::size_t h = tls12 ? 13 : 5;
  if (r.size() < h + 12 || r[0] != 0x17) return std::nullopt;
  if (tls12) {
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n = n << 8 | r[5 + i];
    if (n != seq + 1) return std::nullopt;
  }
  auto t = prefix(*this, "client-to-server", seq);
  t.update(extra).update(r.first(h)).update(r.subspan(h + 8));
  std::uint8_t mac[8];
  t.finalize(mac);
  if (!std::equal(mac, mac + 8, r.begin() + static_cast<std::ptrdiff_t>(h))) return std::nullopt;
  auto m = prefix(*this, "client-to-server", seq);
  m.update(r.subspan(h + 12, std::min<std::size_t>(32, r.size() - h - 12)));
  std::uint8_t mask[4];
  m.finalize(mask);
  const std::size_t n = static_cast<std::size_t>(r[h + 8] ^ mask[0]) << 8 | (r[h + 9] ^ mask[1]);
  if (h + 12 + n > r.size()) return std::nullopt;
  Opened out;
  out.data.assign(r.begin() + static_cast<std::ptrdiff_t>(h + 12),
                  r.begin() + static_cast<std::ptrdiff_t>(h + 12 + n));
  out.command = r[h + 10] ^ mask[2];
  out.count = r[h + 11] ^ mask[3];
  return out;
}

}  // namespace koru_transport::testing
