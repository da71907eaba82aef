#pragma once
// The shadow-tls client (versions 1, 2 and 3): a genuine TLS handshake with
// the cover server, relayed by the shadow-tls server, then the proxy bytes
// in application-data records of this protocol's own framing.
//
//   auto opts = shadow_tls_plugin::parse_opts("host=cover.example;password=pw;version=3");
//   auto layer = tls::TlsLayer::create(opts->tls);
//   auto stream = co_await shadow_tls::connect(std::move(tcp), **layer, 3, opts->password,
//   opts->strict_mode);

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/peer_watch.hpp>
#include <koru_common/read_lending.hpp>
#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/stream_readiness.hpp>

#include "koru_transport/record_io.hpp"
#include "koru_transport/stream_layer.hpp"
#include "koru_transport/tls/tls_layer.hpp"
#include "koru_transport/tls/tls_options.hpp"
#include "koru_transport/transport_error.hpp"

namespace koru_transport {

// A stream that serves bytes already read ahead before reading its inner
// stream; writes, flushes and shutdowns go to the inner stream unchanged.
class ReadAheadStream final : public koru_common::ProxyStream,
                              public koru_common::StreamReadiness,
                              public koru_common::PeerWatch,
                              public koru_common::ReadLending {
 public:
  ReadAheadStream(koru_common::ProxyStreamPtr inner, record_io::ByteQueue ahead)
      : inner_(std::move(inner)), ahead_(std::move(ahead)) {}

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    return inner_->write(data);
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override { return inner_->shutdown(); }
  // Writes go to the stream under it unchanged, and so may its whole-buffer
  // write paths.
  koru_common::WriteBytes* write_bytes_path() noexcept override { return inner_->write_bytes_path(); }
  // Ready while bytes read ahead remain, then as the stream under it.
  bool waits_readable() const noexcept override;
  bool readable_now() const noexcept override;
  asio::awaitable<void> wait_readable() override;
  void async_wait_readable(const asio::any_io_executor& ex, asio::cancellation_slot slot,
                           std::function<void(const asio::error_code&)> done) override;
  // What the inner stream tells of its peer.
  bool watches_peer() const noexcept override { return koru_common::watches_peer(*inner_); }
  koru_common::PeerState peer_state() const noexcept override { return koru_common::peer_state(*inner_); }
  asio::awaitable<void> wait_peer() override { return koru_common::wait_peer(*inner_); }
  void async_wait_peer(const asio::any_io_executor& ex, asio::cancellation_slot slot,
                       std::function<void(const asio::error_code&)> done) override {
    koru_common::async_wait_peer(*inner_, ex, slot, std::move(done));
  }
  // The inner stream's lender once the bytes read ahead are gone.
  koru_common::ReadLender* lender_now() noexcept override;

 private:
  koru_common::ProxyStreamPtr inner_;
  record_io::ByteQueue ahead_;
};

namespace shadow_tls {

// Runs the cover handshake of `layer` through the version's record shim
// over `inner` and yields the data stream. Version other than 1 to 3:
// Config "shadow-tls: unknown protocol version N (expected 1, 2 or 3)".
asio::awaitable<StreamResult> connect(koru_common::ProxyStreamPtr inner, const tls::TlsLayer& layer,
                                      int version, std::vector<std::uint8_t> password, bool strict_mode);

}  // namespace shadow_tls

namespace shadow_tls_plugin {

struct Options {
  std::string host;
  std::vector<std::uint8_t> password;
  int version = 0;
  bool strict_mode = false;
  // The cover handshake's TLS options: sni = host, skip-cert-verify,
  // name-cert-verify, certificate and private-key.
  tls::TlsOptions tls;
};

// Reads a "shadow-tls" plugin's serialized options ("key=value;key=value").
// Refusals are Config errors: "shadow-tls: missing required 'host' opt
// (cover server name)", "shadow-tls: missing required 'version' opt (1, 2
// or 3)", "shadow-tls: 'version' must be 1, 2 or 3, got 'x'".
koru_common::Result<Options, TransportError> parse_opts(std::string_view opts);

}  // namespace shadow_tls_plugin

}  // namespace koru_transport
