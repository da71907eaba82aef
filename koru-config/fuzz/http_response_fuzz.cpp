// A whole download as the internal HTTP client runs it, with the server's
// bytes coming from memory through a proxy adapter: the head read line by
// line under its size limit, the status checks and redirects (each new dial
// serves the same bytes again, so Location resolution and the redirect limit
// are reached), Content-Length checks, the chunked decoder (size lines,
// extensions, CRLFs, trailers, the body budget) and bodies read to the end.
// The first input byte: its top bit streams the body to a sink instead of
// memory, the low bits set the read size (1..127 bytes, or 32 times that
// when streaming, where every read runs under its own timer; 0 for whole
// reads), so lines and chunks fall across reads. A result never holds more body than the
// limit, nor more than the server sent.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include <koru_common/adapter.hpp>
#include <koru_common/proxy_error.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_fuzz/support.hpp>

#include "internal_http/internal_http.hpp"

namespace {

namespace http = koru_config::internal_http;

constexpr std::size_t kMaxBody = 4096;

// Every dial opens a stream that serves the reply from its start.
class ReplyAdapter final : public koru_common::OutboundAdapter {
 public:
  ReplyAdapter(std::span<const std::uint8_t> reply, std::size_t piece) : reply_(reply), piece_(piece) {}
  std::string_view name() const noexcept override { return "fuzz"; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Http; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata&) override {
    ++dials;
    co_return koru_common::ProxyStreamPtr(
        std::make_unique<koru_fuzz::ScriptStream>(koru_fuzz::Bytes(reply_.begin(), reply_.end()), piece_));
  }
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata&) override {
    co_return koru_common::fail(koru_common::ProxyError::proxy("no udp"));
  }
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

  std::size_t dials = 0;

 private:
  std::span<const std::uint8_t> reply_;
  std::size_t piece_;
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

using Outcome = std::optional<http::FetchResult<http::HttpResponse>>;

// A named coroutine: GCC 12 gives a coroutine lambda inside an extern "C"
// function clashing symbol names.
asio::awaitable<void> download(std::shared_ptr<ReplyAdapter> proxy, bool streamed, const http::BodySink& sink,
                               const http::Limits& limits, Outcome& out) {
  constexpr const char* kUrl = "http://fuzz.example/file";
  if (streamed)
    out = co_await http::fetch_to(kUrl, {}, proxy, kMaxBody, false, sink, limits);
  else
    out = co_await http::fetch(kUrl, {}, proxy, kMaxBody, false, limits);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  koru_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool streamed = (data[0] & 0x80) != 0;
  const std::size_t low = data[0] & 0x7F;
  const std::size_t piece = low == 0 ? SIZE_MAX : streamed ? low * 32 : low;
  const std::span<const std::uint8_t> reply(data + 1, size - 1);
  auto proxy = std::make_shared<ReplyAdapter>(reply, piece);

  http::Limits limits;
  limits.max_head_bytes = 1024;
  limits.max_response_headers = 16;
  limits.max_chunk_line = 256;
  std::size_t sunk = 0;
  http::BodySink sink = [&](std::span<const std::uint8_t> part) -> koru_common::Result<void, std::string> {
    sunk += part.size();
    return {};
  };

  Outcome out;
  // Every read completes at once: the fetch is over when the run is.
  koru_fuzz::run(download(proxy, streamed, sink, limits, out));
  if (proxy->dials == 0 || proxy->dials > 1 + static_cast<std::size_t>(limits.max_redirects)) std::abort();
  if (!*out) {
    if ((*out).error().text.empty() || (*out).error().proxy_dial) std::abort();
    return 0;
  }
  const http::HttpResponse& response = **out;
  const std::size_t body = streamed ? sunk : response.body.size();
  if (body > kMaxBody || body > reply.size()) std::abort();
  if (streamed && !response.body.empty()) std::abort();
  for (const auto& [name, value] : response.headers) {
    if (!koru_common::unicode_text::is_utf8(value) || name.empty()) std::abort();
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) std::abort();
  }
  return 0;
}
