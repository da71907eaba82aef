// The JLS client against server flights made from the input: the
// ServerHello (its random either sealed with the shared password, which
// makes the server trusted, or not), the encrypted flight under the real
// handshake keys (EncryptedExtensions, Certificate, CertificateRequest,
// CertificateVerify, Finished, stray records, CCS) through the shared
// TLS 1.3 handshake driver, then the data records of the JLS connection
// (application data, alerts, KeyUpdate and other post-handshake messages).
// Input: JLS flags (bit 0: seal the random), chunk seed, read size, then
// the flight (tls_fuzz::tls13_flight).
#include <cstdlib>

#include "jls/jls.hpp"
#include "tls_fuzz_support.hpp"

namespace {

using namespace koru_transport;
using koru_fuzz::Bytes;

// The body lives in a named function: GCC 12 mangles coroutine lambdas of an
// extern "C" function into clashing names.
int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const tls_fuzz::Lead lead(in);
  jls::JlsConfig config;
  config.server_name = "cover.koru.example";
  config.user_name = {'u', 's', 'e', 'r'};
  config.password = {'p', 'a', 's', 's'};
  tls_fuzz::FlightHooks hooks;
  if (lead.flags & 1) {
    hooks.finish_hello = [&](Bytes& sh) {
      if (sh.size() < 38) return;
      std::fill(sh.begin() + 6, sh.begin() + 38, 0);
      const std::array<std::uint8_t, 16> plain{};
      if (auto r = jls::seal_random(config.password, config.user_name, sh, plain))
        std::copy(r->begin(), r->end(), sh.begin() + 6);
    };
  }
  tls_fuzz::handshake_and_read(lead, in, hooks, [&](koru_common::ProxyStreamPtr server) {
    return jls::connect(std::move(server), config);
  });
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return one_input(data, size);
}
