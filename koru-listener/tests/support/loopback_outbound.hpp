#pragma once
// A DIRECT-like outbound for the tests: TCP and UDP to loopback
// destinations (IP literals and "localhost"), nothing else.

#include <memory>

#include <koru_common/adapter.hpp>

namespace listener_test {

koru_common::AdapterPtr make_loopback_direct();

}  // namespace listener_test
