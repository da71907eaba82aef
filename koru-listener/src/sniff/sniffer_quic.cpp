#include "koru_listener/sniffer_quic.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>

#include <koru_common/sniffer.hpp>

namespace koru_listener::sniffer_quic {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kMaxPackets = 8;
constexpr std::uint64_t kMaxCryptoEnd = 16384;
constexpr std::size_t kMaxCryptoTotal = 65536;
constexpr std::size_t kMaxClientHello = 16380;
constexpr std::size_t kTagLen = 16;

constexpr std::uint8_t kSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                    0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::uint8_t kSaltV2[] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                    0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

// HKDF-Expand-Label of TLS 1.3 with an empty context.
bool expand_label(Bytes secret, std::string_view label, std::uint8_t* out, std::size_t out_len) {
  std::vector<std::uint8_t> info;
  const std::string full = std::string("tls13 ") + std::string(label);
  info.reserve(3 + full.size() + 1);
  info.push_back(static_cast<std::uint8_t>(out_len >> 8));
  info.push_back(static_cast<std::uint8_t>(out_len));
  info.push_back(static_cast<std::uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  return HKDF_expand(out, out_len, EVP_sha256(), secret.data(), secret.size(), info.data(), info.size()) == 1;
}

enum class PacketType : std::uint8_t { Initial, ZeroRtt, Handshake, Retry };

PacketType packet_type(std::uint32_t version, std::uint8_t first) {
  const unsigned bits = (first >> 4) & 0x03;
  if (version == kVersion2) {
    static constexpr PacketType v2[] = {PacketType::Retry, PacketType::Initial, PacketType::ZeroRtt,
                                        PacketType::Handshake};
    return v2[bits];
  }
  static constexpr PacketType v1[] = {PacketType::Initial, PacketType::ZeroRtt, PacketType::Handshake,
                                      PacketType::Retry};
  return v1[bits];
}

// A QUIC variable-length integer at `pos`; advances it.
std::optional<std::uint64_t> varint(Bytes d, std::size_t& pos) {
  if (pos >= d.size()) return std::nullopt;
  const std::size_t len = std::size_t{1} << (d[pos] >> 6);
  if (d.size() - pos < len) return std::nullopt;
  std::uint64_t v = d[pos] & 0x3F;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | d[pos + i];
  pos += len;
  return v;
}

bool skip_varints(Bytes d, std::size_t& pos, int n) {
  for (int i = 0; i < n; ++i)
    if (!varint(d, pos)) return false;
  return true;
}

bool skip_bytes(Bytes d, std::size_t& pos, std::uint64_t n) {
  if (d.size() - pos < n) return false;
  pos += static_cast<std::size_t>(n);
  return true;
}

// Adds [offset, offset + data.size()) to the fragments, keeping only what no
// fragment holds yet.
void add_fragment(QuicSniffState& st, std::uint64_t offset, Bytes data) {
  if (data.empty()) return;
  const std::uint64_t end = offset + data.size();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;
  for (const CryptoFragment& f : st.fragments) {
    const std::uint64_t fs = f.offset, fe = f.offset + f.data.size();
    if (fs <= offset && fe >= end) return;
    if (fe > offset && fs < end) covered.emplace_back(std::max(fs, offset), std::min(fe, end));
  }
  std::sort(covered.begin(), covered.end());
  std::uint64_t at = offset;
  const auto add = [&](std::uint64_t s, std::uint64_t e) {
    if (e <= s) return;
    CryptoFragment f;
    f.offset = s;
    f.data.assign(data.begin() + static_cast<std::ptrdiff_t>(s - offset),
                  data.begin() + static_cast<std::ptrdiff_t>(e - offset));
    st.total += f.data.size();
    st.fragments.push_back(std::move(f));
  };
  for (const auto& [cs, ce] : covered) {
    add(at, cs);
    at = std::max(at, ce);
  }
  add(at, end);
}

enum class WalkEnd : std::uint8_t { Done, NotQuic };

// Collects the CRYPTO frames of a decrypted Initial payload.
WalkEnd walk_frames(QuicSniffState& st, Bytes p) {
  std::size_t pos = 0;
  while (pos < p.size()) {
    const std::uint8_t type = p[pos];
    std::size_t at = pos + 1;
    switch (type) {
      case 0x00:
      case 0x01:
      case 0x1e:
        pos = at;
        continue;
      case 0x02:
      case 0x03: {
        std::uint64_t ranges = 0;
        if (!skip_varints(p, at, 2)) return WalkEnd::NotQuic;
        auto count = varint(p, at);
        if (!count) return WalkEnd::NotQuic;
        ranges = *count;
        if (!skip_varints(p, at, 1)) return WalkEnd::NotQuic;
        for (std::uint64_t i = 0; i < ranges; ++i)
          if (!skip_varints(p, at, 2)) return WalkEnd::NotQuic;
        if (type == 0x03 && !skip_varints(p, at, 3)) return WalkEnd::NotQuic;
        pos = at;
        continue;
      }
      case 0x06: {
        auto offset = varint(p, at);
        if (!offset) return WalkEnd::NotQuic;
        auto len = varint(p, at);
        if (!len) return WalkEnd::NotQuic;
        if (*offset > kMaxCryptoEnd || *len > kMaxCryptoEnd - *offset) return WalkEnd::NotQuic;
        if (p.size() - at < *len) return WalkEnd::NotQuic;
        add_fragment(st, *offset, p.subspan(at, static_cast<std::size_t>(*len)));
        if (st.total > kMaxCryptoTotal) return WalkEnd::NotQuic;
        pos = at + static_cast<std::size_t>(*len);
        continue;
      }
      default:
        break;
    }
    // Frames skipped by their layouts; a truncated one ends the walk.
    bool ok = true;
    if (type == 0x04) {
      ok = skip_varints(p, at, 3);
    } else if (type == 0x05 || type == 0x11 || type == 0x15) {
      ok = skip_varints(p, at, 2);
    } else if (type == 0x07) {
      auto len = varint(p, at);
      ok = len && skip_bytes(p, at, *len);
    } else if (type >= 0x08 && type <= 0x0f) {
      ok = skip_varints(p, at, 1);
      if (ok && (type & 0x04)) ok = skip_varints(p, at, 1);
      if (ok && (type & 0x02)) {
        auto len = varint(p, at);
        ok = len && skip_bytes(p, at, *len);
      } else if (ok) {
        at = p.size();
      }
    } else if (type == 0x10 || type == 0x12 || type == 0x13 || type == 0x14 || type == 0x16 || type == 0x17 ||
               type == 0x19) {
      ok = skip_varints(p, at, 1);
    } else if (type == 0x18) {
      ok = skip_varints(p, at, 2) && at < p.size();
      if (ok) {
        const std::size_t cid_len = p[at++];
        ok = skip_bytes(p, at, cid_len + 16);
      }
    } else if (type == 0x1a || type == 0x1b) {
      ok = skip_bytes(p, at, 8);
    } else if (type == 0x1c || type == 0x1d) {
      ok = skip_varints(p, at, type == 0x1c ? 2 : 1);
      if (ok) {
        auto len = varint(p, at);
        ok = len && skip_bytes(p, at, *len);
      }
    } else if (type == 0x30) {
      at = p.size();
    } else if (type == 0x31) {
      auto len = varint(p, at);
      ok = len && skip_bytes(p, at, *len);
    } else {
      ok = false;
    }
    if (!ok) break;
    pos = at;
  }
  return WalkEnd::Done;
}

QuicSniffResult assemble(QuicSniffState& st) {
  if (st.fragments.empty()) return QuicSniffResult::need_more();
  std::sort(st.fragments.begin(), st.fragments.end(),
            [](const CryptoFragment& a, const CryptoFragment& b) { return a.offset < b.offset; });
  std::uint64_t end = 0;
  std::size_t used = 0;
  for (const CryptoFragment& f : st.fragments) {
    if (f.offset > end) break;
    end = std::max<std::uint64_t>(end, f.offset + f.data.size());
    ++used;
  }
  if (end < 4) return QuicSniffResult::need_more();
  std::vector<std::uint8_t> hello(static_cast<std::size_t>(end));
  for (std::size_t i = 0; i < used; ++i) {
    const CryptoFragment& f = st.fragments[i];
    std::memcpy(hello.data() + f.offset, f.data.data(), f.data.size());
  }
  if (hello[0] != 1) return QuicSniffResult::not_quic();
  const std::size_t len =
      (static_cast<std::size_t>(hello[1]) << 16) | (static_cast<std::size_t>(hello[2]) << 8) | hello[3];
  if (len > kMaxClientHello) return QuicSniffResult::not_quic();
  if (end < len + 4) return QuicSniffResult::need_more();
  std::vector<std::uint8_t> record;
  record.reserve(len + 9);
  record.insert(record.end(),
                {22, 3, 1, static_cast<std::uint8_t>((len + 4) >> 8), static_cast<std::uint8_t>(len + 4)});
  record.insert(record.end(), hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(len + 4));
  auto name = koru_common::sniffer::tls_client_hello_sni(record);
  if (!name) return QuicSniffResult::not_quic();
  return QuicSniffResult{QuicSniffResult::Kind::Host, std::move(*name)};
}

const InitialKeys* keys_for(QuicSniffState& st, std::uint32_t version, Bytes dcid) {
  if (st.secrets && st.secrets->version == version &&
      std::equal(dcid.begin(), dcid.end(), st.secrets->dcid.begin(), st.secrets->dcid.end()))
    return &st.secrets->keys;
  auto keys = client_initial_keys(version, dcid);
  if (!keys) return nullptr;
  st.secrets = QuicSniffState::Cached{version, std::vector<std::uint8_t>(dcid.begin(), dcid.end()), *keys};
  return &st.secrets->keys;
}

// The decrypted payload of the Initial packet `pkt` whose packet number
// starts at `pn_offset` and whose Length field covers `length` bytes from
// there; none when the packet does not open.
std::optional<std::vector<std::uint8_t>> open_initial(const InitialKeys& k, Bytes pkt, std::size_t pn_offset,
                                                      std::size_t length) {
  if (length < 4 + 16) return std::nullopt;
  const std::uint8_t* sample = pkt.data() + pn_offset + 4;
  AES_KEY aes;
  if (AES_set_encrypt_key(k.hp.data(), 128, &aes) != 0) return std::nullopt;
  std::uint8_t mask[16];
  AES_encrypt(sample, mask, &aes);
  std::vector<std::uint8_t> header(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(pn_offset + 4));
  header[0] ^= mask[0] & 0x0F;
  const std::size_t pn_len = (header[0] & 0x03) + 1;
  header.resize(pn_offset + pn_len);
  std::uint64_t pn = 0;
  for (std::size_t i = 0; i < pn_len; ++i) {
    header[pn_offset + i] ^= mask[1 + i];
    pn = (pn << 8) | header[pn_offset + i];
  }
  std::array<std::uint8_t, 12> nonce = k.iv;
  for (std::size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  const std::size_t ct_len = length - pn_len;
  if (ct_len < kTagLen) return std::nullopt;
  const std::uint8_t* ct = pkt.data() + pn_offset + pn_len;
  EVP_AEAD_CTX ctx;
  if (EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_128_gcm(), k.key.data(), k.key.size(), kTagLen, nullptr) != 1)
    return std::nullopt;
  std::vector<std::uint8_t> out(ct_len);
  std::size_t out_len = 0;
  const int ok = EVP_AEAD_CTX_open(&ctx, out.data(), &out_len, out.size(), nonce.data(), nonce.size(), ct,
                                   ct_len, header.data(), header.size());
  EVP_AEAD_CTX_cleanup(&ctx);
  if (ok != 1) return std::nullopt;
  out.resize(out_len);
  return out;
}

}  // namespace

std::optional<InitialKeys> client_initial_keys(std::uint32_t version, std::span<const std::uint8_t> dcid) {
  if (version != kVersion1 && version != kVersion2) return std::nullopt;
  const bool v2 = version == kVersion2;
  std::uint8_t initial[32];
  std::size_t initial_len = sizeof(initial);
  const std::uint8_t* salt = v2 ? kSaltV2 : kSaltV1;
  if (HKDF_extract(initial, &initial_len, EVP_sha256(), dcid.data(), dcid.size(), salt, sizeof(kSaltV1)) != 1)
    return std::nullopt;
  std::uint8_t client[32];
  if (!expand_label(Bytes(initial, initial_len), "client in", client, sizeof(client))) return std::nullopt;
  const std::string_view prefix = v2 ? "quicv2 " : "quic ";
  InitialKeys k;
  const Bytes secret(client, sizeof(client));
  if (!expand_label(secret, std::string(prefix) + "key", k.key.data(), k.key.size()) ||
      !expand_label(secret, std::string(prefix) + "iv", k.iv.data(), k.iv.size()) ||
      !expand_label(secret, std::string(prefix) + "hp", k.hp.data(), k.hp.size()))
    return std::nullopt;
  return k;
}

QuicSniffResult sniff_initial(QuicSniffState& state, std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 7 || datagram[0] < 0xC0) return QuicSniffResult::not_quic();
  std::size_t start = 0;
  for (std::size_t index = 0; index < kMaxPackets; ++index) {
    const Bytes pkt = datagram.subspan(start);
    const bool first_packet = index == 0;
    const auto give_up = [&] {
      return first_packet ? QuicSniffResult::not_quic() : QuicSniffResult::need_more();
    };
    const std::uint32_t version = (static_cast<std::uint32_t>(pkt[1]) << 24) |
                                  (static_cast<std::uint32_t>(pkt[2]) << 16) |
                                  (static_cast<std::uint32_t>(pkt[3]) << 8) | pkt[4];
    if (version != kVersion1 && version != kVersion2) return give_up();
    std::size_t pos = 5;
    const std::size_t dcid_len = pkt[pos++];
    if (dcid_len > 20 || pkt.size() - pos < dcid_len + 1) return give_up();
    const Bytes dcid = pkt.subspan(pos, dcid_len);
    pos += dcid_len;
    const std::size_t scid_len = pkt[pos++];
    if (pkt.size() - pos < scid_len) return give_up();
    pos += scid_len;

    const PacketType type = packet_type(version, pkt[0]);
    if (type == PacketType::Retry) return QuicSniffResult::need_more();
    if (type == PacketType::Initial) {
      auto token_len = varint(pkt, pos);
      if (!token_len || !skip_bytes(pkt, pos, *token_len)) return give_up();
    }
    auto length = varint(pkt, pos);
    if (!length || pkt.size() - pos < *length) return give_up();
    const std::size_t pn_offset = pos;
    const std::size_t packet_end = pos + static_cast<std::size_t>(*length);
    if (type == PacketType::Initial) {
      if (*length < 20) return give_up();
      if (const InitialKeys* keys = keys_for(state, version, dcid)) {
        if (auto payload = open_initial(*keys, pkt, pn_offset, static_cast<std::size_t>(*length))) {
          if (walk_frames(state, *payload) == WalkEnd::NotQuic) return QuicSniffResult::not_quic();
          // A ClientHello still incomplete may go on in an Initial coalesced
          // behind this one.
          QuicSniffResult gathered = assemble(state);
          if (gathered.kind != QuicSniffResult::Kind::NeedMore) return gathered;
        }
      }
    }
    start += packet_end;
    const Bytes left = datagram.subspan(start);
    if (left.size() < 7 || left[0] < 0xC0) return QuicSniffResult::need_more();
  }
  return QuicSniffResult::need_more();
}

}  // namespace koru_listener::sniffer_quic
