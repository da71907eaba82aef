#pragma once
// Nameserver programs from the system (unbound, dnsmasq, danted) run as
// loopback peers of a test: a private temporary folder for their files, the
// child started with its arguments, and stopped (SIGTERM, then SIGKILL) when
// the peer object goes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "koru_test/peer_process.hpp"

namespace dns_test {

using koru_test::accepting;
using koru_test::find_program;
using koru_test::Peer;
using koru_test::TempDir;

// An unbound configuration for a test peer on 127.0.0.1:`port`, kept in
// `dir`, serving the static zone "test." (www.test with an A and an AAAA
// record, ns.test at 127.0.0.1).
std::string unbound_conf(const std::filesystem::path& dir, std::uint16_t port);

}  // namespace dns_test
