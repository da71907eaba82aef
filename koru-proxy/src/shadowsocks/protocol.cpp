/*
 * Seals and opens Shadowsocks traffic for three families of methods: "none", the classic AEAD
 * ciphers and the 2022 ones. ServerConfig::create() turns cipher and password into keys,
 * session_subkey() derives a key per salt, and AeadCipher counts its nonce up with each chunk.
 * ClientStream sends salt and target with its first write; its reads take bytes from the inner
 * stream through the read-ahead buffer in_ to the opened chunk serve_. Stream chunks must be
 * sealed and opened in wire order, as the nonce is not sent. The packet functions keep no state
 * between calls and open datagrams in place.
 */
#include "shadowsocks/protocol.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <asio/post.hpp>
#include <fmt/format.h>
#include <openssl/aes.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <koru_common/base64.hpp>
#include <koru_common/crypto/blake3.hpp>

namespace koru_proxy::shadowsocks {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

namespace {

// The key size in bytes also sets the salt length of streams and of classic datagrams.
struct MethodInfo {
  std::string_view name;
  Method method;
  std::size_t key;
};

// The one table behind parse_method(), method_name() and key_size(); the array size must grow with
// a new row, as must the switch in aead_of().
constexpr std::array<MethodInfo, 9> kMethods{{
    {"none", Method::None, 0},
    {"aes-128-gcm", Method::Aes128Gcm, 16},
    {"aes-192-gcm", Method::Aes192Gcm, 24},
    {"aes-256-gcm", Method::Aes256Gcm, 32},
    {"chacha20-ietf-poly1305", Method::Chacha20IetfPoly1305, 32},
    {"xchacha20-ietf-poly1305", Method::XChacha20IetfPoly1305, 32},
    {"2022-blake3-aes-128-gcm", Method::Blake3Aes128Gcm, 16},
    {"2022-blake3-aes-256-gcm", Method::Blake3Aes256Gcm, 32},
    {"2022-blake3-chacha20-poly1305", Method::Blake3Chacha20Poly1305, 32},
}};

// The stream ciphers; 2022 ChaCha datagrams use XChaCha20 instead, chosen in seal_2022() and
// open_2022(). None gives null, on which AeadCipher aborts.
const EVP_AEAD* aead_of(Method m) {
  switch (m) {
    case Method::Aes128Gcm:
    case Method::Blake3Aes128Gcm: return EVP_aead_aes_128_gcm();
    case Method::Aes192Gcm: return EVP_aead_aes_192_gcm();
    case Method::Aes256Gcm:
    case Method::Blake3Aes256Gcm: return EVP_aead_aes_256_gcm();
    case Method::Chacha20IetfPoly1305:
    case Method::Blake3Chacha20Poly1305: return EVP_aead_chacha20_poly1305();
    case Method::XChacha20IetfPoly1305: return EVP_aead_xchacha20_poly1305();
    case Method::None: break;
  }
  return nullptr;
}

IoError invalid(std::string text) { return IoError(IoErrorKind::InvalidData, std::move(text)); }

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  RAND_bytes(out.data(), out.size());
  return out;
}

// BLAKE3 of a key cut to one AES block: what an identity header carries.
std::array<std::uint8_t, 16> key_hash(std::span<const std::uint8_t> key) {
  const auto digest = koru_common::crypto::blake3::hash(key);
  std::array<std::uint8_t, 16> out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

void aes_block(std::span<const std::uint8_t> key, const std::uint8_t* in, std::uint8_t* out) {
  AES_KEY aes;
  AES_set_encrypt_key(key.data(), static_cast<unsigned>(key.size() * 8), &aes);
  AES_encrypt(in, out, &aes);
}

// The TCP identity headers after the request salt, one per identity key.
void append_identity_headers(const std::vector<std::vector<std::uint8_t>>& identity_keys,
                             std::span<const std::uint8_t> user_key, std::span<const std::uint8_t> salt,
                             std::vector<std::uint8_t>& out) {
  // Header i names the key of the next hop: with identity keys A and B and user key U, the first
  // is the hash of B under A's subkey, the second the hash of U under B's. Without identity keys
  // nothing is appended.
  for (std::size_t i = 0; i < identity_keys.size(); ++i) {
    const auto& ipsk = identity_keys[i];
    std::vector<std::uint8_t> material(ipsk.begin(), ipsk.end());
    // The salt goes into the subkey, so the same key hash looks different on each connection.
    material.insert(material.end(), salt.begin(), salt.end());
    std::vector<std::uint8_t> subkey(ipsk.size());
    koru_common::crypto::blake3::derive_key("shadowsocks 2022 identity subkey", material, subkey);
    const auto plain = key_hash(i + 1 < identity_keys.size() ? std::span<const std::uint8_t>(identity_keys[i + 1])
                                                             : user_key);
    const std::size_t at = out.size();
    out.resize(at + 16);
    aes_block(subkey, plain.data(), out.data() + at);
  }
}

}  // namespace

koru_common::Result<Method, std::string> parse_method(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return m.method;
  }
  return fail(fmt::format("ss: cipher '{}' is not supported", name));
}

std::string_view method_name(Method method) noexcept {
  for (const auto& m : kMethods) {
    if (m.method == method) return m.name;
  }
  return "none";
}

std::size_t key_size(Method method) noexcept {
  for (const auto& m : kMethods) {
    if (m.method == method) return m.key;
  }
  return 0;
}

// Chains MD5 until enough bytes are there: each later round hashes the previous digest followed by
// the password. A 24-byte key takes two rounds, 32 bytes, and drops the last 8.
std::vector<std::uint8_t> password_key(std::string_view password, std::size_t size) {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> block;
  std::array<std::uint8_t, MD5_DIGEST_LENGTH> digest{};
  while (key.size() < size) {
    block.assign(digest.begin(), digest.end());
    // The first round has no previous digest, so the zeroed one must not be hashed.
    if (key.empty()) block.clear();
    block.insert(block.end(), password.begin(), password.end());
    MD5(block.data(), block.size(), digest.data());
    key.insert(key.end(), digest.begin(), digest.end());
  }
  key.resize(size);
  return key;
}

// Classic methods: HKDF-SHA1 with the salt, giving a subkey as long as the key.
std::vector<std::uint8_t> session_subkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt) {
  static constexpr std::string_view kInfo = "ss-subkey";
  std::vector<std::uint8_t> out(key.size());
  HKDF(out.data(), out.size(), EVP_sha1(), key.data(), key.size(), salt.data(), salt.size(),
       reinterpret_cast<const std::uint8_t*>(kInfo.data()), kInfo.size());
  return out;
}

// The salt is the request or response salt in streams, but the 8-byte session id in 2022 AES
// datagrams. The 2022 methods hash the key and then the salt, in that order.
std::vector<std::uint8_t> session_subkey(Method method, std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> salt) {
  if (!is_2022(method)) return session_subkey(key, salt);
  std::vector<std::uint8_t> material(key.begin(), key.end());
  material.insert(material.end(), salt.begin(), salt.end());
  std::vector<std::uint8_t> out(key.size());
  koru_common::crypto::blake3::derive_key("shadowsocks 2022 session subkey", material, out);
  return out;
}

// A key length that does not fit the method aborts the process, so sizes must be right before this
// point. A nonce passed in resumes a counter that rest_writer() saved.
AeadCipher::AeadCipher(Method method, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
  const EVP_AEAD* aead = aead_of(method);
  if (!aead || EVP_AEAD_CTX_init(&ctx_, aead, key.data(), key.size(), kTagSize, nullptr) != 1) std::abort();
  nonce_size_ = EVP_AEAD_nonce_length(aead);
  std::copy_n(nonce.begin(), std::min(nonce.size(), nonce_size_), nonce_.begin());
}

AeadCipher::~AeadCipher() { EVP_AEAD_CTX_cleanup(&ctx_); }

// Counts up as a little-endian number: ff 00 becomes 00 01. Both ends count alike, so one skipped
// or repeated step makes the chunks after it fail.
void AeadCipher::advance() noexcept {
  for (std::size_t i = 0; i < nonce_size_; ++i) {
    if (++nonce_[i] != 0) break;
  }
}

// Appends to out, which may already hold a salt or earlier chunks; plain must not lie inside out,
// as the resize may move it. The order of the calls fixes the nonces.
void AeadCipher::seal(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out,
                      std::span<const std::uint8_t> aad) {
  const std::size_t at = out.size();
  out.resize(at + plain.size() + kTagSize);
  std::size_t written = 0;
  EVP_AEAD_CTX_seal(&ctx_, out.data() + at, &written, plain.size() + kTagSize, nonce_.data(), nonce_size_,
                    plain.data(), plain.size(), aad.data(), aad.size());
  out.resize(at + written);
  advance();
}

// out needs room for sealed.size() minus the tag and may be the start of sealed itself, as fill()
// and open_packet() use it. The nonce stays put when authentication fails.
bool AeadCipher::open(std::span<const std::uint8_t> sealed, std::uint8_t* out, std::span<const std::uint8_t> aad) {
  if (sealed.size() < kTagSize) return false;
  std::size_t written = 0;
  if (EVP_AEAD_CTX_open(&ctx_, out, &written, sealed.size() - kTagSize, nonce_.data(), nonce_size_, sealed.data(),
                        sealed.size(), aad.data(), aad.size()) != 1) {
    return false;
  }
  advance();
  return true;
}

// Like open() but leaves the nonce alone, so the same bytes can be opened again later.
bool AeadCipher::peek(std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  std::size_t written = 0;
  return EVP_AEAD_CTX_open(&ctx_, out, &written, sealed.size() - kTagSize, nonce_.data(), nonce_size_,
                           sealed.data(), sealed.size(), nullptr, 0) == 1;
}

// For "none" the password is ignored and the key stays empty; classic methods stretch a non-empty
// password of any length; the 2022 methods take base64 keys of the exact size.
koru_common::Result<ServerConfig, std::string> ServerConfig::create(std::string_view cipher,
                                                                    std::string_view password) {
  auto method = parse_method(cipher);
  if (!method) return fail(std::move(method.error()));
  ServerConfig config;
  config.method = *method;
  if (is_2022(*method)) {
    std::vector<std::vector<std::uint8_t>> keys;
    // Splits at ":": "A:B:C" gives three keys, of which C becomes the user's key and A, B the
    // identity keys in hop order.
    for (std::size_t at = 0;;) {
      const std::size_t colon = password.find(':', at);
      const std::string_view piece = password.substr(at, colon == std::string_view::npos ? colon : colon - at);
      auto key = koru_common::base64::decode_standard(piece);
      if (!key) return fail(fmt::format("ss: the 2022 key is not valid base64: {}", key.error()));
      if (key->size() != key_size(*method)) {
        return fail(fmt::format("ss: {} needs a {}-byte key, the password decodes to {} bytes", cipher,
                                key_size(*method), key->size()));
      }
      keys.push_back(std::move(*key));
      if (colon == std::string_view::npos) break;
      at = colon + 1;
    }
    if (keys.size() > 1 && *method == Method::Blake3Chacha20Poly1305) {
      return fail(fmt::format("ss: {} has no identity headers (several PSKs need an AES 2022 method)", cipher));
    }
    config.key = std::move(keys.back());
    keys.pop_back();
    config.identity_keys = std::move(keys);
  } else if (*method != Method::None) {
    if (password.empty()) return fail(std::string("ss: password is empty"));
    config.key = password_key(password, key_size(*method));
  }
  return config;
}

namespace {
// Seconds since 1970 on `time`'s date and time.
std::int64_t unix_seconds(const koru_common::time::TimeSource& time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.wall_now().time_since_epoch()).count();
}
}  // namespace

// Sends nothing yet; salt and target go out with the first write(), even an empty one.
ClientStream::ClientStream(koru_common::ProxyStreamPtr inner, const ServerConfig& config, socks_addr::Target target)
    : inner_(std::move(inner)),
      method_(config.method),
      key_(config.key),
      identity_keys_(config.identity_keys),
      time_(config.time ? config.time : koru_common::time::steady_time_source()),
      target_(std::move(target)) {}

asio::awaitable<IoResult<std::size_t>> ClientStream::write(std::span<const std::uint8_t> data) {
  // One call seals at most this much, so a large write costs bounded memory.
  constexpr std::size_t kPerCall = kMaxChunk * 8;
  out_.clear();
  std::size_t taken = 0;
  // Set while the header is sealed, for rest_writer().
  std::vector<std::uint8_t> subkey;
  if (method_ == Method::None) {
    if (header_sent_) co_return co_await inner_->write(data);
    socks_addr::append(out_, target_);
    taken = std::min(data.size(), kPerCall);
    out_.insert(out_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken));
  } else if (is_2022(method_)) {
    constexpr std::size_t kMax2022 = 0xFFFF;
    if (!header_sent_) {
      auto salt = random_bytes(key_.size());
      // Kept for fill(), which refuses a 2022 response that does not repeat this salt.
      request_salt_ = salt;
      subkey = session_subkey(method_, key_, salt);
      writer_ = std::make_unique<AeadCipher>(method_, subkey);
      out_.insert(out_.end(), salt.begin(), salt.end());
      append_identity_headers(identity_keys_, key_, salt, out_);
      std::vector<std::uint8_t> variable;
      socks_addr::append(variable, target_);
      // The variable header's length must fit the two bytes in fixed, so the first payload is cut
      // to what the address, the padding length and 16 spare bytes leave: 65510 bytes for a 7-byte
      // IPv4 address.
      taken = std::min(data.size(), kMax2022 - variable.size() - 2 - 16);
      // Without a first payload the header carries random padding instead.
      const std::size_t padding = taken == 0 ? 1 + (random_bytes(2)[0] | (random_bytes(1)[0] << 8)) % 900 : 0;
      variable.push_back(static_cast<std::uint8_t>(padding >> 8));
      variable.push_back(static_cast<std::uint8_t>(padding & 0xFF));
      const auto pad = random_bytes(padding);
      variable.insert(variable.end(), pad.begin(), pad.end());
      variable.insert(variable.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken));
      const std::uint64_t now = static_cast<std::uint64_t>(unix_seconds(*time_));
      // The fixed header: type 0 for a request, eight bytes of time, then the size of the variable
      // header. It is sealed first because the receiver needs that size to read on.
      std::array<std::uint8_t, 11> fixed{};
      fixed[0] = 0;
      for (int i = 0; i < 8; ++i) fixed[1 + i] = static_cast<std::uint8_t>(now >> (56 - 8 * i));
      fixed[9] = static_cast<std::uint8_t>(variable.size() >> 8);
      fixed[10] = static_cast<std::uint8_t>(variable.size() & 0xFF);
      writer_->seal(fixed, out_);
      writer_->seal(variable, out_);
    } else {
      taken = std::min(data.size(), kPerCall);
      // Each chunk takes two nonces, one for its length and one for its payload. With no data
      // nothing is queued and the call returns 0 below.
      for (std::size_t pos = 0; pos < taken;) {
        const std::size_t n = std::min(kMax2022, taken - pos);
        const std::array<std::uint8_t, 2> len{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)};
        writer().seal(len, out_);
        writer().seal(data.subspan(pos, n), out_);
        pos += n;
      }
    }
  } else {
    // In the classic format the address is simply the start of the first chunk's plaintext, so
    // payload follows it in the same chunk.
    std::vector<std::uint8_t> first;
    if (!header_sent_) {
      auto salt = random_bytes(key_.size());
      subkey = session_subkey(method_, key_, salt);
      writer_ = std::make_unique<AeadCipher>(method_, subkey);
      out_.insert(out_.end(), salt.begin(), salt.end());
      socks_addr::append(first, target_);
    }
    taken = std::min(data.size(), kPerCall);
    std::size_t pos = 0;
    // Makes the loop run once even with no data, so that an empty first write still sends the
    // target.
    bool header = !first.empty();
    while (header || pos < taken) {
      std::span<const std::uint8_t> piece;
      if (header) {
        // The address counts towards the chunk limit; data that does not fit goes into the
        // following chunks.
        const std::size_t room = kMaxChunk - first.size();
        const std::size_t n = std::min(room, taken - pos);
        first.insert(first.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                     data.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        piece = first;
        header = false;
      } else {
        const std::size_t n = std::min(kMaxChunk, taken - pos);
        piece = data.subspan(pos, n);
        pos += n;
      }
      const std::array<std::uint8_t, 2> len{static_cast<std::uint8_t>(piece.size() >> 8),
                                            static_cast<std::uint8_t>(piece.size() & 0xFF)};
      writer().seal(len, out_);
      writer().seal(piece, out_);
    }
  }
  if (out_.empty()) co_return std::size_t{0};
  auto w = co_await koru_common::write_all(*inner_, out_);
  if (!w) co_return fail(std::move(w.error()));
  header_sent_ = true;
  // The header alone: the client waits for the server, maybe for long.
  if (taken == 0) rest_writer(subkey);
  co_return taken;
}

// Rebuilds the cipher from the resting subkey and nonce, so counting goes on where it stopped.
// Valid only once the header was sealed: before that there is neither a writer nor a resting one.
AeadCipher& ClientStream::writer() {
  if (!writer_) {
    const auto rest = std::span<const std::uint8_t>(resting_writer_);
    const std::size_t key_len = key_size(method_);
    writer_ = std::make_unique<AeadCipher>(method_, rest.first(key_len), rest.subspan(key_len));
    std::vector<std::uint8_t>().swap(resting_writer_);
  }
  return *writer_;
}

// Frees the cipher and the output buffer of a connection that waits, keeping just subkey and
// nonce. Without the subkey, which write() has at hand only in the call that seals the header, the
// cipher stays.
void ClientStream::rest_writer(std::span<const std::uint8_t> subkey) {
  // Swapping with an empty vector gives the memory back; clear() would keep it.
  std::vector<std::uint8_t>().swap(out_);
  if (!writer_ || subkey.size() != key_size(method_)) return;
  const auto nonce = writer_->nonce();
  resting_writer_.reserve(subkey.size() + nonce.size());
  resting_writer_.assign(subkey.begin(), subkey.end());
  resting_writer_.insert(resting_writer_.end(), nonce.begin(), nonce.end());
  writer_.reset();
}

// Fills buf completely unless the stream ends first: a count below buf.size() means the end came,
// and 0 that it came before the first byte.
asio::awaitable<IoResult<std::size_t>> ClientStream::read_buffered(std::span<std::uint8_t> buf) {
  // Chunks are small next to a socket read: read ahead into one buffer so a
  // chunk's length and payload cost no read calls of their own. The first
  // read waits for the server's first bytes, which may be long in coming
  // (an idle connection): it takes a small buffer, grown once bytes flow.
  constexpr std::size_t kReadAhead = 64 * 1024;
  constexpr std::size_t kFirstReadAhead = 1024;
  std::size_t got = 0;
  while (got < buf.size()) {
    if (in_pos_ == in_end_) {
      // A remainder as large as the buffer is read straight into buf, which saves a copy.
      if (buf.size() - got >= kReadAhead) {
        auto n = co_await inner_->read(buf.subspan(got));
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) break;
        got += *n;
        continue;
      }
      // Resizing loses nothing here, since the buffer has been used up. in_ is empty at the start
      // and again after rest_reader(), so each such wait begins small.
      in_.resize(in_.empty() ? kFirstReadAhead : kReadAhead);
      auto n = co_await inner_->read(in_);
      if (!n) co_return fail(std::move(n.error()));
      if (*n == 0) break;
      in_pos_ = 0;
      in_end_ = *n;
    }
    const std::size_t take = std::min(buf.size() - got, in_end_ - in_pos_);
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(in_pos_), take, buf.begin() + static_cast<std::ptrdiff_t>(got));
    in_pos_ += take;
    got += take;
  }
  co_return got;
}

// Makes the next chunk available in serve_. False means a clean end, before the salt or between
// two chunks; an end inside either is an error. True may still come with an empty chunk.
asio::awaitable<IoResult<bool>> ClientStream::fill() {
  plain_.clear();
  plain_pos_ = 0;
  serve_ = {};
  // The server picks its own salt, so reading has a separate cipher that can be made only once
  // that salt is in.
  if (!reader_) {
    std::vector<std::uint8_t> salt(key_.size());
    auto n = co_await read_buffered(salt);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return false;
    if (*n < salt.size())
      co_return fail(IoError(IoErrorKind::UnexpectedEof, "ss: stream ended inside the server's salt"));
    reader_ = std::make_unique<AeadCipher>(method_, session_subkey(method_, key_, salt));
  }
  std::size_t len = 0;
  const std::size_t max_chunk = is_2022(method_) ? 0xFFFF : kMaxChunk;
  if (is_2022(method_) && !response_header_read_) {
    // Type, time, the echoed request salt, the length of the first payload, and the tag: 43 bytes
    // plus tag for a 32-byte key.
    std::vector<std::uint8_t> sealed(1 + 8 + key_.size() + 2 + kTagSize);
    auto got = co_await read_buffered(sealed);
    if (!got) co_return fail(std::move(got.error()));
    if (*got < sealed.size())
      co_return fail(IoError(IoErrorKind::UnexpectedEof, "ss: stream ended inside the response header"));
    std::vector<std::uint8_t> fixed(sealed.size() - kTagSize);
    if (!reader_->open(sealed, fixed.data())) co_return fail(invalid("ss: response header does not authenticate"));
    if (fixed[0] != 1) co_return fail(invalid(fmt::format("ss: response header type {} is not a server response", fixed[0])));
    std::uint64_t ts = 0;
    for (int i = 0; i < 8; ++i) ts = (ts << 8) | fixed[1 + i];
    const std::int64_t skew = static_cast<std::int64_t>(ts) - unix_seconds(*time_);
    if (skew > kTimestampWindow || skew < -kTimestampWindow) {
      co_return fail(invalid(fmt::format("ss: response timestamp is {} s off (the window is {} s)", skew,
                                         kTimestampWindow)));
    }
    // Ties the response to this request. The salt is empty until something was written, so a 2022
    // read before the first write ends here.
    if (!std::equal(request_salt_.begin(), request_salt_.end(), fixed.begin() + 9) || request_salt_.empty()) {
      co_return fail(IoError(IoErrorKind::Other, "received TCP response header with unmatched salt"));
    }
    response_header_read_ = true;
    // The first payload's length comes in this header, not in a length chunk; with a 16-byte key
    // it sits at bytes 25 and 26.
    len = (std::size_t{fixed[9 + key_.size()]} << 8) | fixed[10 + key_.size()];
  } else {
    std::array<std::uint8_t, 2 + kTagSize> head{};
    auto n = co_await read_buffered(head);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return false;
    if (*n < head.size()) co_return fail(IoError(IoErrorKind::UnexpectedEof, "ss: stream ended inside a chunk"));
    std::array<std::uint8_t, 2> len_bytes{};
    if (!reader_->open(head, len_bytes.data())) co_return fail(invalid("ss: chunk length does not authenticate"));
    len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
    // Can fail only outside the 2022 methods, as two bytes cannot exceed 0xFFFF.
    if (len > max_chunk) co_return fail(invalid(fmt::format("ss: chunk length {} exceeds {}", len, max_chunk)));
  }
  if (in_end_ - in_pos_ >= len + kTagSize) {
    // The whole chunk is in the read-ahead buffer: open it in place and
    // serve it from there (the buffer is refilled only once it is served).
    std::uint8_t* at = in_.data() + in_pos_;
    in_pos_ += len + kTagSize;
    if (!reader_->open(std::span<const std::uint8_t>(at, len + kTagSize), at)) {
      co_return fail(invalid("ss: chunk payload does not authenticate"));
    }
    serve_ = std::span<const std::uint8_t>(at, len);
    co_return true;
  }
  // The chunk runs past the buffered bytes: read_buffered() first hands over what is there, then
  // reads on.
  sealed_.resize(len + kTagSize);
  auto n = co_await read_buffered(sealed_);
  if (!n) co_return fail(std::move(n.error()));
  if (*n < sealed_.size())
    co_return fail(IoError(IoErrorKind::UnexpectedEof, "ss: stream ended inside a chunk"));
  plain_.resize(len);
  if (!reader_->open(sealed_, plain_.data())) co_return fail(invalid("ss: chunk payload does not authenticate"));
  serve_ = plain_;
  co_return true;
}

// Opens whole chunks from the read-ahead buffer right into the caller's, without waiting. Before
// fill() has read the salt (and the 2022 header) it returns 0, as there is no chunk sequence yet
// to follow. It expects nothing unread in serve_, else later bytes would overtake it.
std::size_t ClientStream::open_buffered(std::span<std::uint8_t> buf) {
  if (!reader_ || (is_2022(method_) && !response_header_read_)) return 0;
  const std::size_t max_chunk = is_2022(method_) ? 0xFFFF : kMaxChunk;
  std::size_t got = 0;
  while (in_end_ - in_pos_ >= 2 + kTagSize) {
    const std::span<const std::uint8_t> head(in_.data() + in_pos_, 2 + kTagSize);
    std::array<std::uint8_t, 2> len_bytes{};
    // A length that does not authenticate is left for fill() to report.
    if (!reader_->peek(head, len_bytes.data())) break;
    const std::size_t len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
    // A chunk that is too long, does not fit in buf or is not complete yet stays untouched for
    // fill(). That is why the length was just peeked at: opening it would have used up its nonce.
    if (len > max_chunk || len > buf.size() - got || in_end_ - in_pos_ < head.size() + len + kTagSize) break;
    (void)reader_->open(head, len_bytes.data());
    const std::span<const std::uint8_t> payload(in_.data() + in_pos_ + head.size(), len + kTagSize);
    if (!reader_->open(payload, buf.data() + got)) {
      // The stream cannot go on: the bytes opened so far go out, the next
      // read fails.
      failed_payload_ = true;
      break;
    }
    in_pos_ += head.size() + len + kTagSize;
    got += len;
  }
  return got;
}

// Serves what is left of the current chunk, else opens buffered chunks directly, else waits in
// fill(). It may return less than asked; when decrypting, 0 for a non-empty buf means the stream
// ended.
asio::awaitable<IoResult<std::size_t>> ClientStream::read(std::span<std::uint8_t> buf) {
  if (method_ == Method::None) co_return co_await inner_->read(buf);
  if (buf.empty()) co_return std::size_t{0};
  if (failed_payload_) co_return fail(invalid("ss: chunk payload does not authenticate"));
  std::size_t n = 0;
  if (plain_pos_ >= serve_.size()) n = open_buffered(buf);
  if (n == 0) {
    if (failed_payload_) co_return fail(invalid("ss: chunk payload does not authenticate"));
    // A loop, because an empty chunk must not be returned as 0 bytes, which would look like the
    // end.
    while (plain_pos_ >= serve_.size()) {
      auto more = co_await fill();
      if (!more) co_return fail(std::move(more.error()));
      if (!*more) co_return std::size_t{0};
    }
    n = std::min(buf.size(), serve_.size() - plain_pos_);
    std::copy_n(serve_.begin() + static_cast<std::ptrdiff_t>(plain_pos_), n, buf.begin());
    plain_pos_ += n;
  }
  // Whole chunks that follow in the read-ahead buffer go out with this read.
  if (plain_pos_ >= serve_.size() && n < buf.size()) n += open_buffered(buf.subspan(n));
  co_return n;
}

// A recorded failure counts as well, so that a waiting reader is woken to receive the error.
// Buffered bytes may be just part of a chunk, so a read after this can still wait.
bool ClientStream::holds_bytes() const noexcept {
  return failed_payload_ || plain_pos_ < serve_.size() || in_pos_ < in_end_;
}

bool ClientStream::readable_now() const noexcept {
  return holds_bytes() || koru_common::readable_now(*inner_);
}

namespace {
asio::awaitable<void> ready_now() { co_return; }
}  // namespace

// Not a coroutine itself: an idle connection waits in the inner stream's
// frame alone.
asio::awaitable<void> ClientStream::wait_readable() {
  if (holds_bytes()) return ready_now();
  // Allowed because holds_bytes() was false: nothing unread is lost.
  rest_reader();
  return koru_common::wait_readable(*inner_);
}

void ClientStream::async_wait_readable(const asio::any_io_executor& ex, asio::cancellation_slot slot,
                                       std::function<void(const asio::error_code&)> done) {
  if (holds_bytes()) {
    // done is posted rather than called, so it never runs inside this call.
    asio::post(ex, [done = std::move(done)] { done(asio::error_code{}); });
    return;
  }
  rest_reader();
  koru_common::async_wait_readable(*inner_, ex, slot, std::move(done));
}

// Drops the buffers of a waiting connection; reader_ stays, since its nonce must go on with the
// next chunk. Must not run with unread bytes left.
void ClientStream::rest_reader() noexcept {
  serve_ = {};
  plain_pos_ = 0;
  in_pos_ = in_end_ = 0;
  std::vector<std::uint8_t>().swap(in_);
  std::vector<std::uint8_t>().swap(plain_);
  std::vector<std::uint8_t>().swap(sealed_);
}

// The result is the salt followed by the sealed address and payload, or just the latter two in the
// clear for "none".
std::vector<std::uint8_t> seal_packet(const ServerConfig& config, const socks_addr::Target& target,
                                      std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> plain;
  plain.reserve(socks_addr::encoded_size(target) + payload.size());
  socks_addr::append(plain, target);
  plain.insert(plain.end(), payload.begin(), payload.end());
  if (config.method == Method::None) return plain;
  auto out = random_bytes(config.key.size());
  out.reserve(out.size() + plain.size() + kTagSize);
  // out holds the salt alone at this point, so it can serve as the salt for the subkey; seal()
  // then appends to it. A fresh subkey per datagram is what allows each to start its nonce count
  // anew.
  AeadCipher cipher(config.method, session_subkey(config.method, config.key, out));
  cipher.seal(plain, out);
  return out;
}

// Opens in place: packet is overwritten and the result gives the payload as offset and size within
// it. With a 32-byte key, a 7-byte address and 10 bytes of payload, it lies at offset 39.
koru_common::Result<OpenedPacket, std::string> open_packet(const ServerConfig& config,
                                                           std::span<std::uint8_t> packet) {
  std::size_t offset = 0;
  std::size_t size = packet.size();
  if (config.method != Method::None) {
    const std::size_t salt = config.key.size();
    if (packet.size() < salt + kTagSize) return fail(fmt::format("packet of {}B is too short", packet.size()));
    AeadCipher cipher(config.method, session_subkey(config.method, config.key, packet.first(salt)));
    if (!cipher.open(packet.subspan(salt), packet.data() + salt)) return fail(std::string("packet does not authenticate"));
    offset = salt;
    size = packet.size() - salt - kTagSize;
  }
  auto parsed = socks_addr::parse(packet.subspan(offset, size));
  if (!parsed) {
    return fail(std::string(parsed.error() == socks_addr::ParseError::Truncated ? "truncated address header"
                                                                                : "unknown address type"));
  }
  return OpenedPacket{std::move(parsed->target), offset + parsed->size, size - parsed->size};
}

namespace {

std::int64_t unix_now_of(const ServerConfig& config) {
  return unix_seconds(config.time ? *config.time : *koru_common::time::steady_time_source());
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

bool is_chacha_2022(Method m) { return m == Method::Blake3Chacha20Poly1305; }

// The plaintext of a 2022 datagram after the session and packet ids.
std::vector<std::uint8_t> body_2022(std::uint8_t type, std::int64_t timestamp, const std::uint64_t* client_session,
                                    const socks_addr::Target& target, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> body;
  body.reserve(1 + 8 + 8 + 2 + socks_addr::encoded_size(target) + payload.size());
  body.push_back(type);
  put_u64(body, static_cast<std::uint64_t>(timestamp));
  // Only the server's packets repeat the client's session id; it moves the fields behind it by 8
  // bytes, which `fixed` in open_2022() accounts for.
  if (client_session) put_u64(body, *client_session);
  body.push_back(0);
  body.push_back(0);  // no padding
  socks_addr::append(body, target);
  body.insert(body.end(), payload.begin(), payload.end());
  return body;
}

// Two layouts. ChaCha: a random 24-byte nonce, then ids and body sealed together. AES: the ids as
// one encrypted block, identity headers if there are any, then the sealed body.
std::vector<std::uint8_t> seal_2022(const ServerConfig& config, const Control2022& control,
                                    std::span<const std::uint8_t> body, bool from_client) {
  std::vector<std::uint8_t> header;
  put_u64(header, control.session_id);
  put_u64(header, control.packet_id);
  std::vector<std::uint8_t> out;
  if (is_chacha_2022(config.method)) {
    out = random_bytes(24);
    std::vector<std::uint8_t> plain = header;
    plain.insert(plain.end(), body.begin(), body.end());
    EVP_AEAD_CTX ctx;
    EVP_AEAD_CTX_init(&ctx, EVP_aead_xchacha20_poly1305(), config.key.data(), config.key.size(), kTagSize, nullptr);
    const std::size_t at = out.size();
    out.resize(at + plain.size() + kTagSize);
    std::size_t written = 0;
    // The nonce is read from the front of out, which has its final size already; the key is the
    // config's own, with no subkey.
    EVP_AEAD_CTX_seal(&ctx, out.data() + at, &written, plain.size() + kTagSize, out.data(), 24, plain.data(),
                      plain.size(), nullptr, 0);
    EVP_AEAD_CTX_cleanup(&ctx);
    out.resize(at + written);
    return out;
  }
  // A client's separate header goes under the first hop's key, then one
  // identity header per identity key.
  const bool identities = from_client && !config.identity_keys.empty();
  out.resize(16);
  aes_block(identities ? std::span<const std::uint8_t>(config.identity_keys.front()) : config.key, header.data(),
            out.data());
  if (identities) {
    for (std::size_t i = 0; i < config.identity_keys.size(); ++i) {
      auto block = key_hash(i + 1 < config.identity_keys.size()
                                ? std::span<const std::uint8_t>(config.identity_keys[i + 1])
                                : std::span<const std::uint8_t>(config.key));
      // Mixed with the ids, as the key hash alone would encrypt to the same 16 bytes in each
      // packet.
      for (std::size_t k = 0; k < block.size(); ++k) block[k] ^= header[k];
      const std::size_t at = out.size();
      out.resize(at + 16);
      aes_block(config.identity_keys[i], block.data(), out.data() + at);
    }
  }
  // One subkey serves the whole session; the nonce is bytes 4 to 15 of the ids, which end in the
  // packet id. The caller must therefore not repeat a packet id within a session.
  std::vector<std::uint8_t> session(header.begin(), header.begin() + 8);
  EVP_AEAD_CTX ctx;
  const auto subkey = session_subkey(config.method, config.key, session);
  EVP_AEAD_CTX_init(&ctx, aead_of(config.method), subkey.data(), subkey.size(), kTagSize, nullptr);
  const std::size_t at = out.size();
  out.resize(at + body.size() + kTagSize);
  std::size_t written = 0;
  EVP_AEAD_CTX_seal(&ctx, out.data() + at, &written, body.size() + kTagSize, header.data() + 4, 12, body.data(),
                    body.size(), nullptr, 0);
  EVP_AEAD_CTX_cleanup(&ctx);
  out.resize(at + written);
  return out;
}

}  // namespace

std::vector<std::uint8_t> seal_packet_2022(const ServerConfig& config, const Control2022& control,
                                           const socks_addr::Target& target, std::span<const std::uint8_t> payload) {
  return seal_2022(config, control, body_2022(0, unix_now_of(config), nullptr, target, payload), true);
}

// Takes the timestamp from the caller and adds no identity headers, even when the config has
// identity keys.
std::vector<std::uint8_t> seal_server_packet_2022(const ServerConfig& config, const Control2022& control,
                                                  std::uint64_t client_session_id, std::int64_t timestamp,
                                                  const socks_addr::Target& source,
                                                  std::span<const std::uint8_t> payload) {
  return seal_2022(config, control, body_2022(1, timestamp, &client_session_id, source, payload), false);
}

namespace {

// Undoes seal_2022() in place; no field of the body is read before the packet has authenticated.
// The body is expected straight after the ids, so a client's packet with identity headers is not
// opened here.
koru_common::Result<Opened2022, std::string> open_2022(const ServerConfig& config, std::span<std::uint8_t> packet,
                                                       bool from_server) {
  Opened2022 out;
  std::size_t plain_at = 0;
  std::size_t plain_size = 0;
  std::array<std::uint8_t, 16> header{};
  if (is_chacha_2022(config.method)) {
    if (packet.size() < 24 + 16 + kTagSize) return fail(fmt::format("packet of {}B is too short", packet.size()));
    EVP_AEAD_CTX ctx;
    EVP_AEAD_CTX_init(&ctx, EVP_aead_xchacha20_poly1305(), config.key.data(), config.key.size(), kTagSize, nullptr);
    std::size_t written = 0;
    const int ok = EVP_AEAD_CTX_open(&ctx, packet.data() + 24, &written, packet.size() - 24, packet.data(), 24,
                                     packet.data() + 24, packet.size() - 24, nullptr, 0);
    EVP_AEAD_CTX_cleanup(&ctx);
    if (ok != 1) return fail(std::string("packet does not authenticate"));
    std::copy_n(packet.begin() + 24, 16, header.begin());
    plain_at = 24 + 16;
    // The opened bytes begin with the ids, so these are taken off the body; the size check above
    // keeps this from going below zero.
    plain_size = written - 16;
  } else {
    if (packet.size() < 16 + kTagSize) return fail(fmt::format("packet of {}B is too short", packet.size()));
    AES_KEY aes;
    AES_set_decrypt_key(config.key.data(), static_cast<unsigned>(config.key.size() * 8), &aes);
    // The ids carry no tag, but a changed one leads to another subkey or nonce, so the body then
    // fails to open.
    AES_decrypt(packet.data(), header.data(), &aes);
    const auto subkey = session_subkey(config.method, config.key, std::span(header).first(8));
    EVP_AEAD_CTX ctx;
    EVP_AEAD_CTX_init(&ctx, aead_of(config.method), subkey.data(), subkey.size(), kTagSize, nullptr);
    std::size_t written = 0;
    const int ok = EVP_AEAD_CTX_open(&ctx, packet.data() + 16, &written, packet.size() - 16, header.data() + 4, 12,
                                     packet.data() + 16, packet.size() - 16, nullptr, 0);
    EVP_AEAD_CTX_cleanup(&ctx);
    if (ok != 1) return fail(std::string("packet does not authenticate"));
    plain_at = 16;
    plain_size = written;
  }
  out.server = Control2022{get_u64(header.data()), get_u64(header.data() + 8)};
  auto body = packet.subspan(plain_at, plain_size);
  // 19 bytes from a server, 11 from a client; the last two hold the padding length.
  const std::size_t fixed = from_server ? 1 + 8 + 8 + 2 : 1 + 8 + 2;
  if (body.size() < fixed) return fail(std::string("truncated header"));
  if (body[0] != (from_server ? 1 : 0)) {
    return fail(fmt::format("header type {} is not a {} packet", body[0], from_server ? "server" : "client"));
  }
  const std::int64_t skew = static_cast<std::int64_t>(get_u64(body.data() + 1)) - unix_now_of(config);
  if (skew > kTimestampWindow || skew < -kTimestampWindow) {
    return fail(fmt::format("timestamp is {} s off (the window is {} s)", skew, kTimestampWindow));
  }
  if (from_server) out.client_session_id = get_u64(body.data() + 9);
  const std::size_t padding = (std::size_t{body[fixed - 2]} << 8) | body[fixed - 1];
  if (body.size() < fixed + padding) return fail(std::string("truncated padding"));
  auto parsed = socks_addr::parse(body.subspan(fixed + padding));
  if (!parsed) {
    return fail(std::string(parsed.error() == socks_addr::ParseError::Truncated ? "truncated address header"
                                                                                : "unknown address type"));
  }
  // Counted from the start of packet: an AES server packet without padding and with a 7-byte
  // address has its payload at 16 + 19 + 7 = 42.
  const std::size_t addr_at = plain_at + fixed + padding;
  out.packet =
      OpenedPacket{std::move(parsed->target), addr_at + parsed->size, plain_size - fixed - padding - parsed->size};
  return out;
}

}  // namespace

koru_common::Result<Opened2022, std::string> open_packet_2022(const ServerConfig& config,
                                                              std::span<std::uint8_t> packet) {
  return open_2022(config, packet, true);
}

koru_common::Result<Opened2022, std::string> open_client_packet_2022(const ServerConfig& config,
                                                                     std::span<std::uint8_t> packet) {
  return open_2022(config, packet, false);
}

}  // namespace koru_proxy::shadowsocks
