#pragma once
// The adapter's table of which operation may run in which state.

#include "tarvo_tunnel/tun_error.hpp"

namespace tarvo_tunnel {

enum class Verdict : std::uint8_t {
  Proceed,  // the operation runs (destroy: releases, then Inactive)
  Status,   // nothing to do: the current status
  Invalid   // InvalidTransition with the event and the state (destroy releases first)
};

// For the events an operation begins with: Create, Start, Stop, Destroy.
constexpr Verdict verdict(AdapterState state, AdapterEvent event) noexcept {
  using S = AdapterState;
  using E = AdapterEvent;
  switch (event) {
    case E::Create:
      if (state == S::Inactive || state == S::Failed) return Verdict::Proceed;
      if (state == S::Created || state == S::Running) return Verdict::Status;
      return Verdict::Invalid;
    case E::Start:
      if (state == S::Created) return Verdict::Proceed;
      if (state == S::Running) return Verdict::Status;
      return Verdict::Invalid;
    case E::Stop:
      if (state == S::Running) return Verdict::Proceed;
      if (state == S::Inactive) return Verdict::Status;
      return Verdict::Invalid;
    case E::Destroy:
      if (state == S::Inactive || state == S::Created || state == S::Failed) return Verdict::Proceed;
      return Verdict::Invalid;
    default:
      return Verdict::Invalid;
  }
}

}  // namespace tarvo_tunnel
