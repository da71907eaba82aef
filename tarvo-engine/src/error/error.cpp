#include "tarvo_engine/error.hpp"

#include <array>

#include <fmt/format.h>

namespace tarvo_engine {

std::string EngineError::message() const {
  switch (kind) {
    case Kind::NotRunning:
      return fmt::format("engine is not running (current state: {})", detail);
    case Kind::AlreadyRunning:
      return fmt::format("engine is already running on {}", detail);
    case Kind::InvalidConfig:
      return fmt::format("invalid configuration: {}", detail);
    case Kind::CoreStartupFailed:
      return fmt::format("core startup failed: {}", detail);
    case Kind::StartupTimedOut:
      return "engine startup timed out";
    case Kind::ExitedUnexpectedly:
      return fmt::format("engine exited unexpectedly: {}", detail);
    case Kind::CoreNotReady:
      return fmt::format("engine core did not become ready: {}", detail);
    case Kind::SystemProxyEnableFailed:
      return fmt::format("system proxy enable failed: {}", detail);
    case Kind::SystemProxyRestoreFailed:
      return fmt::format("system proxy restore failed: {}", detail);
    case Kind::AlreadyFailed:
      return fmt::format("engine already failed: {}", detail);
    case Kind::ConcurrentOperation:
      return fmt::format("concurrent lifecycle operation rejected: {}", detail);
    case Kind::RecoveryExhausted:
      return fmt::format("recovery attempts exhausted: {}", detail);
    case Kind::Other:
      break;
  }
  return detail;
}

std::string_view engine_error_hint(const EngineError& error) noexcept {
  using K = EngineError::Kind;
  switch (error.kind) {
    case K::NotRunning:
      return "代理尚未运行，请先连接节点。";
    case K::AlreadyRunning:
      return "代理已在运行中。";
    case K::InvalidConfig:
      return "节点配置无效，请检查节点信息后重试。";
    case K::CoreStartupFailed:
      return "代理核心启动失败，请检查节点配置或端口占用后重试。";
    case K::StartupTimedOut:
      return "代理启动超时，请检查网络后重试。";
    case K::ExitedUnexpectedly:
      return "代理核心意外退出，请重新连接。";
    case K::CoreNotReady:
      return "代理核心未能就绪，请稍后重试。";
    case K::SystemProxyEnableFailed:
      return "系统代理设置失败，请检查网络设置后重试。";
    case K::SystemProxyRestoreFailed:
      return "系统代理恢复失败，请手动检查系统代理设置。";
    case K::AlreadyFailed:
      return "代理已处于失败状态，请重新连接。";
    case K::ConcurrentOperation:
      return "正在连接或断开中，请稍候再试。";
    case K::RecoveryExhausted:
      return "自动恢复多次失败，请手动重新连接。";
    case K::Other:
      break;
  }
  return "发生未知错误，请重试。";
}

namespace {

struct CodeRow {
  FailureCode code;
  std::string_view text, stage, kind, hint;
};

constexpr std::array<CodeRow, 12> kCodes = {{
    {FailureCode::VlessAuthFailed, "VLESS_AUTH_FAILED", "handshake", "auth",
     "节点认证失败，请检查 UUID 是否正确。"},
    {FailureCode::ConnectionRefused, "CONNECTION_REFUSED", "connect", "refused",
     "服务器拒绝连接，请检查节点地址和端口。"},
    {FailureCode::HandshakeTimeout, "HANDSHAKE_TIMEOUT", "handshake", "timeout",
     "握手超时，请检查网络或更换节点。"},
    {FailureCode::ConnectTimeout, "CONNECT_TIMEOUT", "connect", "timeout",
     "连接超时，请检查网络或更换节点。"},
    {FailureCode::DnsFailed, "DNS_FAILED", "dns", "resolve", "域名解析失败，请检查 DNS 设置。"},
    {FailureCode::TlsFailed, "TLS_FAILED", "tls", "tls", "TLS 握手失败，请检查 SNI 与证书设置。"},
    {FailureCode::ConfigInvalid, "CONFIG_INVALID", "config", "invalid", "配置无效，请检查节点信息后重试。"},
    {FailureCode::PortInUse, "PORT_IN_USE", "listen", "bind", "本地端口被占用，请更换端口后重试。"},
    {FailureCode::ListenerExited, "LISTENER_EXITED", "runtime", "exited", "本地监听意外退出，请重新连接。"},
    {FailureCode::CoreNotReady, "CORE_NOT_READY", "startup", "not_ready", "代理核心未能就绪，请稍后重试。"},
    {FailureCode::XrayFailed, "XRAY_FAILED", "startup", "sidecar",
     "Xray 启动失败，请检查 Xray 核心与节点配置。"},
    {FailureCode::Unknown, "UNKNOWN", "unknown", "unknown", "连接失败，请重试或更换节点。"},
}};

const CodeRow& row(FailureCode code) noexcept {
  for (const CodeRow& r : kCodes)
    if (r.code == code) return r;
  return kCodes.back();
}

bool has(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

std::string_view failure_code_text(FailureCode code) noexcept { return row(code).text; }
std::string_view failure_stage(FailureCode code) noexcept { return row(code).stage; }
std::string_view failure_kind(FailureCode code) noexcept { return row(code).kind; }
std::string_view failure_hint(FailureCode code) noexcept { return row(code).hint; }

FailureCode failure_code_from_text(std::string_view text) noexcept {
  for (const CodeRow& r : kCodes)
    if (r.text == text) return r.code;
  return FailureCode::Unknown;
}

FailureCode classify_failure(std::string_view text) noexcept {
  if (const FailureCode exact = failure_code_from_text(text); exact != FailureCode::Unknown) return exact;
  // Most specific first: a handshake timeout also says "timeout".
  if (has(text, "Xray")) return FailureCode::XrayFailed;
  if (has(text, "Config parse failed") || has(text, "invalid configuration") ||
      has(text, "config parse timed out"))
    return FailureCode::ConfigInvalid;
  if (has(text, "listener exited unexpectedly")) return FailureCode::ListenerExited;
  if (has(text, "Bind error") || has(text, "Address already in use")) return FailureCode::PortInUse;
  if (has(text, "health check") || has(text, "did not become ready")) return FailureCode::CoreNotReady;
  if (has(text, "vless") && (has(text, "auth") || has(text, "invalid user")))
    return FailureCode::VlessAuthFailed;
  if (has(text, "refused")) return FailureCode::ConnectionRefused;
  if (has(text, "handshake") && (has(text, "timeout") || has(text, "timed out")))
    return FailureCode::HandshakeTimeout;
  if (has(text, "TLS") || has(text, "tls")) return FailureCode::TlsFailed;
  if (has(text, "timeout") || has(text, "timed out")) return FailureCode::ConnectTimeout;
  if (has(text, "resolve") || has(text, "dns") || has(text, "DNS")) return FailureCode::DnsFailed;
  return FailureCode::Unknown;
}

}  // namespace tarvo_engine
