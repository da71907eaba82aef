#include "jls/jls.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/cipher.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "plugin_opts.hpp"
#include "tls/boring_stream.hpp"

namespace koru_transport::jls {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

namespace {

constexpr std::string_view kLabel = "jls";
constexpr std::size_t kSoftBound = 262144;

std::array<std::uint8_t, 32> sha256_of(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, a.data(), a.size());
  SHA256_Update(&ctx, b.data(), b.size());
  std::array<std::uint8_t, 32> out{};
  SHA256_Final(out.data(), &ctx);
  return out;
}

bool gcm32(bool encrypt, std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 32> iv,
           std::span<const std::uint8_t, 16> in, std::span<std::uint8_t, 16> out,
           std::span<std::uint8_t, 16> tag) {
  bssl::ScopedEVP_CIPHER_CTX ctx;
  int len = 0;
  if (!EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0))
    return false;
  if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 32, nullptr)) return false;
  if (!EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), encrypt ? 1 : 0)) return false;
  if (!encrypt && !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data())) return false;
  if (!EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), 16)) return false;
  if (!EVP_CipherFinal_ex(ctx.get(), out.data() + len, &len)) return false;
  if (encrypt && !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data())) return false;
  return true;
}

bool bad_tail(std::span<const std::uint8_t, 32> r) {
  static constexpr std::uint8_t kDown0[] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x00};
  static constexpr std::uint8_t kDown1[] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x01};
  static constexpr std::uint8_t kHrr[] = {0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
  const auto tail = r.subspan(24);
  return std::equal(tail.begin(), tail.end(), kDown0) || std::equal(tail.begin(), tail.end(), kDown1) ||
         std::equal(tail.begin(), tail.end(), kHrr);
}

std::string byte_list(std::span<const std::uint8_t> b) { return fmt::format("[{}]", fmt::join(b, ", ")); }

}  // namespace

tls13::Result<std::array<std::uint8_t, 32>> seal_random(std::span<const std::uint8_t> password,
                                                        std::span<const std::uint8_t> user,
                                                        std::span<const std::uint8_t> zeroed_hello,
                                                        std::span<const std::uint8_t, 16> plaintext) {
  const auto key = sha256_of(password, zeroed_hello);
  const auto iv = sha256_of(user, zeroed_hello);
  std::array<std::uint8_t, 32> out{};
  if (!gcm32(true, key, iv, plaintext, std::span(out).first<16>(), std::span(out).last<16>()))
    return fail(TransportError::tls("jls: fake random seal: " + tls::boring_stream::error_queue_text()));
  return out;
}

bool open_random(std::span<const std::uint8_t> password, std::span<const std::uint8_t> user,
                 std::span<const std::uint8_t> zeroed_hello, std::span<const std::uint8_t, 32> random) {
  const auto key = sha256_of(password, zeroed_hello);
  const auto iv = sha256_of(user, zeroed_hello);
  std::array<std::uint8_t, 16> plain{};
  std::array<std::uint8_t, 16> tag{};
  std::copy(random.begin() + 16, random.end(), tag.begin());
  const bool ok = gcm32(false, key, iv, random.first<16>(), plain, tag);
  if (!ok) ERR_clear_error();
  return ok;
}

tls13::Result<tls13::ClientHelloMessage> client_hello(const JlsConfig& config,
                                                      const std::vector<tls13::KeyShare>& shares) {
  std::array<std::uint8_t, 32> sid{};
  RAND_bytes(sid.data(), sid.size());
  const std::array<std::uint8_t, 32> zero{};
  auto hello =
      tls13::build_client_hello(config.server_name, zero, sid, {0x1301, 0x1302}, config.alpn, false, shares);
  if (!hello) return fail(std::move(hello.error()));
  for (int attempt = 0; attempt < 1024; ++attempt) {
    std::array<std::uint8_t, 16> plain{};
    RAND_bytes(plain.data(), plain.size());
    auto r = seal_random(config.password, config.user_name, hello->message, plain);
    if (!r) return fail(std::move(r.error()));
    if (bad_tail(*r)) continue;
    std::copy(r->begin(), r->end(), hello->message.begin() + 6);
    return hello;
  }
  return fail(TransportError::tls("jls: fake random regen exceeded 1024 tries"));
}

tls13::Result<bool> verify_server_random(const JlsConfig& config, std::span<const std::uint8_t> sh) {
  if (sh.size() < 38) return fail(TransportError::tls("jls: server hello too short"));
  Bytes copy(sh.begin(), sh.end());
  std::array<std::uint8_t, 32> random{};
  std::copy(copy.begin() + 6, copy.begin() + 38, random.begin());
  std::fill(copy.begin() + 6, copy.begin() + 38, 0);
  return open_random(config.password, config.user_name, copy, random);
}

asio::awaitable<IoResult<void>> JlsConn::drain() {
  auto d = co_await pending_.drain(*inner_, kLabel);
  co_return d;
}

tls13::Result<std::size_t> JlsConn::control(std::uint8_t type, std::span<const std::uint8_t> plain) {
  if (type == 21) {
    if (plain.size() == 2 && plain[1] == 0) {
      peer_closed_ = true;
      return std::size_t{0};
    }
    return fail(TransportError::tls("jls: TLS alert: " + byte_list(plain)));
  }
  if (type != 22)
    return fail(TransportError::tls("jls: unexpected inner record type " + std::to_string(type)));
  post_.push(plain);
  if (post_.size() > 65540) return fail(TransportError::tls("jls: post-handshake buffer overflow"));
  std::size_t count = 0;
  while (auto m = post_.pop()) {
    ++count;
    if (m->type != 24) continue;
    const auto body = m->body();
    if (body.size() != 1 || body[0] > 1)
      return fail(TransportError::tls("jls: malformed KeyUpdate body " + byte_list(body)));
    read_.update_keys();
    if (body[0] == 1) {
      static constexpr std::uint8_t kKeyUpdate[] = {0x18, 0, 0, 1, 0};
      if (auto rec = write_.seal(22, kKeyUpdate)) {
        pending_.push(*rec);
        write_.update_keys();
      }
    }
  }
  return count;
}

asio::awaitable<IoResult<std::size_t>> JlsConn::read(std::span<std::uint8_t> buf) {
  if (auto d = co_await drain(); !d) co_return fail(std::move(d.error()));
  static const record_io::HeaderCheck check = [](std::span<const std::uint8_t, 5> h) -> IoResult<void> {
    if ((static_cast<std::size_t>(h[3]) << 8 | h[4]) >= 16641)
      return fail(IoError(IoErrorKind::InvalidData, "jls: record too large"));
    return {};
  };
  for (;;) {
    if (!plain_.empty()) {
      record_io::ReadBuf rb(buf);
      record_io::copy_to_read_buf(plain_, rb);
      co_return rb.filled;
    }
    if (peer_closed_) co_return std::size_t{0};
    auto got = co_await record_io::read_record(*inner_, record_, nullptr, check, kLabel);
    if (!got) co_return fail(std::move(got.error()));
    if (!*got) {
      peer_closed_ = true;
      co_return std::size_t{0};
    }
    const auto& r = record_.bytes;
    std::size_t useless = 0;
    if (r[0] == 20) {
      useless = 1;
    } else {
      auto opened = read_.open(std::span(r).first<5>(), std::span(r).subspan(5));
      if (!opened) co_return fail(IoError(IoErrorKind::InvalidData, opened.error().message()));
      auto& [type, plain] = *opened;
      if (type == 23) {
        if (plain.empty()) {
          useless = 1;
        } else {
          useless_ = 0;
          plain_.push_back(plain);
        }
      } else {
        auto c = control(type, plain);
        if (!c)
          co_return fail(IoError(type == 21 ? IoErrorKind::ConnectionAborted : IoErrorKind::InvalidData,
                                 c.error().message()));
        useless = *c;
        if (auto d = co_await drain(); !d) co_return fail(std::move(d.error()));
      }
    }
    record_.bytes.clear();
    useless_ = static_cast<std::uint8_t>(std::min<std::size_t>(255, useless_ + useless));
    if (useless_ > 32) co_return fail(IoError(IoErrorKind::InvalidData, "jls: too many useless records"));
  }
}

asio::awaitable<IoResult<std::size_t>> JlsConn::write(std::span<const std::uint8_t> data) {
  if (local_closed_) co_return fail(IoError(IoErrorKind::BrokenPipe, "jls: write after close_notify"));
  if (pending_.size() > kSoftBound) {
    if (auto d = co_await drain(); !d) co_return fail(std::move(d.error()));
  }
  // Records of at most 16 KiB, sealed into one buffer: one write for them all.
  const std::size_t records = (data.size() + 16383) / 16384;
  Bytes sealed = write_.seal_application_data(data);
  if (sealed.size() != data.size() + records * 22)
    co_return fail(IoError(IoErrorKind::Other, "tls13: seal: " + tls::boring_stream::error_queue_text()));
  pending_.push(std::move(sealed));
  if (auto d = co_await drain(); !d) co_return fail(std::move(d.error()));
  co_return data.size();
}

asio::awaitable<IoResult<void>> JlsConn::flush() {
  if (auto d = co_await drain(); !d) co_return d;
  auto f = co_await inner_->flush();
  co_return f;
}

asio::awaitable<IoResult<void>> JlsConn::shutdown() {
  if (!local_closed_) {
    local_closed_ = true;
    static constexpr std::uint8_t kAlert[] = {1, 0};
    if (auto rec = write_.seal(21, kAlert)) pending_.push(std::move(*rec));
  }
  if (auto d = co_await drain(); !d) co_return d;
  auto s = co_await inner_->shutdown();
  co_return s;
}

asio::awaitable<StreamResult> connect(koru_common::ProxyStreamPtr inner, const JlsConfig& config) {
  if (config.server_name.empty()) co_return fail(TransportError::config("jls: server name is required"));
  if (config.user_name.empty()) co_return fail(TransportError::config("jls: username is required"));
  if (config.password.empty()) co_return fail(TransportError::config("jls: password is required"));
  tls13::CertificateCheck check;
  check.server_name = config.server_name;
  check.name_override = config.name_cert_verify;
  check.skip = config.skip_cert_verify;
  check.additional_roots = config.additional_roots;
  check.pin = config.cert_pin;
  tls13::Flavour flavour;
  flavour.client_hello = [&config](const std::string&, std::span<const std::uint8_t, 32>,
                                   const std::vector<tls13::KeyShare>& shares) {
    return client_hello(config, shares);
  };
  flavour.server_check = [&config](std::span<const std::uint8_t> sh, const tls13::ServerHello&) {
    return verify_server_random(config, sh);
  };
  auto session = co_await tls13::run_client_handshake(std::move(inner), check, flavour);
  if (!session) co_return fail(std::move(session.error()));
  if (!session->trusted) co_return fail(TransportError::tls("jls: authentication failed"));
  auto conn = std::make_unique<JlsConn>(
      std::move(session->stream), tls13::derive_traffic_keys(session->suite, session->server_app_secret),
      tls13::derive_traffic_keys(session->suite, session->client_app_secret));
  if (!session->leftovers.empty()) {
    if (auto c = conn->control(22, session->leftovers); !c) co_return fail(std::move(c.error()));
  }
  co_return koru_common::ProxyStreamPtr(std::move(conn));
}

}  // namespace koru_transport::jls

namespace koru_transport::jls_plugin {

jls::JlsConfig options(std::string_view text) {
  jls::JlsConfig out;
  for (auto& [k, v] : plugin_opts::split(text)) {
    if (k == "host" || k == "server-name" || k == "servername") {
      out.server_name = v;
    } else if (k == "username") {
      out.user_name.assign(v.begin(), v.end());
    } else if (k == "password") {
      out.password.assign(v.begin(), v.end());
    } else if (k == "alpn") {
      std::string_view rest = v;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const auto id = rest.substr(0, comma);
        if (!id.empty()) out.alpn.emplace_back(id);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else if (k == "skip-cert-verify") {
      out.skip_cert_verify = plugin_opts::truthy(v);
    } else if (k == "name-cert-verify") {
      if (!v.empty()) out.name_cert_verify = v;
    }
  }
  return out;
}

}  // namespace koru_transport::jls_plugin
