/*
 * Connects the outbound adapter interface to the AnyTLS client. Creating an adapter checks the
 * options, builds a TLS layer and gives the client two callbacks, one to dial the server and one
 * to run the handshake. A TCP dial asks the client for a stream on a session, while a relay runs
 * TLS and a session of its own over the stream it is handed. A UDP dial opens a stream to a marker
 * host, sends the real destination as its first bytes and then frames each datagram on it.
 */
#include "anytls/adapter.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>

namespace koru_proxy {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::Metadata;
using koru_common::PacketConnPtr;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;

namespace {

constexpr std::string_view kTarget = "koru_proxy::anytls_adapter";

// An I/O error keeps its own type so that callers can still tell it from a protocol failure; the
// rest become text that starts with the step that failed, such as "anytls dial: ...".
ProxyError map_error(std::string_view what, const anytls::Error& e) {
  if (e.kind() == anytls::Error::Kind::Io) return ProxyError::io(e.io_error());
  return ProxyError::proxy(fmt::format("anytls {}: {}", what, e.display()));
}

// TCP_NODELAY, and keepalive after 120 s with probes every 30 s (the probe
// count stays the system's).
void tune_socket(koru_common::ProxyStream& stream) {
  // A stream that is not a bare socket gives null here and is left as it is. The options are best
  // effort: their errors are dropped, and the connection goes on without them.
  auto* socket = stream.plain_socket();
  if (!socket) return;
  asio::error_code ec;
  socket->set_option(asio::ip::tcp::no_delay(true), ec);
  const int fd = socket->native_handle();
  const int on = 1, idle = 120, interval = 30;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A TLS name as the entry gave it: trimmed, every "[" in front and every "]"
// behind taken off (an IPv6 literal in brackets); nothing left is an error.
Result<std::string, std::string> clean_name(std::string_view text, std::string_view label) {
  // Blanks go first and brackets second, so " [::1] " becomes "::1". Blanks inside the brackets
  // would stay.
  std::string_view s = trimmed(text);
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  if (s.empty()) return fail(fmt::format("{} cannot be empty", label));
  return std::string(s);
}

// A "fingerprint" option: the SHA-256 of the server's certificate in hex
// (":" between the bytes allowed). A ClientHello profile name there is the
// usual mix-up with "client-fingerprint", and is told as such.
Result<std::array<std::uint8_t, 32>, ProxyError> parse_cert_pin(std::string_view text, std::string_view context) {
  std::string pin;
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  for (const char c : trimmed(text)) pin += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Compared before any hex decoding. Otherwise "chrome" would pass its "c" as a digit and fail
  // with a puzzling message about "h" at position 1.
  for (const std::string_view profile :
       {"qq", "ios", "360", "edge", "chrome", "safari", "random", "firefox", "android", "randomized"}) {
    if (pin == profile)
      return fail(ProxyError::config(fmt::format(
          "{}: 'fingerprint' is a TLS certificate pin (SHA-256 hex), not a ClientHello profile name", context)));
  }
  // Colons are dropped wherever they stand, so "AB:CD" is decoded as "abcd". The position in the
  // error below counts in this shortened, lower-case text, not in the option as written.
  std::erase(pin, ':');
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  // Every digit is checked here and the even count just after, so the pairing loop can neither
  // meet a -1 nor read past the end.
  for (std::size_t i = 0; i < pin.size(); ++i) {
    if (nibble(pin[i]) < 0)
      return fail(ProxyError::config(fmt::format("{}: fingerprint hex decode failed: invalid character '{}' at position {}",
                                                 context, pin[i], i)));
  }
  if (pin.size() % 2 != 0)
    return fail(ProxyError::config(fmt::format("{}: fingerprint hex decode failed: odd number of digits", context)));
  // Two digits make a byte, high one first: "ab" gives 10 << 4 | 11, which is 171.
  for (std::size_t i = 0; i < pin.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(nibble(pin[i]) << 4 | nibble(pin[i + 1])));
  // 32 bytes means exactly 64 digits once the colons are gone, so the copy below fits its array.
  if (bytes.size() != 32)
    return fail(ProxyError::config(
        fmt::format("{}: fingerprint must be a SHA-256 hash (32 bytes), got {}", context, bytes.size())));
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// One AnyTLS stream as a byte stream. Dropping it queues the stream's Fin;
// a stream of a private session (a relay hop) closes that session too.
class AnyTlsStream final : public koru_common::ProxyStream {
 public:
  // `owns_session` is true for the private session of connect_over and false for a session from
  // the client's pool, which other streams may be using.
  AnyTlsStream(std::shared_ptr<anytls::Stream> stream, std::shared_ptr<anytls::Session> session, bool owns_session)
      : stream_(std::move(stream)), session_(std::move(session)), owns_(owns_session) {}
  ~AnyTlsStream() override {
    // This runs after an explicit shutdown too, so the stream's close has to accept being called
    // twice.
    stream_->close(true);
    stream_->reader_gone();
    // A pooled session must stay open here, since closing it would cut off the other streams that
    // share it.
    if (owns_) session_->close_detached();
  }
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override { return stream_->read(buf); }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    return stream_->write(data);
  }
  asio::awaitable<IoResult<void>> flush() override { return stream_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override {
    // Closing comes first and the flush second, so that what the close queued is covered by the
    // flush the caller waits for.
    stream_->close(true);
    return stream_->flush();
  }
  // The answer belongs to the whole session, not to this stream, so on a reused session it can
  // rest on traffic from before this stream.
  bool carrier_proven() const noexcept override { return session_->heard_from_server(); }

 private:
  std::shared_ptr<anytls::Stream> stream_;
  std::shared_ptr<anytls::Session> session_;
  bool owns_;
};

// UDP-over-TCP version 2 frames on one stream: type (00 v4, 01 v6, 02 name),
// address, port, length, payload. A receive that stops inside a frame
// desyncs the connection for good.
class AnyTlsUdpConn final : public koru_common::PacketConn {
 public:
  // `domain_target` is set when the destination is known by name alone; each outgoing frame then
  // carries that name and port.
  AnyTlsUdpConn(std::shared_ptr<anytls::Stream> stream, std::shared_ptr<anytls::Session> session,
                std::optional<std::pair<std::string, std::uint16_t>> domain_target)
      : stream_(std::move(stream)), session_(std::move(session)), domain_(std::move(domain_target)) {}
  ~AnyTlsUdpConn() override {
    stream_->close(true);
    stream_->reader_gone();
  }

  // Reads one frame and returns one datagram. The frame takes several reads, so the lock keeps two
  // receives from each taking part of it. Once a frame has been left half read there is no marker
  // to find the next one by, so each later call fails at once.
  asio::awaitable<Result<koru_common::Received, ProxyError>> recv_from(std::span<std::uint8_t> buf) override {
    if (desynced_) co_return fail(desynced_error());
    if (!co_await lock_.lock()) co_return fail(ProxyError::proxy("anytls udp: receive cancelled"));
    koru_common::sync::AsyncLockGuard guard(lock_);
    // Tested again under the lock, because the receive that held it may have stopped inside a
    // frame while this one waited.
    if (desynced_) co_return fail(desynced_error());
    // Leaving before the frame is read whole (an error, or the receive
    // abandoned) leaves the stream inside a frame: desynced for good.
    struct Whole {
      std::atomic<bool>& desynced;
      bool done = false;
      ~Whole() {
        // This object is declared after the lock guard and so destroyed before it: the flag is
        // already set when the next receive gets the lock. As a destructor it also runs when the
        // coroutine is destroyed while suspended.
        if (!done) desynced = true;
      }
    } whole{desynced_};
    std::uint8_t type = 0;
    if (auto r = co_await exact(std::span(&type, 1)); !r) co_return fail(std::move(r.error()));
    koru_common::IpAddr ip = asio::ip::address_v4::any();
    if (type == 0x00) {
      std::array<std::uint8_t, 4> a{};
      if (auto r = co_await exact(a); !r) co_return fail(std::move(r.error()));
      ip = asio::ip::address_v4(a);
    } else if (type == 0x01) {
      std::array<std::uint8_t, 16> a{};
      if (auto r = co_await exact(a); !r) co_return fail(std::move(r.error()));
      ip = asio::ip::address_v6(a);
    } else if (type == 0x02) {
      std::uint8_t len = 0;
      if (auto r = co_await exact(std::span(&len, 1)); !r) co_return fail(std::move(r.error()));
      std::string name(len, '\0');
      if (auto r = co_await exact(std::span(reinterpret_cast<std::uint8_t*>(name.data()), len)); !r)
        co_return fail(std::move(r.error()));
      asio::error_code ec;
      auto parsed = asio::ip::make_address(name, ec);
      if (!ec) ip = parsed;
    } else {
      // The length of an unknown address is unknown as well, so the frame cannot be skipped, and
      // leaving here marks the connection desynced.
      co_return fail(ProxyError::proxy(fmt::format("uot: unknown address type {:#x}", type)));
    }
    std::array<std::uint8_t, 4> pl{};
    if (auto r = co_await exact(pl); !r) co_return fail(std::move(r.error()));
    // Both numbers are big-endian: the bytes 01 BB 00 05 give port 443 and a payload of 5 bytes.
    const std::uint16_t port = static_cast<std::uint16_t>(pl[0] << 8 | pl[1]);
    const std::size_t n = static_cast<std::size_t>(pl[2] << 8 | pl[3]);
    // A payload longer than the caller's buffer is cut to fit, and the returned size is the cut
    // one.
    const std::size_t take = std::min(n, buf.size());
    if (auto r = co_await exact(buf.first(take)); !r) co_return fail(std::move(r.error()));
    std::array<std::uint8_t, 8192> scratch{};
    // The cut-off rest must still be read, or the next receive would take payload for a frame
    // header. With a payload of 20000 and a buffer of 1500, 18500 bytes are dropped in steps of
    // 8192, 8192 and 2116.
    for (std::size_t left = n - take; left > 0;) {
      const std::size_t k = std::min(left, scratch.size());
      if (auto r = co_await exact(std::span(scratch).first(k)); !r) co_return fail(std::move(r.error()));
      left -= k;
    }
    // Set only when the payload, including any dropped rest, has been read, so that the stream now
    // stands at the start of a frame.
    whole.done = true;
    co_return koru_common::Received{take, koru_common::SocketAddr{ip, port}};
  }

  asio::awaitable<Result<std::size_t, ProxyError>> send_to(std::span<const std::uint8_t> data,
                                                           koru_common::SocketAddr target) override {
    // A desync on the receiving side stops sending too, as the connection is given up as a whole.
    if (desynced_) co_return fail(desynced_error());
    std::vector<std::uint8_t> frame;
    // 21 is the overhead of an IPv6 frame: 1 type byte, 16 address bytes, 2 for the port and 2 for
    // the length. A long name can exceed it, and the vector then grows.
    frame.reserve(data.size() + 21);
    // With a name as destination the `target` argument is not used. The name's length fits its
    // single byte because dial_udp refuses names above 255.
    if (domain_) {
      frame.push_back(0x02);
      frame.push_back(static_cast<std::uint8_t>(domain_->first.size()));
      frame.insert(frame.end(), domain_->first.begin(), domain_->first.end());
      frame.push_back(static_cast<std::uint8_t>(domain_->second >> 8));
      frame.push_back(static_cast<std::uint8_t>(domain_->second));
    } else {
      auto ip = target.ip;
      // An IPv4 address in its v6-mapped form is sent as plain IPv4, so it takes 4 bytes and type
      // 00 rather than 16 and type 01.
      if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
      if (ip.is_v4()) {
        frame.push_back(0x00);
        const auto b = ip.to_v4().to_bytes();
        frame.insert(frame.end(), b.begin(), b.end());
      } else {
        frame.push_back(0x01);
        const auto b = ip.to_v6().to_bytes();
        frame.insert(frame.end(), b.begin(), b.end());
      }
      frame.push_back(static_cast<std::uint8_t>(target.port >> 8));
      frame.push_back(static_cast<std::uint8_t>(target.port));
    }
    // The length field has two bytes, so a larger size would lose its high bits and make the peer
    // misread the frames that follow.
    if (data.size() >= 65536)
      co_return fail(ProxyError::proxy(fmt::format("anytls udp: packet too large ({} > {})", data.size(), 65535)));
    frame.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(data.size()));
    frame.insert(frame.end(), data.begin(), data.end());
    // The frame as a whole has the same limit, which is the tighter one. IPv4 adds 9 bytes, so the
    // largest payload is 65526; IPv6 adds 21, which leaves 65514.
    if (frame.size() > 65535)
      co_return fail(
          ProxyError::proxy(fmt::format("anytls udp: framed packet too large ({} > {})", frame.size(), 65535)));
    // The frame is handed over as one buffer in one call rather than in pieces, since no lock is
    // taken here to keep two senders apart.
    auto sent = co_await stream_->send_whole(std::move(frame));
    if (!sent) co_return fail(map_error("udp write", sent.error()));
    co_return data.size();
  }

  IoResult<koru_common::SocketAddr> local_addr() const override {
    return fail(IoError(IoErrorKind::Unsupported, "anytls udp: no local address"));
  }
  Result<void, ProxyError> close() override {
    stream_->close(true);
    return {};
  }

 private:
  static ProxyError desynced_error() {
    return ProxyError::proxy("udp-over-tcp: connection desynced by an earlier incomplete frame");
  }
  // Fills the whole span or fails, looping because a read may return fewer bytes than asked. An
  // empty span succeeds without reading, which is how a datagram of length zero passes.
  asio::awaitable<Result<void, ProxyError>> exact(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      auto n = co_await stream_->read(out.subspan(got));
      if (!n) co_return fail(ProxyError::io(std::move(n.error())));
      // Zero bytes mean the end of the stream. A missing single byte (a frame's type or a name's
      // length) is reported as "early eof"; longer reads tell how far they got, for instance 2 of
      // 4 bytes.
      if (*n == 0) {
        if (got == 0 && out.size() == 1) co_return fail(ProxyError::io(IoError(IoErrorKind::UnexpectedEof, "early eof")));
        co_return fail(ProxyError::io(IoError(
            IoErrorKind::UnexpectedEof, fmt::format("Failed to read exact {} bytes, only read {}", out.size(), got))));
      }
      got += *n;
    }
    co_return Result<void, ProxyError>{};
  }

  std::shared_ptr<anytls::Stream> stream_;
  // Not used by the methods; the reference keeps the session object alive for as long as this
  // connection.
  std::shared_ptr<anytls::Session> session_;
  std::optional<std::pair<std::string, std::uint16_t>> domain_;
  koru_common::sync::AsyncLock lock_;
  // Atomic because send_to and the first test in recv_from read it without holding the lock.
  std::atomic<bool> desynced_{false};
};

}  // namespace

namespace anytls {

// The host name wins over the IP, so a name is passed on for the server to deal with. With neither
// there is nothing to ask for, and the TCP paths refuse the dial.
std::optional<std::string> destination_host(const Metadata& m) {
  if (!m.host.view().empty()) return std::string(m.host.view());
  if (m.destination_ip) return m.destination_ip->to_string();
  return std::nullopt;
}

// Here the IP wins over the name, the reverse of destination_host. The address types are 01, 03
// and 04, unlike the 00, 01 and 02 of the datagram frames. For the name "a.b" and port 53 the
// bytes are 00 03 03 61 2e 62 00 35.
std::vector<std::uint8_t> udp_request(const Metadata& m) {
  std::vector<std::uint8_t> out{0x00};
  auto v4 = [&](const asio::ip::address_v4& a) {
    out.push_back(0x01);
    const auto b = a.to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  };
  const std::string_view host = m.host.view();
  if (m.destination_ip) {
    const auto& ip = *m.destination_ip;
    if (ip.is_v4()) {
      v4(ip.to_v4());
    } else if (ip.to_v6().is_v4_mapped()) {
      v4(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()));
    } else {
      out.push_back(0x04);
      const auto b = ip.to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else if (!host.empty() && host.size() <= 255) {
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  } else {
    v4(asio::ip::address_v4::any());
  }
  out.push_back(static_cast<std::uint8_t>(m.destination_port >> 8));
  out.push_back(static_cast<std::uint8_t>(m.destination_port));
  return out;
}

}  // namespace anytls

// Checks the options before building anything, so a bad entry fails here with its label and not at
// the first dial. No connection is made; the client does that on demand.
Result<std::shared_ptr<AnyTlsAdapter>, std::string> AnyTlsAdapter::create(
    std::string name, const AnyTlsOptions& options, koru_common::TcpDialerPtr dialer, anytls::ClientConfig config,
    std::vector<std::vector<std::uint8_t>> extra_roots) {
  const std::string label = fmt::format("anytls[{}]", name);
  koru_transport::tls::TlsOptions tls;
  // ALPN stores each protocol name behind a one-byte length and forbids empty names, hence 1 to
  // 255.
  for (const auto& a : options.alpn)
    if (a.empty() || a.size() > 255) return fail(fmt::format("{}: alpn entries must contain 1 to 255 bytes", label));
  // A missing or blank SNI falls back to the server's host, from which brackets are removed as
  // well.
  auto sni = clean_name(options.sni && !trimmed(*options.sni).empty() ? *options.sni : options.server, "SNI");
  if (!sni) return fail(fmt::format("{}: {}", label, sni.error()));
  tls.sni = std::move(*sni);
  tls.alpn = options.alpn;
  // Only an empty value counts as unset. One made of blanks reaches clean_name and is an error,
  // unlike a blank SNI.
  if (options.name_cert_verify && !options.name_cert_verify->empty()) {
    auto v = clean_name(*options.name_cert_verify, "name-cert-verify");
    if (!v) return fail(fmt::format("{}: {}", label, v.error()));
    tls.verify_name = std::move(*v);
  }
  if (options.fingerprint && !options.fingerprint->empty()) {
    auto pin = parse_cert_pin(*options.fingerprint, label);
    if (!pin) return fail(pin.error().message());
    tls.cert_pin = *pin;
  }
  tls.client_fingerprint = options.client_fingerprint;
  if (options.skip_cert_verify && (tls.cert_pin || tls.verify_name)) {
    koru_common::log::warn(kTarget, fmt::format("{}: skip-cert-verify is ignored because fingerprint or "
                                                "name-cert-verify is set; the server certificate is verified",
                                                label));
  } else {
    tls.skip_cert_verify = options.skip_cert_verify;
  }
  tls.additional_roots = std::move(extra_roots);
  auto layer = koru_transport::tls::TlsLayer::create(tls);
  if (!layer) return fail(fmt::format("{}: tls config: {}", label, layer.error().message()));

  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<AnyTlsAdapter> adapter(new AnyTlsAdapter());
  adapter->name_ = std::move(name);
  adapter->address_ = fmt::format("{}:{}", options.server, options.port);
  adapter->tls_ = std::move(*layer);
  adapter->health_ = std::make_shared<koru_common::AdapterHealth>(10);
  adapter->udp_ = options.udp;
  auto d = dialer ? std::move(dialer) : koru_common::make_plain_tcp_dialer();
  // The callbacks capture the layer and the dialer, not the adapter. The adapter owns the client,
  // which owns the callbacks, so a shared pointer back to the adapter would keep all of them alive
  // forever.
  auto tls_layer = adapter->tls_;
  // A coroutine lambda reads its captures from the closure object, not from its own frame, so the
  // stored callback must outlive each dial that it starts. The same holds for the handshake below.
  anytls::DialFn dial = [d, host = options.server, port = options.port]()
      -> asio::awaitable<IoResult<ProxyStreamPtr>> {
    auto s = co_await d->connect_host(host, port, false);
    if (s) tune_socket(**s);
    co_return s;
  };
  anytls::TlsFn handshake = [tls_layer](ProxyStreamPtr s) -> asio::awaitable<anytls::Result<ProxyStreamPtr>> {
    auto t = co_await tls_layer->connect(std::move(s));
    if (!t) {
      // I/O errors keep their kind here so that map_error can later pass them on as I/O errors.
      if (const auto* io = t.error().io_error()) co_return fail(anytls::Error::io(*io));
      co_return fail(anytls::Error::tls("TLS handshake failed: " + t.error().message()));
    }
    co_return std::move(*t);
  };
  adapter->client_ = std::make_shared<anytls::Client>(options.password, adapter->address_, std::move(dial),
                                                      std::move(handshake), std::move(config));
  return adapter;
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> AnyTlsAdapter::dial_tcp(const Metadata& metadata) {
  // Settled before the client is asked for a session, so a request without a destination costs no
  // connection.
  auto host = anytls::destination_host(metadata);
  if (!host) co_return fail(ProxyError::proxy("anytls dial: missing destination host and IP"));
  koru_common::log::debug(kTarget, fmt::format("AnyTLS connecting to {}:{} via {}", *host,
                                               metadata.destination_port, address_));
  auto opened = co_await client_->create_proxy_stream(*host, metadata.destination_port);
  if (!opened) co_return fail(map_error("dial", opened.error()));
  co_return ProxyStreamPtr(std::make_unique<AnyTlsStream>(std::move(opened->stream), std::move(opened->session), false));
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> AnyTlsAdapter::connect_over(ProxyStreamPtr stream,
                                                                                const Metadata& metadata) {
  auto host = anytls::destination_host(metadata);
  if (!host) co_return fail(ProxyError::proxy("anytls dial: missing destination host and IP"));
  auto tls = co_await tls_->connect(std::move(stream));
  if (!tls) {
    if (const auto* io = tls.error().io_error()) co_return fail(ProxyError::io(*io));
    co_return fail(ProxyError::proxy(fmt::format("anytls relay tls: {}", tls.error().message())));
  }
  // A private session: never pooled, closed when its one stream goes.
  auto session = co_await client_->setup_session(std::move(*tls));
  if (!session) co_return fail(map_error("relay dial", session.error()));
  // Covers the session while the stream is being opened, when nothing else would close it on a
  // failure or if this coroutine is abandoned.
  anytls::SessionGuard guard(*session);
  auto opened = co_await (*session)->open_proxy_stream(*host, metadata.destination_port, {});
  if (!opened) co_return fail(map_error("relay dial", opened.error()));
  // From here the AnyTlsStream takes over the duty to close the session, through its owning flag.
  guard.disarm();
  co_return ProxyStreamPtr(std::make_unique<AnyTlsStream>(std::move(*opened), std::move(*session), true));
}

asio::awaitable<Result<PacketConnPtr, ProxyError>> AnyTlsAdapter::dial_udp(const Metadata& metadata) {
  if (!udp_) co_return fail(ProxyError::not_supported("anytls: UDP is disabled for this proxy (set `udp: true`)"));
  // Filled only when no IP is known. Otherwise it stays empty, and each datagram carries the
  // target given to send_to.
  std::optional<std::pair<std::string, std::uint16_t>> domain;
  const std::string_view host = metadata.host.view();
  if (!metadata.destination_ip && !host.empty()) {
    if (host.size() > 255)
      co_return fail(ProxyError::not_supported("anytls: domain UDP target exceeds uot length prefix"));
    domain.emplace(std::string(host), metadata.destination_port);
  }
  // Host and port here only mark the stream as UDP-over-TCP; the real destination travels in the
  // request, passed along as data to send with the opening.
  auto opened =
      co_await client_->create_proxy_stream(std::string(anytls::kUdpMarkerHost), 0, anytls::udp_request(metadata));
  if (!opened) co_return fail(map_error("udp dial", opened.error()));
  co_return PacketConnPtr(
      std::make_shared<AnyTlsUdpConn>(std::move(opened->stream), std::move(opened->session), std::move(domain)));
}

}  // namespace koru_proxy
