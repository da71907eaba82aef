#include "koru_listener/http_proxy.hpp"

namespace koru_listener::http_proxy {

asio::awaitable<koru_common::IoResult<void>> handle_connection(std::unique_ptr<ClientStream> stream, koru_common::SocketAddr peer,
                                                               std::shared_ptr<const InboundContext> context) {
  co_return koru_common::fail(
      koru_common::IoError(koru_common::IoErrorKind::Unsupported, "HTTP proxy inbound is not built yet"));
}

}  // namespace koru_listener::http_proxy
