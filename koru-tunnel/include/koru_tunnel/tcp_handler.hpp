#pragma once
// The tunnel's handler of one TCP connection an inbound hands over (HTTP
// CONNECT, SOCKS5 CONNECT, TUN): opening notes, pre-handling, the route, the
// decision log line, registration, then the relay raced against the
// connection's close signal, and removal. Nothing is reported back: when the
// handler returns the client stream is released and the client's connection
// closes, with a reset (ProxyStream::abort) when the relay ended because the
// server's side broke off. The task must run on a strand of its own or on a context with a
// single thread (the relay's two directions and the close signal share it):
//
//   co_await koru_tunnel::conn_notes::with_scope(std::move(m), tunnel, std::move(client), std::move(rest));

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/conn_notes.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/stream.hpp>

#include "koru_tunnel/tunnel.hpp"

namespace koru_tunnel {

namespace tcp {
// `prefix`: bytes the inbound read from the client past its handshake; they
// reach the outbound before anything else.
asio::awaitable<void> handle_tunnel_tcp(koru_common::Metadata metadata,
                                        std::shared_ptr<tunnel::Tunnel> tunnel,
                                        koru_common::ProxyStreamPtr client, std::vector<std::uint8_t> prefix);

// How long handle_tcp waits for a fake-IP destination's name in the client's
// first bytes.
inline constexpr std::chrono::milliseconds kFakeIpSniffWait{200};

// When only the client's first bytes can name the destination
// (Tunnel::needs_fake_ip_sniff), up to 8192 of them are read within
// `sniff_wait` for a TLS server name or an HTTP Host, which becomes the
// sniffed host of `metadata`; the bytes read (none otherwise), which go to
// the outbound first.
asio::awaitable<std::vector<std::uint8_t>> sniff_fake_ip_name(const tunnel::Tunnel& tunnel,
                                                              koru_common::ProxyStream& client,
                                                              koru_common::Metadata& metadata,
                                                              std::chrono::milliseconds sniff_wait = kFakeIpSniffWait);

// The TCP entry of inbounds that hand over a bare connection (TUN):
// sniff_fake_ip_name, then handle_tunnel_tcp inside the notes scope, with
// the bytes read sent to the outbound first.
asio::awaitable<void> handle_tcp(std::shared_ptr<tunnel::Tunnel> tunnel, koru_common::ProxyStreamPtr client,
                                 koru_common::Metadata metadata,
                                 std::chrono::milliseconds sniff_wait = kFakeIpSniffWait);

// "TCP src → dst via inbound NAME (TYPE)" (or "via the TYPE inbound"), then
// the owning application when known; kind 0.
void record_opening_notes(const std::shared_ptr<koru_common::ConnNotes>& notes,
                          const koru_common::Metadata& m);
}  // namespace tcp

namespace conn_notes {
// The notes buffer a connection uses: the one of the scope the task already
// runs in, else a new one when the tunnel's notes switch is on, else none.
asio::awaitable<std::shared_ptr<koru_common::ConnNotes>> open_buffer(const tunnel::Tunnel& tunnel);

// The inbounds' entry: handle_tunnel_tcp inside a notes scope holding the
// buffer open_buffer gives (plainly when it gives none).
asio::awaitable<void> with_scope(koru_common::Metadata metadata, std::shared_ptr<tunnel::Tunnel> tunnel,
                                 koru_common::ProxyStreamPtr client, std::vector<std::uint8_t> prefix);
}  // namespace conn_notes

}  // namespace koru_tunnel
