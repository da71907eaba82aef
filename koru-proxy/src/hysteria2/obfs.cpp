#include "hysteria2/obfs.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/blake2.h>
#include <openssl/rand.h>

namespace koru_proxy::hysteria2 {

namespace {

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

// A uniform integer from `low` to `high`, both included.
std::size_t uniform(std::size_t low, std::size_t high) {
  return low + static_cast<std::size_t>(random_u64() % (high - low + 1));
}

bool same_source(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b) {
  // Family, address, port, and for IPv6 the flow information and scope.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::array<std::uint8_t, 32> salamander_key(std::string_view password, std::span<const std::uint8_t, kSaltLen> salt) {
  Bytes input(password.begin(), password.end());
  input.insert(input.end(), salt.begin(), salt.end());
  std::array<std::uint8_t, 32> key{};
  BLAKE2B256(input.data(), input.size(), key.data());
  return key;
}

Bytes salamander_obfuscate(std::string_view password, std::span<const std::uint8_t> packet,
                           std::span<const std::uint8_t, kSaltLen> salt) {
  const auto key = salamander_key(password, salt);
  Bytes out(kSaltLen + packet.size());
  std::memcpy(out.data(), salt.data(), kSaltLen);
  for (std::size_t i = 0; i < packet.size(); ++i) out[kSaltLen + i] = packet[i] ^ key[i % 32];
  return out;
}

Bytes salamander_obfuscate(std::string_view password, std::span<const std::uint8_t> packet) {
  std::array<std::uint8_t, kSaltLen> salt{};
  RAND_bytes(salt.data(), salt.size());
  return salamander_obfuscate(password, packet, salt);
}

std::optional<Bytes> salamander_deobfuscate(std::string_view password, std::span<const std::uint8_t> datagram) {
  if (datagram.size() <= kSaltLen) return std::nullopt;
  const auto key = salamander_key(password, datagram.first<kSaltLen>());
  Bytes out(datagram.size() - kSaltLen);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = datagram[kSaltLen + i] ^ key[i % 32];
  return out;
}

std::vector<GeckoSlice> gecko_slices(std::size_t length, unsigned count) {
  std::vector<GeckoSlice> out;
  const std::size_t chunk = length / count;
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t begin = i * chunk;
    const std::size_t end = i + 1 == count ? length : begin + chunk;
    out.push_back({begin, end - begin});
  }
  return out;
}

std::optional<Bytes> gecko_reassemble(std::vector<GeckoGroup>& pending, const asio::ip::udp::endpoint& source,
                                      std::uint8_t id, unsigned index, unsigned count, Bytes payload,
                                      koru_common::time::Clock::time_point now) {
  if (count < 2 || count > 8 || index >= count) return std::nullopt;
  std::erase_if(pending, [&](const GeckoGroup& g) { return g.deadline <= now; });
  auto group = std::find_if(pending.begin(), pending.end(),
                            [&](const GeckoGroup& g) { return g.id == id && same_source(g.source, source); });
  if (group == pending.end()) {
    if (pending.size() >= kGeckoMaxGroups) pending.erase(pending.begin());
    GeckoGroup fresh;
    fresh.source = source;
    fresh.id = id;
    fresh.slots.resize(count);
    fresh.missing = count;
    fresh.deadline = koru_common::time::deadline_after(now, kGeckoGroupLifetime);
    pending.push_back(std::move(fresh));
    group = std::prev(pending.end());
  }
  if (group->slots.size() != count || group->slots[index].has_value()) return std::nullopt;
  group->slots[index] = std::move(payload);
  if (--group->missing > 0) return std::nullopt;
  Bytes whole;
  for (auto& slot : group->slots) whole.insert(whole.end(), slot->begin(), slot->end());
  pending.erase(group);
  return whole;
}

std::vector<Bytes> PacketObfs::gecko_split(std::span<const std::uint8_t> packet, unsigned count) {
  const std::uint8_t id = group_counter_++;
  std::vector<Bytes> out;
  for (unsigned i = 0; const GeckoSlice& slice : gecko_slices(packet.size(), count)) {
    const std::size_t t = slice.length + kGeckoHeaderLen + kSaltLen;
    const std::size_t low = std::max(min_size_, t);
    const std::size_t padding = max_size_ < low ? 0 : uniform(low, max_size_) - t;
    Bytes frame(kGeckoHeaderLen + padding + slice.length);
    frame[0] = 0x80;
    frame[1] = id;
    frame[2] = static_cast<std::uint8_t>(i << 4 | count);
    frame[3] = static_cast<std::uint8_t>(padding >> 8);
    frame[4] = static_cast<std::uint8_t>(padding);
    if (padding > 0) RAND_bytes(frame.data() + kGeckoHeaderLen, padding);
    std::memcpy(frame.data() + kGeckoHeaderLen + padding, packet.data() + slice.offset, slice.length);
    out.push_back(salamander_obfuscate(password_, frame));
    ++i;
  }
  return out;
}

std::vector<Bytes> PacketObfs::obfuscate(std::span<const std::uint8_t> packet) {
  switch (kind_) {
    case Kind::None:
      return {Bytes(packet.begin(), packet.end())};
    case Kind::Salamander:
      return {salamander_obfuscate(password_, packet)};
    case Kind::Gecko:
      if (packet.empty() || (packet[0] & 0x80) == 0) return {salamander_obfuscate(password_, packet)};
      return gecko_split(packet, 2 + static_cast<unsigned>(uniform(0, 6)));
  }
  return {};
}

std::optional<Bytes> PacketObfs::receive(std::span<const std::uint8_t> datagram,
                                         const asio::ip::udp::endpoint& source,
                                         koru_common::time::Clock::time_point now) {
  if (kind_ == Kind::None) return Bytes(datagram.begin(), datagram.end());
  auto packet = salamander_deobfuscate(password_, datagram);
  if (!packet || kind_ == Kind::Salamander) return packet;
  if (((*packet)[0] & 0x80) == 0) return packet;
  // A fragment.
  if (datagram.size() < kGeckoHeaderLen + kSaltLen || datagram.size() > kGeckoMaxDatagram) return std::nullopt;
  const Bytes& frame = *packet;
  const unsigned count = frame[2] & 0x0F;
  const unsigned index = frame[2] >> 4;
  if (count < 2 || count > 8 || index >= count) return std::nullopt;
  const std::size_t padding = std::size_t{frame[3]} << 8 | frame[4];
  if (kGeckoHeaderLen + padding > frame.size()) return std::nullopt;
  Bytes payload(frame.begin() + static_cast<std::ptrdiff_t>(kGeckoHeaderLen + padding), frame.end());
  return gecko_reassemble(pending_, source, frame[1], index, count, std::move(payload), now);
}

}  // namespace koru_proxy::hysteria2
