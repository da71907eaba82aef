// What a VMess server sends back: the sealed response header (length and
// header under the keys derived from the response key and IV, the response
// auth byte first) and the body records of aes-128-gcm, chacha20-poly1305 or
// "none", read through VmessConn (TCP, with its buffered fast path) or
// VmessPacketConn (one datagram per record).
//
// Input: byte 0 picks the security (bits 0-1), sealed mode (bit 2), UDP
// (bit 3) and the read size (bits 4-6); byte 1 the most bytes one read of the
// server stream gives (0: all). Raw mode feeds the rest as it is. Sealed mode:
// a flags byte (1: wrong auth byte, 2: length tag broken, 4: header tag
// broken, 8: raw bytes follow the records), a header length and that many
// header bytes, then records of (length byte, bytes), each sealed with our
// record writer. A clean sealed stream must read back exactly.
#include <asio/this_coro.hpp>

#include <koru_fuzz/support.hpp>

#include "vmess/body.hpp"
#include "vmess/header.hpp"

namespace {

using koru_fuzz::Bytes;
namespace vmess = koru_proxy::vmess;

std::span<const std::uint8_t> text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The response header as the server seals it.
void seal_response(Bytes& out, const vmess::Key16& rk, const vmess::Key16& ri, Bytes body, std::uint8_t flags) {
  auto key = [](std::string_view label, const vmess::Key16& x) { return vmess::kdf({text("VMess AEAD KDF"), text(label)}, x); };
  const auto lk = key("AEAD Resp Header Len Key", rk), ln = key("AEAD Resp Header Len IV", ri);
  const auto hk = key("AEAD Resp Header Key", rk), hn = key("AEAD Resp Header IV", ri);
  const std::size_t at = out.size();
  out.resize(at + 18 + body.size() + 16);
  out[at] = static_cast<std::uint8_t>(body.size() >> 8);
  out[at + 1] = static_cast<std::uint8_t>(body.size());
  koru_proxy::AeadCipher::aes128gcm(std::span<const std::uint8_t, 16>(lk.data(), 16))
      ->seal_detached(std::span<const std::uint8_t, 12>(ln.data(), 12), {}, std::span(out.data() + at, 2),
                      std::span<std::uint8_t, 16>(out.data() + at + 2, 16));
  std::copy(body.begin(), body.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 18));
  koru_proxy::AeadCipher::aes128gcm(std::span<const std::uint8_t, 16>(hk.data(), 16))
      ->seal_detached(std::span<const std::uint8_t, 12>(hn.data(), 12), {}, std::span(out.data() + at + 18, body.size()),
                      std::span<std::uint8_t, 16>(out.data() + at + 18 + body.size(), 16));
  if (flags & 2) out[at + 3] ^= 1;
  if (flags & 4) out.back() ^= 1;
}


int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t mode = in.u8(), step = in.u8();
  const std::uint8_t security = std::min(mode & 3, 2);
  const bool sealed = mode & 4, udp = mode & 8;
  static constexpr std::size_t kReadSizes[] = {1, 7, 16, 100, 1000, 16384, 65536, 70000};
  const std::size_t read_size = kReadSizes[(mode >> 4) & 7];

  vmess::RequestHeader request;
  request.body_key.fill(0x11);
  request.body_iv.fill(0x22);
  request.response_auth = 0x5A;
  const auto rk = vmess::response_half(request.body_key), ri = vmess::response_half(request.body_iv);

  Bytes server;
  std::vector<Bytes> records;  // what a clean sealed stream must read back
  bool clean = false, header_bad = false;
  if (!sealed) {
    const auto rest = in.rest();
    server.assign(rest.begin(), rest.end());
  } else {
    const std::uint8_t flags = in.u8();
    const auto head = in.take(in.u8());
    Bytes body(head.begin(), head.end());
    if (!body.empty() && !(flags & 1)) body[0] = request.response_auth;
    header_bad = body.empty() || body[0] != request.response_auth || (flags & 6);
    seal_response(server, rk, ri, std::move(body), flags);
    vmess::BodyCipher writer(security, rk, ri);
    while (!in.empty()) {
      const auto plain = in.take(in.u8());
      koru_fuzz::ScriptStream sink({});
      koru_fuzz::run(
          [&]() -> asio::awaitable<void> { (void)co_await vmess::write_record(writer, sink, plain); });
      server.insert(server.end(), sink.written()->begin(), sink.written()->end());
      if (plain.empty() && security == 2) break;  // the end of the stream
      records.emplace_back(plain.begin(), plain.end());
    }
    if (flags & 8) server.insert(server.end(), head.begin(), head.end());
    clean = !(flags & 8);
  }

  auto stream = std::make_unique<koru_fuzz::ScriptStream>(std::move(server), step);
  Bytes buf(read_size);
  std::vector<Bytes> got;  // one entry per read (TCP) or datagram (UDP)
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    if (!udp) {
      vmess::VmessConn conn(std::move(stream), request, security);
      for (;;) {
        auto n = co_await conn.read(buf);
        if (!n || *n == 0) break;
        if (*n > buf.size()) std::abort();
        got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    } else {
      const koru_common::SocketAddr peer{asio::ip::address_v4::loopback(), 53};
      vmess::VmessPacketConn conn(co_await asio::this_coro::executor, std::move(stream), request, security, peer);
      co_await koru_fuzz::receive_all(conn, buf, got);
    }
  });
  if (sealed && header_bad && !got.empty()) std::abort();
  if (!sealed || header_bad || !clean) return 0;
  // A datagram is cut to the caller's buffer; a TCP read may join records.
  for (auto& r : records) r.resize(udp ? std::min(r.size(), read_size) : r.size());
  const auto flat = [](const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  if (udp ? got != records : flat(got) != flat(records)) std::abort();
  return 0;
}

}  // namespace

KORU_FUZZ_QUIET_TARGET(one_input)
