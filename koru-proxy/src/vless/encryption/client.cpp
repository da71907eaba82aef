#include "client.hpp"

#include <algorithm>

#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/curve25519.h>
#include <openssl/rand.h>

#include <koru_common/crypto/mlkem768.hpp>
#include <koru_common/log.hpp>
#include <koru_common/time/clock.hpp>

#include "../../tasked_duplex.hpp"

namespace koru_proxy::vless::encryption {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::ProxyError;
using koru_common::ProxyStream;
using koru_common::ProxyStreamPtr;
using koru_common::read_exact;
using koru_common::Result;
using Bytes = std::vector<std::uint8_t>;
namespace mlkem = koru_common::crypto::mlkem768;

namespace {

constexpr std::string_view kTarget = "koru_proxy::vless::encryption::client";
constexpr std::size_t kPipeCapacity = 32768;
constexpr std::size_t kMaxPlainRecord = 8192;
constexpr std::size_t kMinSealed = 17;
constexpr std::size_t kMaxSealed = 16640;
constexpr std::size_t kPfsPublicSize = mlkem::kEncapsulationKeySize + 32;  // 1216
constexpr std::size_t kServerReplySize = mlkem::kCiphertextSize + 32 + 16;  // 1136

ProxyError handshake_error(std::string_view reason) {
  return ProxyError::proxy(fmt::format("vless-encryption: {}", reason));
}

std::string text_of(const IoError& e) { return fmt::format("{}", e.message()); }

struct KeyShares {
  Bytes block;
  std::array<std::uint8_t, 32> nfs{};
};

Result<KeyShares, ProxyError> build_shares(const ClientConfig& c, const std::array<std::uint8_t, 16>& client_random) {
  KeyShares out;
  out.block.assign(c.public_len, 0);
  std::size_t pos = 0;
  std::optional<MaskStream> carried;
  for (std::size_t i = 0; i < c.key_bytes.size(); ++i) {
    std::array<std::uint8_t, 32> secret{};
    std::size_t share_len = 0;
    if (c.key_is_mlkem[i]) {
      auto enc = mlkem::encapsulate(c.key_bytes[i]);
      if (!enc) return fail(handshake_error(mlkem::to_string(enc.error())));
      std::copy(enc->ciphertext.begin(), enc->ciphertext.end(), out.block.begin() + static_cast<std::ptrdiff_t>(pos));
      secret = enc->key;
      share_len = mlkem::kCiphertextSize;
    } else {
      std::uint8_t priv[32];
      RAND_bytes(priv, sizeof priv);
      X25519_public_from_private(out.block.data() + pos, priv);
      if (!X25519(secret.data(), priv, c.key_bytes[i].data())) return fail(handshake_error("X25519 exchange failed"));
      share_len = 32;
    }
    std::span<std::uint8_t> share(out.block.data() + pos, share_len);
    if (c.mode != Mode::Native) MaskStream(c.key_bytes[i], client_random).apply(share);
    if (carried) carried->apply(share.first(32));
    if (i + 1 == c.key_bytes.size()) {
      out.nfs = secret;
      break;
    }
    MaskStream hop(secret, client_random);
    auto hash = c.key_hashes[i + 1];
    hop.apply(hash);
    std::copy(hash.begin(), hash.end(), out.block.begin() + static_cast<std::ptrdiff_t>(pos + share_len));
    pos += share_len + 32;
    carried = std::move(hop);
  }
  return out;
}

void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

Bytes joined(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Bytes out(a.begin(), a.end());
  append(out, b);
  return out;
}

// ---- record layer -------------------------------------------------------

struct Shared {
  std::shared_ptr<ProxyStream> raw;
  std::shared_ptr<ProxyStream> far;
};

struct WriteState {
  Shared io;
  CountedAead aead;
  Bytes material;
  bool prefer_aes;
  std::optional<MaskStream> mask;
  Bytes prefix;
};

struct ReadState {
  Shared io;
  std::optional<CountedAead> aead;
  Bytes material;
  bool prefer_aes;
  std::uint16_t server_padding;
  std::optional<MaskStream> mask;
  bool random;
  std::shared_ptr<TicketCache> ticket_cache;
  // Set when the read task reached the peer's end of stream cleanly.
  bool clean_end = false;
};

asio::awaitable<bool> record_write_task(std::shared_ptr<WriteState> s) {
  Bytes buf(kMaxPlainRecord);
  Bytes out;
  out.reserve(s->prefix.size() + kMaxPlainRecord + 21);
  bool first = true;
  for (;;) {
    auto n = co_await s->io.far->read(buf);
    if (!n || *n == 0) break;
    out.clear();
    if (first) {
      append(out, s->prefix);
      s->prefix = {};
      first = false;
    }
    const std::size_t at = out.size();
    const std::size_t sealed = *n + kAeadTagSize;
    const std::array<std::uint8_t, 5> header = {0x17, 0x03, 0x03, static_cast<std::uint8_t>(sealed >> 8),
                                                static_cast<std::uint8_t>(sealed)};
    append(out, header);
    const bool rekey = s->aead.at_max();
    s->aead.seal_append(std::span<const std::uint8_t>(buf.data(), *n), header, out);
    if (rekey) {
      s->aead = CountedAead::derive(std::span<const std::uint8_t>(out).subspan(at), s->material, s->prefer_aes);
    }
    if (s->mask) s->mask->apply(std::span<std::uint8_t>(out.data() + at, 5));
    if (auto w = co_await koru_common::write_all(*s->io.raw, out); !w) break;
  }
  (void)co_await s->io.raw->shutdown();
  co_return true;
}

void forget_ticket(const std::shared_ptr<TicketCache>& cache) {
  if (!cache) return;
  std::lock_guard lock(cache->mu);
  cache->expires_at.reset();
}

// An I/O failure of the raw stream; an abort ends the task without a word.
asio::awaitable<void> io_event(koru_common::log::Level level, std::string text) {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none) koru_common::log::write(level, kTarget, text);
  co_return;
}

asio::awaitable<bool> record_read_body(ReadState& s) {
  ProxyStream& raw = *s.io.raw;
  if (!s.aead) {
    std::array<std::uint8_t, 16> server_random{};
    if (auto r = co_await read_exact(raw, server_random, "early eof"); !r) {
      co_await io_event(koru_common::log::Level::Debug, fmt::format("vless encryption: server random read failed: {}", text_of(r.error())));
      co_return false;
    }
    if (s.random) s.mask.emplace(s.material, server_random);
    s.aead = CountedAead::derive(server_random, s.material, s.prefer_aes);
  }
  if (s.server_padding > 0) {
    Bytes padding(s.server_padding);
    if (auto r = co_await read_exact(raw, padding, "early eof"); !r) {
      co_await io_event(koru_common::log::Level::Warn, fmt::format("vless encryption: server padding read failed: {}", text_of(r.error())));
      co_return false;
    }
    s.aead->advance_nonce();
    if (!s.aead->open_at(s.aead->nonce(), padding)) {
      koru_common::log::warn(kTarget, "vless encryption: server padding failed to authenticate");
      co_return false;
    }
  }
  Bytes body;
  body.reserve(kMaxSealed);
  bool authenticated = false;
  for (;;) {
    std::array<std::uint8_t, 5> header{};
    auto n = co_await raw.read(header);
    if (!n) {
      co_await io_event(koru_common::log::Level::Warn, fmt::format("vless encryption: record header read failed: {}", text_of(n.error())));
      co_return false;
    }
    if (*n == 0) co_return true;
    if (*n < header.size()) {
      if (auto r = co_await read_exact(raw, std::span<std::uint8_t>(header).subspan(*n), "early eof"); !r) {
        co_await io_event(koru_common::log::Level::Warn, fmt::format("vless encryption: record header truncated by peer EOF "
                                                    "({}/{} bytes): {}",
                                                    *n, header.size(), text_of(r.error())));
        co_return false;
      }
    }
    if (s.mask) s.mask->apply(header);
    const std::size_t len = std::size_t(header[3]) << 8 | header[4];
    if (header[0] != 0x17 || header[1] != 0x03 || header[2] != 0x03 || len < kMinSealed || len > kMaxSealed) {
      if (!authenticated) {
        forget_ticket(s.ticket_cache);
        koru_common::log::debug(kTarget, "vless encryption: first record header undecodable (0-rtt ticket rejected?)");
      } else {
        koru_common::log::warn(kTarget, "vless encryption: undecodable record header");
      }
      co_return false;
    }
    body.resize(len);
    if (auto r = co_await read_exact(raw, body, "early eof"); !r) {
      co_await io_event(koru_common::log::Level::Warn, fmt::format("vless encryption: record body truncated: {}", text_of(r.error())));
      co_return false;
    }
    std::optional<CountedAead> successor;
    if (s.aead->at_max()) successor = CountedAead::derive(joined(header, body), s.material, s.prefer_aes);
    if (!s.aead->open_in_place(header, body)) {
      if (!authenticated) {
        forget_ticket(s.ticket_cache);
        koru_common::log::debug(kTarget,
                                "vless encryption: first record failed to authenticate (0-rtt ticket rejected?)");
      } else {
        koru_common::log::warn(kTarget, "vless encryption: record authentication failed");
      }
      co_return false;
    }
    authenticated = true;
    if (successor) s.aead = std::move(successor);
    if (auto w = co_await koru_common::write_all(*s.io.far, std::span<const std::uint8_t>(body.data(), len - 16)); !w)
      co_return false;
  }
}

asio::awaitable<bool> record_read_task(std::shared_ptr<ReadState> s) {
  const bool clean = co_await record_read_body(*s);
  (void)co_await s->io.far->shutdown();
  s->ticket_cache.reset();
  co_return clean;
}

// The gaps between the segments are pauses on `time`.
asio::awaitable<IoResult<void>> write_segments(ProxyStream& raw, std::span<const std::uint8_t> msg,
                                               const PaddingPlan& plan, std::size_t head,
                                               koru_common::time::TimeSource& time) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < plan.segment_lengths.size(); ++i) {
    std::size_t len = static_cast<std::size_t>(std::max<std::int64_t>(plan.segment_lengths[i], 0));
    if (i == 0) len += head;
    len = std::min(len, msg.size() - pos);
    if (len > 0) {
      if (auto w = co_await koru_common::write_all(raw, msg.subspan(pos, len)); !w) co_return w;
      pos += len;
    }
    if (i < plan.gaps.size() && plan.gaps[i].count() > 0) {
      co_await koru_common::time::sleep_until(time, koru_common::time::deadline_after(time.now(), plan.gaps[i]));
    }
  }
  if (pos < msg.size()) {
    if (auto w = co_await koru_common::write_all(raw, msg.subspan(pos)); !w) co_return w;
  }
  co_return co_await raw.flush();
}

}  // namespace

asio::awaitable<void> read_to_end(std::shared_ptr<ReadState> s) {
  auto op = record_read_task(s);
  const bool clean = co_await std::move(op);
  s->clean_end = clean;
}

asio::awaitable<void> write_to_end(std::shared_ptr<WriteState> s) {
  auto op = record_write_task(std::move(s));
  (void)co_await std::move(op);
}

ProxyStreamPtr spawn_encrypted_conn(asio::any_io_executor executor, EncryptedConnParams p) {
  auto [near_end, far_end] = koru_common::duplex_pipe(executor, kPipeCapacity);
  Shared io{std::shared_ptr<ProxyStream>(std::move(p.raw)), std::shared_ptr<ProxyStream>(std::move(far_end))};
  auto w = std::make_shared<WriteState>(
      WriteState{io, std::move(p.write_aead), p.material, p.prefer_aes, std::move(p.write_mask), std::move(p.prefix)});
  auto r = std::make_shared<ReadState>(ReadState{io, std::move(p.read_aead), std::move(p.material), p.prefer_aes,
                                                 p.server_padding, std::move(p.read_mask), p.random,
                                                 std::move(p.ticket_cache)});
  // Reader and writer share the raw stream: one strand serialises them.
  auto strand = asio::any_io_executor(asio::make_strand(executor));
  auto reader = koru_common::task::spawn(strand, read_to_end(r));
  auto writer = koru_common::task::spawn(strand, write_to_end(w));
  reader->on_end([r, rd = std::weak_ptr<koru_common::task::TaskHandle>(reader),
                  wr = std::weak_ptr<koru_common::task::TaskHandle>(writer)] {
    auto self = rd.lock();
    auto other = wr.lock();
    if (!self || !other) return;
    const auto end = self->result();
    if (end.completed() && r->clean_end) return;
    if (end.outcome == koru_common::task::JoinResult::Outcome::Failed) {
      koru_common::log::error(kTarget, fmt::format("vless encryption: read task failed unexpectedly: {}", end.error));
    }
    other->abort();
  });
  return std::make_unique<TaskedDuplex>(std::move(near_end), std::move(reader), std::move(writer),
                                        std::chrono::seconds(30), std::move(p.time));
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> handshake(std::shared_ptr<const ClientConfig> config,
                                                              ProxyStreamPtr raw) {
  const ClientConfig& c = *config;
  std::array<std::uint8_t, 16> client_random{};
  RAND_bytes(client_random.data(), client_random.size());
  auto shares = build_shares(c, client_random);
  if (!shares) co_return fail(std::move(shares.error()));
  const std::array<std::uint8_t, 32>& nfs = shares->nfs;
  CountedAead hs = CountedAead::derive(client_random, nfs, c.prefer_aes);
  auto ex = co_await asio::this_coro::executor;

  if (c.zero_rtt) {
    std::optional<std::pair<Bytes, std::array<std::uint8_t, 16>>> cached;
    {
      std::lock_guard lock(c.ticket_cache->mu);
      if (c.ticket_cache->expires_at && c.time->now() < *c.ticket_cache->expires_at)
        cached.emplace(c.ticket_cache->pfs_key, c.ticket_cache->ticket);
    }
    if (cached) {
      Bytes hello(client_random.begin(), client_random.end());
      append(hello, shares->block);
      append(hello, hs.seal(std::array<std::uint8_t, 2>{0x00, 0x20}));
      const auto sealed_ticket = hs.seal(cached->second);
      append(hello, sealed_ticket);
      Bytes material = joined(cached->first, nfs);
      EncryptedConnParams p(std::move(raw), CountedAead::derive(sealed_ticket, material, c.prefer_aes));
      if (c.mode == Mode::Random) p.write_mask.emplace(material, client_random);
      p.material = std::move(material);
      p.prefer_aes = c.prefer_aes;
      p.random = c.mode == Mode::Random;
      p.ticket_cache = c.ticket_cache;
      p.prefix = std::move(hello);
      p.time = c.time;
      co_return spawn_encrypted_conn(ex, std::move(p));
    }
  }

  auto pair = mlkem::generate();
  if (!pair) co_return fail(handshake_error(mlkem::to_string(pair.error())));
  std::uint8_t x_priv[32];
  RAND_bytes(x_priv, sizeof x_priv);
  Bytes pfs_public(pair->ek.begin(), pair->ek.end());
  pfs_public.resize(kPfsPublicSize);
  X25519_public_from_private(pfs_public.data() + mlkem::kEncapsulationKeySize, x_priv);

  const PaddingPlan plan = c.sample_padding();
  const std::int64_t p_total = plan.total;
  Bytes msg(client_random.begin(), client_random.end());
  append(msg, shares->block);
  append(msg, hs.seal(std::array<std::uint8_t, 2>{0x04, 0xD0}));
  append(msg, hs.seal(pfs_public));
  const auto announced = static_cast<std::uint16_t>(p_total - 18);
  append(msg, hs.seal(std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(announced >> 8),
                                                  static_cast<std::uint8_t>(announced)}));
  append(msg, hs.seal(Bytes(static_cast<std::size_t>(p_total - 34), 0)));
  if (auto w = co_await write_segments(*raw, msg, plan, c.public_len + 1266, *c.time); !w)
    co_return fail(ProxyError::io(std::move(w.error())));

  Bytes reply(kServerReplySize);
  if (auto r = co_await read_exact(*raw, reply, "early eof"); !r) {
    co_return fail(ProxyError::io(std::move(r.error())));
  }
  Nonce fixed;
  fixed.fill(0xFF);
  auto plain = hs.open_at(fixed, reply);
  if (!plain) co_return fail(handshake_error("server PFS key AEAD open failed"));
  auto kem_secret = mlkem::decapsulate(pair->dk, std::span<const std::uint8_t>(plain->data(), mlkem::kCiphertextSize));
  if (!kem_secret) co_return fail(handshake_error(mlkem::to_string(kem_secret.error())));
  std::array<std::uint8_t, 32> x_secret{};
  if (!X25519(x_secret.data(), x_priv, plain->data() + mlkem::kCiphertextSize))
    co_return fail(handshake_error("X25519 exchange failed"));
  Bytes pfs_key = joined(*kem_secret, x_secret);
  Bytes material = joined(pfs_key, nfs);
  CountedAead write_aead = CountedAead::derive(pfs_public, material, c.prefer_aes);
  CountedAead read_aead = CountedAead::derive(*plain, material, c.prefer_aes);

  std::array<std::uint8_t, 32> sealed_ticket{};
  if (auto r = co_await read_exact(*raw, sealed_ticket, "early eof"); !r) {
    co_return fail(ProxyError::io(std::move(r.error())));
  }
  read_aead.advance_nonce();
  auto ticket = read_aead.open_at(read_aead.nonce(), sealed_ticket);
  if (!ticket) co_return fail(handshake_error("ticket AEAD open failed"));
  const unsigned lifetime = unsigned((*ticket)[0]) << 8 | (*ticket)[1];
  if (lifetime != 0 && c.zero_rtt) {
    std::lock_guard lock(c.ticket_cache->mu);
    c.ticket_cache->pfs_key = pfs_key;
    std::copy(ticket->begin(), ticket->end(), c.ticket_cache->ticket.begin());
    c.ticket_cache->expires_at = c.time->now() + std::chrono::seconds(lifetime);
  }
  std::array<std::uint8_t, 18> sealed_len{};
  if (auto r = co_await read_exact(*raw, sealed_len, "early eof"); !r) {
    co_return fail(ProxyError::io(std::move(r.error())));
  }
  read_aead.advance_nonce();
  auto padding_len = read_aead.open_at(read_aead.nonce(), sealed_len);
  if (!padding_len) co_return fail(handshake_error("padding length AEAD open failed"));

  EncryptedConnParams p(std::move(raw), std::move(write_aead));
  p.read_aead = std::move(read_aead);
  if (c.mode == Mode::Random) {
    p.write_mask.emplace(material, client_random);
    p.read_mask.emplace(material, std::span<const std::uint8_t, 16>(ticket->data(), 16));
  }
  p.material = std::move(material);
  p.prefer_aes = c.prefer_aes;
  p.server_padding = static_cast<std::uint16_t>((*padding_len)[0] << 8 | (*padding_len)[1]);
  p.random = c.mode == Mode::Random;
  p.time = c.time;
  co_return spawn_encrypted_conn(ex, std::move(p));
}

}  // namespace koru_proxy::vless::encryption
