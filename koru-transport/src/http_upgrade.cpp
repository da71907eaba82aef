#include "koru_transport/http_upgrade.hpp"

#include <algorithm>

#include <koru_common/unicode_text.hpp>

#include "http1_head.hpp"

namespace koru_transport {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::ProxyStreamPtr;

namespace {

constexpr std::size_t kMaxHeaders = 64;
constexpr std::size_t kPiece = 512;
constexpr std::size_t kMaxHead = 8192;

bool visible(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x21 && u != 0x7F;
  });
}

// The bytes that followed the answer's head, served before the inner stream.
class HttpUpgradeStream final : public koru_common::ProxyStream {
 public:
  HttpUpgradeStream(std::vector<std::uint8_t> leftover, ProxyStreamPtr inner)
      : leftover_(std::move(leftover)), inner_(std::move(inner)) {}

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (pos_ >= leftover_.size()) co_return co_await inner_->read(buf);
    const std::size_t n = std::min(buf.size(), leftover_.size() - pos_);
    std::copy_n(leftover_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    if (pos_ == leftover_.size()) {
      leftover_ = {};
      pos_ = 0;
    }
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    co_return co_await inner_->write(data);
  }
  asio::awaitable<IoResult<void>> flush() override { co_return co_await inner_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await inner_->shutdown(); }
  asio::awaitable<IoResult<std::size_t>> write_vectored(
      std::span<const std::span<const std::uint8_t>> bufs) override {
    co_return co_await inner_->write_vectored(bufs);
  }
  bool is_write_vectored() const noexcept override { return inner_->is_write_vectored(); }

 private:
  std::vector<std::uint8_t> leftover_;
  std::size_t pos_ = 0;
  ProxyStreamPtr inner_;
};

}  // namespace

koru_common::Result<std::string, TransportError> HttpUpgradeLayer::build_request() const {
  auto refuse = [](std::string text) { return fail(TransportError::config(std::move(text))); };
  if (path_.empty() || path_.front() != '/') return refuse("httpupgrade: path must start with '/'");
  if (!visible(path_)) return refuse("httpupgrade: path contains whitespace or control bytes");
  if (host_header_ && !visible(*host_header_))
    return refuse("httpupgrade: host_header contains whitespace or control bytes");
  if (extra_headers_.size() > kMaxHeaders)
    return refuse("httpupgrade: too many extra headers (" + std::to_string(extra_headers_.size()) + ", max " +
                  std::to_string(kMaxHeaders) + ")");
  for (const auto& [name, value] : extra_headers_) {
    if (!http1_head::is_token(name))
      return refuse("httpupgrade: invalid extra header name " +
                    koru_common::unicode_text::debug_quoted(name));
    if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
      return refuse("httpupgrade: invalid value for extra header " +
                    koru_common::unicode_text::debug_quoted(name));
  }
  std::string req = "GET " + path_ + " HTTP/1.1\r\nHost: " + host_header_.value_or("localhost") +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
  for (const auto& [name, value] : extra_headers_) req += name + ": " + value + "\r\n";
  req += "\r\n";
  return req;
}

asio::awaitable<StreamResult> HttpUpgradeLayer::wrap(ProxyStreamPtr inner) const {
  auto req = build_request();
  if (!req) co_return fail(std::move(req.error()));
  auto w = co_await koru_common::write_all(
      *inner, std::span(reinterpret_cast<const std::uint8_t*>(req->data()), req->size()));
  if (!w) co_return fail(TransportError::io(std::move(w.error())));
  // A layer below that holds written bytes until flushed (REALITY, for one)
  // would otherwise never send the request.
  if (auto f = co_await inner->flush(); !f) co_return fail(TransportError::io(std::move(f.error())));

  std::vector<std::uint8_t> head;
  head.reserve(kPiece);
  std::optional<std::size_t> end;
  while (!end) {
    const std::size_t before = head.size();
    head.resize(before + kPiece);
    auto n = co_await inner->read(std::span(head.data() + before, kPiece));
    head.resize(before + (n ? *n : 0));
    if (!n) co_return fail(TransportError::io(std::move(n.error())));
    if (*n == 0)
      co_return fail(TransportError::http_upgrade("connection closed before receiving HTTP response"));
    end = http1_head::find_terminator(head, before >= 3 ? before - 3 : 0);
    if (!end && head.size() > kMaxHead)
      co_return fail(TransportError::http_upgrade("HTTP response headers exceeded 8192 bytes"));
  }
  auto parsed = http1_head::parse_response(std::span(head.data(), *end), kMaxHeaders);
  if (!parsed) co_return fail(TransportError::http_upgrade("HTTP response parse error: " + parsed.error()));
  if (parsed->status != 101)
    co_return fail(TransportError::http_upgrade("server returned " + std::to_string(parsed->status) +
                                                ", expected 101 Switching Protocols"));
  if (!parsed->find("upgrade"))
    co_return fail(TransportError::http_upgrade("server returned 101 without Upgrade header"));
  if (*end == head.size()) co_return std::move(inner);
  head.erase(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(*end));
  co_return ProxyStreamPtr(std::make_unique<HttpUpgradeStream>(std::move(head), std::move(inner)));
}

}  // namespace koru_transport
