// TransportError's display and debug forms and its two bridges.

#include <gtest/gtest.h>

#include "koru_transport/transport_error.hpp"

namespace {

using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::ProxyErrorKind;
using koru_transport::TransportError;

TEST(TransportError, DisplayTextsCarryTheirCasePrefix) {
  struct Case {
    TransportError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {TransportError::io(IoError(IoErrorKind::BrokenPipe, "gone")), "io: gone", "Io(gone)"},
      {TransportError::tls("handshake failed"), "tls handshake: handshake failed",
       "Tls(\"handshake failed\")"},
      {TransportError::websocket("ws: x"), "websocket handshake: ws: x", "WebSocket(\"ws: x\")"},
      {TransportError::grpc("g"), "grpc framing: g", "Grpc(\"g\")"},
      {TransportError::h2("h"), "h2: h", "H2(\"h\")"},
      {TransportError::http_upgrade("u"), "http upgrade: u", "HttpUpgrade(\"u\")"},
      {TransportError::xhttp("x"), "xhttp: x", "Xhttp(\"x\")"},
      {TransportError::config("say \"no\""), "invalid config: say \"no\"", "Config(\"say \\\"no\\\"\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(TransportError, BridgesToProxyAndIoErrors) {
  const auto proxy = TransportError::tls("handshake failed").into_proxy_error();
  EXPECT_EQ(proxy.kind(), ProxyErrorKind::Proxy);
  EXPECT_EQ(proxy.message(), "Proxy error: tls handshake: handshake failed");

  const IoError io(IoErrorKind::ConnectionReset, "reset");
  const auto via_io = TransportError::io(io).into_proxy_error();
  ASSERT_EQ(via_io.kind(), ProxyErrorKind::Io);
  EXPECT_EQ(*via_io.io_error(), io);

  const TransportError original = TransportError::config("bad");
  const IoError carried = original.into_io_error();
  EXPECT_EQ(carried.kind(), IoErrorKind::Other);
  EXPECT_EQ(carried.message(), "invalid config: bad");
  ASSERT_NE(TransportError::carried(carried), nullptr);
  EXPECT_EQ(*TransportError::carried(carried), original);
  EXPECT_EQ(TransportError::carried(io), nullptr);
}

}  // namespace
