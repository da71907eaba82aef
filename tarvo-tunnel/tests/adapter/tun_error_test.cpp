#include <gtest/gtest.h>

#include "tarvo_tunnel/tun_error.hpp"

namespace tarvo_tunnel {
namespace {

TEST(TunError, DisplayTextOfEveryKind) {
  using K = TunError::Kind;
  struct Row {
    TunError error;
    std::string text;
  };
  const Row rows[] = {
      {TunError::unavailable(), "TUN adapter unavailable"},
      {TunError::driver_missing(), "wintun driver missing"},
      {TunError::with_text(K::AdapterCreateFailed, "x"), "adapter create failed: x"},
      {TunError::with_text(K::AdapterStartFailed, "x"), "adapter start failed: x"},
      {TunError::with_text(K::AdapterStopFailed, "x"), "adapter stop failed: x"},
      {TunError::route_failed("x"), "route operation failed: x"},
      {TunError::with_text(K::DnsSetupFailed, "x"), "dns setup failed: x"},
      {TunError::permission_denied(), "permission denied (administrator required)"},
      {TunError::invalid_transition(AdapterEvent::Create, AdapterState::Creating),
       "invalid state transition Creating --event--> Create"},
      {TunError::invalid_transition(AdapterEvent::StopSucceeded, AdapterState::Failed),
       "invalid state transition Failed --event--> StopSucceeded"},
      {TunError::with_text(K::InvalidPacket, "x"), "invalid packet: x"},
      {TunError::with_text(K::Io, "x"), "io error: x"},
      {TunError::with_text(K::Dns, "x"), "dns error: x"},
      {TunError::with_text(K::Internal, "x"), "internal error: x"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.error.message(), r.text);
  EXPECT_EQ(static_cast<int>(K::Internal), 12);
}

}  // namespace
}  // namespace tarvo_tunnel
