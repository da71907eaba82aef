#pragma once
// The error of the Hysteria2 client, shared by its configuration, TLS, QUIC,
// authentication and stream code, and its conversion into the dials'
// ProxyError.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <koru_common/io_error.hpp>
#include <koru_common/proxy_error.hpp>

namespace koru_proxy::hysteria2 {

class Hysteria2Error {
 public:
  enum class Kind : std::uint8_t { Io, Config, Resolve, Tls, Quic, Http3, Auth, Protocol, Closed };

  static Hysteria2Error io(koru_common::IoError error);
  static Hysteria2Error config(std::string text) { return {Kind::Config, std::move(text)}; }
  static Hysteria2Error resolve(std::string text) { return {Kind::Resolve, std::move(text)}; }
  static Hysteria2Error tls(std::string text) { return {Kind::Tls, std::move(text)}; }
  static Hysteria2Error quic(std::string text) { return {Kind::Quic, std::move(text)}; }
  static Hysteria2Error http3(std::string text) { return {Kind::Http3, std::move(text)}; }
  static Hysteria2Error auth(std::string text) { return {Kind::Auth, std::move(text)}; }
  static Hysteria2Error protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static Hysteria2Error closed() { return {Kind::Closed, {}}; }

  Kind kind() const noexcept { return kind_; }
  // The case's own text (empty for Io and Closed).
  const std::string& text() const noexcept { return text_; }
  const std::optional<koru_common::IoError>& io_error() const noexcept { return io_; }

  // "config: ...", "tls: ...", "closed"; an Io error shows its own text.
  std::string display() const;

  // A dial's error: Io stays Io, every other case becomes Proxy
  // "hysteria2 <context>: <display>" ("tcp connect", "udp associate", ...).
  koru_common::ProxyError into_proxy_error(std::string_view context) const;

 private:
  Hysteria2Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<koru_common::IoError> io_;
};

}  // namespace koru_proxy::hysteria2
