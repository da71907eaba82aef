#include "koru_common/proxy_error.hpp"

#include <array>

#include "koru_common/unicode_text.hpp"

namespace koru_common {

ProxyError ProxyError::io(IoError error) {
  ProxyError e(ProxyErrorKind::Io);
  e.io_ = std::move(error);
  return e;
}

ProxyError ProxyError::http_connect(std::uint16_t status) {
  ProxyError e(ProxyErrorKind::HttpConnect);
  e.code_ = status;
  return e;
}

ProxyError ProxyError::socks5_reply(std::uint8_t reply) {
  ProxyError e(ProxyErrorKind::Socks5Reply);
  e.code_ = reply;
  return e;
}

ProxyError ProxyError::relay_hop(std::size_t hop, ProxyError inner) {
  ProxyError e(ProxyErrorKind::RelayHop);
  e.hop_ = hop;
  e.inner_ = std::make_shared<const ProxyError>(std::move(inner));
  return e;
}

const ProxyError& ProxyError::innermost() const noexcept {
  const ProxyError* e = this;
  while (e->kind_ == ProxyErrorKind::RelayHop && e->inner_) e = e->inner_.get();
  return *e;
}

std::string ProxyError::message() const {
  switch (kind_) {
    case ProxyErrorKind::Io:
      return "IO error: " + io_.message();
    case ProxyErrorKind::Config:
      return "Config error: " + text_;
    case ProxyErrorKind::Dns:
      return "DNS error: " + text_;
    case ProxyErrorKind::Proxy:
      return "Proxy error: " + text_;
    case ProxyErrorKind::NotSupported:
      return "Not supported: " + text_;
    case ProxyErrorKind::AuthFailed:
      return "proxy authentication failed";
    case ProxyErrorKind::HttpConnect:
      return fmt::format("HTTP CONNECT failed with status {}", code_);
    case ProxyErrorKind::Socks5Reply:
      return fmt::format("SOCKS5 connect failed with reply code {:#04x}", code_);
    case ProxyErrorKind::Socks5NoAcceptableMethod:
      return "SOCKS5: no acceptable authentication method";
    case ProxyErrorKind::NoProxyAvailable:
      return "no proxy available";
    case ProxyErrorKind::RelayHop:
      return fmt::format("relay chain failed at hop {}: {}", hop_,
                         inner_ ? inner_->message() : std::string());
    case ProxyErrorKind::UdpNotSupportedByRelay:
      return "UDP not supported by this relay chain";
    case ProxyErrorKind::Other:
      return text_;
  }
  return text_;
}

namespace {
bool raw_io(const IoError& e) noexcept { return e.has_os_error() || e.kind() == IoErrorKind::OutOfMemory; }
}  // namespace

bool ProxyError::is_raw() const noexcept {
  const IoError* io = innermost().io_error();
  return io != nullptr && raw_io(*io);
}

IoError ProxyError::into_io_error(std::string_view context) const {
  const ProxyError& cause = innermost();
  const IoError* io = cause.io_error();
  const bool unsupported = (io != nullptr && io->kind() == IoErrorKind::Unsupported) ||
                           cause.kind_ == ProxyErrorKind::NotSupported ||
                           cause.kind_ == ProxyErrorKind::UdpNotSupportedByRelay;
  if (unsupported) return IoError(IoErrorKind::Unsupported, fmt::format("{}: {}", context, message()));
  if (io != nullptr) return *io;
  return IoError(IoErrorKind::Other, fmt::format("{}: {}", context, message()));
}

ProxyError ProxyError::from_io_error(std::string_view context, IoError error) {
  if (raw_io(error) || error.kind() == IoErrorKind::Unsupported || carried_proxy_error(error) != nullptr) {
    return io(std::move(error));
  }
  return proxy(fmt::format("{}: {}", context, error.message()));
}

ProxyError ProxyError::merge_preferring(std::optional<ProxyError> earlier, ProxyError later) {
  if (!earlier) return later;
  if (earlier->is_raw() && !later.is_raw()) return std::move(*earlier);
  return later;
}

IoError ProxyError::carry_in_io_error(IoErrorKind kind) const {
  return IoError::with_payload(kind, std::make_shared<const ProxyErrorPayload>(*this));
}

const ProxyError* ProxyError::carried_proxy_error(const IoError& error) noexcept {
  const auto* p = dynamic_cast<const ProxyErrorPayload*>(error.payload());
  return p ? &p->error() : nullptr;
}

bool operator==(const ProxyError& a, const ProxyError& b) {
  if (a.kind_ != b.kind_ || a.code_ != b.code_ || a.hop_ != b.hop_ || a.text_ != b.text_ || !(a.io_ == b.io_))
    return false;
  if (a.inner_ == b.inner_) return true;
  return a.inner_ && b.inner_ && *a.inner_ == *b.inner_;
}

namespace {
// Whether the ASCII lower-cased form of `text` contains `word` (lower case).
bool contains_lowered(std::string_view text, std::string_view word) noexcept {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < word.size() && unicode_text::ascii_lower(text[i + j]) == word[j]) ++j;
    if (j == word.size()) return true;
  }
  return false;
}
}  // namespace

std::string_view classify_outbound_error(std::string_view text) noexcept {
  struct Group {
    std::array<std::string_view, 4> words;
    std::string_view label;
  };
  static constexpr std::array<Group, 8> kGroups{{
      {{"timed out", "timeout", "deadline"}, "timed out"},
      {{"refused"}, "connection refused"},
      {{"reset", "aborted"}, "connection reset"},
      {{"unexpected status"}, "unexpected HTTP status"},
      {{"tls", "ssl", "certificate", "handshake"}, "TLS handshake failed"},
      {{"eof", "closed", "broken pipe"}, "closed before any reply"},
      {{"resolve", "dns", "lookup", "no address"}, "name resolution failed"},
      {{"unreachable"}, "network unreachable"},
  }};
  for (const Group& g : kGroups)
    for (std::string_view w : g.words)
      if (!w.empty() && contains_lowered(text, w)) return g.label;
  return "connection failed";
}

}  // namespace koru_common
