// The WebSocket upgrade as WsLayer::wrap runs it: the server's answer head
// (status line, header fields, Upgrade, Connection, Sec-WebSocket-Accept,
// the subprotocol), then the frames that follow it through the open stream.
// The accept value depends on the random key of the request, so every "@A"
// in the input becomes the right value for the key the client sent. The
// first byte picks the read size and whether the request asks for
// subprotocols. The stream never yields more bytes than the server sent.
#include <cstdlib>
#include <deque>
#include <string>

#include <koru_fuzz/support.hpp>

#include <openssl/sha.h>

#include <koru_common/base64.hpp>

#include "koru_transport/ws.hpp"

namespace {

using koru_common::IoResult;

// Records the request; its reads serve the answer with "@A" replaced by the
// accept value of the key in the request.
class AnswerStream final : public koru_common::ProxyStream {
 public:
  AnswerStream(std::string answer, std::size_t max_read, std::size_t& served)
      : answer_(std::move(answer)), max_read_(max_read), served_(served) {}

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (!keyed_) {
      keyed_ = true;
      const auto at = request_.find("Sec-WebSocket-Key: ");
      const auto end = request_.find("\r\n", at);
      if (at != std::string::npos && end != std::string::npos) {
        const std::string joined = request_.substr(at + 19, end - at - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        std::uint8_t digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size(), digest);
        const std::string accept = koru_common::base64::encode_standard(digest);
        for (auto p = answer_.find("@A"); p != std::string::npos; p = answer_.find("@A", p + accept.size()))
          answer_.replace(p, 2, accept);
      }
    }
    const std::size_t n = std::min({buf.size(), answer_.size() - pos_, max_read_});
    std::copy_n(answer_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    served_ += n;
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    request_.append(data.begin(), data.end());
    co_return data.size();
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }

 private:
  std::string answer_, request_;
  std::size_t pos_ = 0, max_read_;
  std::size_t& served_;
  bool keyed_ = false;
};

// A coroutine lambda right inside the extern "C" entry point trips GCC 12's
// name mangling, so the body lives in a C++ function.
int one_input(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  koru_transport::WsConfig config;
  config.host_header = "example.com";
  config.path = "/chat";
  if (data[0] & 0x80) config.extra_headers.emplace_back("Sec-WebSocket-Protocol", "koru, chat");
  auto layer = koru_transport::WsLayer::create(std::move(config));
  if (!layer) std::abort();
  const std::size_t max_read = (data[0] & 0x7F) == 0 ? SIZE_MAX : (data[0] & 0x7F);
  std::size_t served = 0;
  auto stream = std::make_unique<AnswerStream>(std::string(data + 1, data + size), max_read, served);

  std::size_t got = 0;
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    auto ws = co_await (*layer)->wrap(std::move(stream));
    if (!ws) co_return;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = co_await (*ws)->read(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    (void)co_await (*ws)->shutdown();
  });
  if (got > served) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
