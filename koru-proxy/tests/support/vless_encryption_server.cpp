#include "support/vless_encryption_server.hpp"

#include <openssl/curve25519.h>
#include <openssl/rand.h>

#include <asio/experimental/as_tuple.hpp>

#include <koru_common/base64.hpp>
#include <koru_common/crypto/blake3.hpp>
#include <koru_common/crypto/mlkem768.hpp>

namespace proxy_test {

namespace mlkem = koru_common::crypto::mlkem768;
using koru_common::fail;

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), b.size());
  return b;
}

Bytes cat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

asio::awaitable<bool> read_n(koru_common::ProxyStream& s, Bytes& out, std::size_t n) {
  out.resize(n);
  co_return static_cast<bool>(co_await koru_common::read_exact(s, out));
}

// Reads until the client closes, so that closing sends no reset over data
// the client has not read yet.
asio::awaitable<void> drain(koru_common::ProxyStream& s) {
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n || *n == 0) co_return;
  }
}

}  // namespace

EncKey make_enc_key(bool mlkem_key) {
  EncKey k;
  k.mlkem = mlkem_key;
  if (mlkem_key) {
    auto pair = mlkem::generate();
    k.public_key.assign(pair->ek.begin(), pair->ek.end());
    k.private_key.assign(pair->dk.begin(), pair->dk.end());
  } else {
    k.public_key.resize(32);
    k.private_key.resize(32);
    X25519_keypair(k.public_key.data(), k.private_key.data());
  }
  return k;
}

EncPeer::EncPeer(koru_common::ProxyStreamPtr raw, vlenc::CountedAead read, vlenc::CountedAead write,
                 std::optional<vlenc::MaskStream> read_mask, std::optional<vlenc::MaskStream> write_mask,
                 Bytes material, bool prefer_aes)
    : raw_(std::move(raw)),
      read_(std::move(read)),
      write_(std::move(write)),
      read_mask_(std::move(read_mask)),
      write_mask_(std::move(write_mask)),
      material_(std::move(material)),
      prefer_aes_(prefer_aes) {}

asio::awaitable<std::optional<Bytes>> EncPeer::read_record() {
  std::array<std::uint8_t, 5> header{};
  if (!co_await koru_common::read_exact(*raw_, header)) co_return std::nullopt;
  if (read_mask_) read_mask_->apply(header);
  const std::size_t len = std::size_t(header[3]) << 8 | header[4];
  if (header[0] != 0x17 || header[1] != 3 || header[2] != 3 || len < 17 || len > 16640) co_return std::nullopt;
  Bytes body(len);
  if (!co_await koru_common::read_exact(*raw_, body)) co_return std::nullopt;
  std::optional<vlenc::CountedAead> successor;
  if (read_.at_max()) successor = vlenc::CountedAead::derive(cat(header, body), material_, prefer_aes_);
  if (!read_.open_in_place(header, body)) co_return std::nullopt;
  if (successor) read_ = std::move(*successor);
  body.resize(len - 16);
  co_return body;
}

Bytes EncPeer::frame(std::span<const std::uint8_t> plaintext) {
  const std::size_t sealed = plaintext.size() + 16;
  const std::array<std::uint8_t, 5> header = {0x17, 3, 3, static_cast<std::uint8_t>(sealed >> 8),
                                              static_cast<std::uint8_t>(sealed)};
  Bytes out(header.begin(), header.end());
  const bool rekey = write_.at_max();
  write_.seal_append(plaintext, header, out);
  if (rekey) write_ = vlenc::CountedAead::derive(out, material_, prefer_aes_);
  if (write_mask_) write_mask_->apply(std::span<std::uint8_t>(out.data(), 5));
  return out;
}

asio::awaitable<bool> EncPeer::write_record(std::span<const std::uint8_t> plaintext) {
  const Bytes out = frame(plaintext);
  co_return static_cast<bool>(co_await koru_common::write_all(*raw_, out));
}

EncServer::EncServer(std::vector<EncKey> keys, EncServerOptions options)
    : keys_(std::move(keys)), options_(std::move(options)) {}

std::vector<Bytes> EncServer::public_keys() const {
  std::vector<Bytes> out;
  for (const auto& k : keys_) out.push_back(k.public_key);
  return out;
}

std::string EncServer::option_text(bool zero_rtt, std::string_view extra) const {
  static const char* kModes[] = {"native", "xorpub", "random"};
  std::string text = std::string("mlkem768x25519plus.") + kModes[static_cast<int>(options_.mode)] +
                     (zero_rtt ? ".0rtt" : ".1rtt");
  for (const auto& k : keys_) text += "." + koru_common::base64::encode_url_nopad(k.public_key);
  if (!extra.empty()) text += "." + std::string(extra);
  return text;
}

asio::awaitable<koru_common::Result<std::unique_ptr<EncPeer>, std::string>> EncServer::accept(
    koru_common::ProxyStreamPtr raw) {
  const bool aes = options_.prefer_aes;
  Bytes client_random;
  if (!co_await read_n(*raw, client_random, 16)) co_return fail(std::string("no client random"));
  std::span<const std::uint8_t, 16> cr(client_random.data(), 16);
  // Key shares: undo the masks key by key.
  std::array<std::uint8_t, 32> secret{};
  std::optional<vlenc::MaskStream> carried;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    Bytes share;
    if (!co_await read_n(*raw, share, keys_[i].mlkem ? 1088 : 32)) co_return fail(std::string("short key share"));
    if (carried) carried->apply(std::span<std::uint8_t>(share.data(), 32));
    if (options_.mode != vlenc::Mode::Native) vlenc::MaskStream(keys_[i].public_key, cr).apply(share);
    if (keys_[i].mlkem) {
      auto ss = mlkem::decapsulate(keys_[i].private_key, share);
      std::copy(ss->begin(), ss->end(), secret.begin());
    } else if (!X25519(secret.data(), keys_[i].private_key.data(), share.data())) {
      co_return fail(std::string("bad X25519 share"));
    }
    if (i + 1 == keys_.size()) break;
    Bytes hash;
    if (!co_await read_n(*raw, hash, 32)) co_return fail(std::string("short key hash"));
    vlenc::MaskStream hop(secret, cr);
    hop.apply(hash);
    const auto want = koru_common::crypto::blake3::hash(keys_[i + 1].public_key);
    if (!std::equal(want.begin(), want.end(), hash.begin())) co_return fail(std::string("key hash mismatch"));
    carried = std::move(hop);
  }
  const std::array<std::uint8_t, 32> nfs = secret;
  auto hs = vlenc::CountedAead::derive(cr, nfs, aes);
  Bytes sealed_len;
  if (!co_await read_n(*raw, sealed_len, 18)) co_return fail(std::string("short hello"));
  hs.advance_nonce();
  auto len = hs.open_at(hs.nonce(), sealed_len);
  if (!len) co_return fail(std::string("hello length does not open"));
  const std::size_t n = std::size_t((*len)[0]) << 8 | (*len)[1];

  if (n == 32) {
    Bytes sealed_ticket;
    if (!co_await read_n(*raw, sealed_ticket, 32)) co_return fail(std::string("short ticket"));
    hs.advance_nonce();
    auto ticket = hs.open_at(hs.nonce(), sealed_ticket);
    if (!ticket) co_return fail(std::string("ticket does not open"));
    std::array<std::uint8_t, 16> key{};
    std::copy(ticket->begin(), ticket->end(), key.begin());
    auto found = tickets_.find(key);
    if (forget_tickets || found == tickets_.end()) {
      Bytes refusal = random_bytes(16);
      const Bytes junk = cat(std::array<std::uint8_t, 5>{0x17, 3, 3, 0, 32}, random_bytes(32));
      refusal.insert(refusal.end(), junk.begin(), junk.end());
      (void)co_await koru_common::write_all(*raw, refusal);
      (void)co_await raw->shutdown();
      co_await drain(*raw);
      co_return fail(std::string("ticket refused"));
    }
    const Bytes material = cat(found->second, nfs);
    const Bytes server_random = random_bytes(16);
    std::optional<vlenc::MaskStream> rmask, wmask;
    if (options_.mode == vlenc::Mode::Random) {
      rmask.emplace(material, cr);
      wmask.emplace(material, std::span<const std::uint8_t, 16>(server_random.data(), 16));
    }
    if (!co_await koru_common::write_all(*raw, server_random)) co_return fail(std::string("write failed"));
    ++zero_rtt_accepted;
    co_return std::make_unique<EncPeer>(std::move(raw), vlenc::CountedAead::derive(sealed_ticket, material, aes),
                                        vlenc::CountedAead::derive(server_random, material, aes), std::move(rmask),
                                        std::move(wmask), material, aes);
  }
  if (n != 1232) co_return fail(std::string("unknown hello length"));
  Bytes sealed_pfs, sealed_plen, padding;
  if (!co_await read_n(*raw, sealed_pfs, 1232)) co_return fail(std::string("short PFS keys"));
  hs.advance_nonce();
  auto pfs_public = hs.open_at(hs.nonce(), sealed_pfs);
  if (!pfs_public) co_return fail(std::string("PFS keys do not open"));
  if (!co_await read_n(*raw, sealed_plen, 18)) co_return fail(std::string("short padding length"));
  hs.advance_nonce();
  auto plen = hs.open_at(hs.nonce(), sealed_plen);
  if (!plen) co_return fail(std::string("padding length does not open"));
  if (!co_await read_n(*raw, padding, std::size_t((*plen)[0]) << 8 | (*plen)[1]))
    co_return fail(std::string("short padding"));
  hs.advance_nonce();
  if (!hs.open_at(hs.nonce(), padding)) co_return fail(std::string("padding does not open"));

  auto enc = mlkem::encapsulate(std::span<const std::uint8_t>(pfs_public->data(), 1184));
  if (!enc) co_return fail(std::string("client ML-KEM key refused"));
  std::array<std::uint8_t, 32> x_pub{}, x_priv{}, x_secret{};
  X25519_keypair(x_pub.data(), x_priv.data());
  if (!X25519(x_secret.data(), x_priv.data(), pfs_public->data() + 1184)) co_return fail(std::string("bad X25519"));
  const Bytes reply_plain = cat(enc->ciphertext, x_pub);
  vlenc::Nonce before_fixed;
  before_fixed.fill(0xFF);
  before_fixed[11] = 0xFE;
  hs.set_nonce(before_fixed);
  Bytes reply = hs.seal(reply_plain);
  const Bytes pfs_key = cat(enc->key, x_secret);
  const Bytes material = cat(pfs_key, nfs);
  auto read = vlenc::CountedAead::derive(*pfs_public, material, aes);
  auto write = vlenc::CountedAead::derive(reply_plain, material, aes);
  Bytes ticket = random_bytes(16);
  ticket[0] = static_cast<std::uint8_t>(options_.ticket_lifetime >> 8);
  ticket[1] = static_cast<std::uint8_t>(options_.ticket_lifetime);
  const Bytes sealed_ticket = write.seal(ticket);
  reply.insert(reply.end(), sealed_ticket.begin(), sealed_ticket.end());
  const std::array<std::uint8_t, 2> pad_len = {static_cast<std::uint8_t>(options_.server_padding >> 8),
                                               static_cast<std::uint8_t>(options_.server_padding)};
  const Bytes sealed_pad_len = write.seal(pad_len);
  reply.insert(reply.end(), sealed_pad_len.begin(), sealed_pad_len.end());
  if (options_.server_padding >= 16) {
    const Bytes pad = write.seal(Bytes(options_.server_padding - 16, 0));
    reply.insert(reply.end(), pad.begin(), pad.end());
  }
  const std::size_t whole = reply.size();
  if (options_.mutate_reply) options_.mutate_reply(reply);
  if (!co_await koru_common::write_all(*raw, reply)) co_return fail(std::string("write failed"));
  if (reply.size() < whole) {
    // A cut reply: the server goes away after it.
    (void)co_await raw->shutdown();
    co_await drain(*raw);
    co_return fail(std::string("reply cut"));
  }
  if (options_.ticket_lifetime != 0) {
    std::array<std::uint8_t, 16> key{};
    std::copy(ticket.begin(), ticket.end(), key.begin());
    tickets_[key] = pfs_key;
  }
  std::optional<vlenc::MaskStream> rmask, wmask;
  if (options_.mode == vlenc::Mode::Random) {
    rmask.emplace(material, cr);
    wmask.emplace(material, std::span<const std::uint8_t, 16>(ticket.data(), 16));
  }
  ++one_rtt_accepted;
  co_return std::make_unique<EncPeer>(std::move(raw), std::move(read), std::move(write), std::move(rmask),
                                      std::move(wmask), material, aes);
}

asio::awaitable<std::pair<koru_common::ProxyStreamPtr, koru_common::ProxyStreamPtr>> tcp_pair() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto server = co_await acceptor.async_accept(asio::use_awaitable);
  client.set_option(asio::ip::tcp::no_delay(true));
  server.set_option(asio::ip::tcp::no_delay(true));
  co_return std::make_pair(koru_common::ProxyStreamPtr(std::make_unique<koru_common::TcpProxyStream>(std::move(client))),
                           koru_common::ProxyStreamPtr(std::make_unique<koru_common::TcpProxyStream>(std::move(server))));
}

}  // namespace proxy_test
