#pragma once
// What the protocols' builders (src/<protocol>/builder.cpp) share: the texts
// of their refusals.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include <koru_proxy/mux_options.hpp>
#include <koru_proxy/outbound_builders.hpp>

namespace koru_proxy {

// A refusal of the outbound itself (no TLS or transport stage).
inline OutboundBuildError outbound_error(std::string text) {
  return OutboundBuildError{OutboundBuildError::Stage::Outbound, std::move(text)};
}

// The builder of `kind` was handed another protocol's record.
inline OutboundBuildError wrong_record(std::string_view kind) {
  return outbound_error(fmt::format("{}: the entry's record is not of this kind", kind));
}

// The multiplexer is not part of this build yet: a node that asks for it is
// refused rather than silently run without it.
inline std::string mux_missing(std::string_view kind, const MuxOptions& mux) {
  return fmt::format("{}: multiplexing ({}) is not available in this build: the multiplexer is not built yet", kind,
                     to_string(mux.protocol));
}

}  // namespace koru_proxy
