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
using tls_fuzz::Bytes;

// The body lives in a named function: GCC 12 mangles coroutine lambdas of an
// extern "C" function into clashing names.
int one_input(const std::uint8_t* data, std::size_t size) {
  tls_fuzz::Input in{{data, size}};
  const std::uint8_t flags = in.u8();
  const std::uint8_t seed = in.u8();
  const std::size_t read_size = 1 + in.u8() * 16u;
  jls::JlsConfig config;
  config.server_name = "cover.koru.example";
  config.user_name = {'u', 's', 'e', 'r'};
  config.password = {'p', 'a', 's', 's'};
  tls_fuzz::FlightHooks hooks;
  if (flags & 1) {
    hooks.finish_hello = [&](Bytes& sh) {
      if (sh.size() < 38) return;
      std::fill(sh.begin() + 6, sh.begin() + 38, 0);
      const std::array<std::uint8_t, 16> plain{};
      if (auto r = jls::seal_random(config.password, config.user_name, sh, plain))
        std::copy(r->begin(), r->end(), sh.begin() + 6);
    };
  }
  auto server = std::make_unique<tls_fuzz::Responder>(
      [&](std::span<const std::uint8_t> hello) { return tls_fuzz::tls13_flight(hello, in, hooks); }, seed);
  tls_fuzz::run([&]() -> asio::awaitable<void> {
    auto stream = co_await jls::connect(std::move(server), config);
    if (!stream) co_return;
    Bytes buf(read_size);
    for (int i = 0; i < 10000; ++i) {
      auto n = co_await (*stream)->read(buf);
      if (!n || *n == 0) break;
      if (*n > buf.size()) std::abort();
    }
  });
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return one_input(data, size);
}
