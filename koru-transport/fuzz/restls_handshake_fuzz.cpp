// The restls client's handshakes against server flights made from the
// input. Mode 0, a TLS 1.3 cover: the shared TLS 1.3 driver with the restls
// ClientHello and the mask of the first encrypted record (our server masks
// it with the restls key when the flags ask, as a restls server does);
// the certificate checks stop an untrusted flight at its CertificateVerify.
// Mode 1, a TLS 1.2 cover: the plaintext flight (ServerHello, Certificate,
// CertificateStatus, ServerKeyExchange, CertificateRequest, ServerHelloDone,
// reassembled across records) up to the ServerKeyExchange signature check.
// Input: mode (bit 0) and mask (bit 1) flags, chunk seed, then for mode 0
// the flight (tls_fuzz::tls13_flight), for mode 1 pieces "type, u16
// length, bytes": a record of that type below 32, raw wire bytes above.
#include <cstdlib>

#include "restls/conn.hpp"
#include "restls/record_mask.hpp"
#include "tls_fuzz_support.hpp"

namespace {

using namespace koru_transport;
using koru_fuzz::Bytes;

// The body lives in a named function: GCC 12 mangles coroutine lambdas of an
// extern "C" function into clashing names.
int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t flags = in.u8();
  const std::uint8_t seed = in.u8();
  static const std::uint8_t kPassword[] = {'p', 'w'};
  const restls::Key key = restls::derive_key(kPassword);
  tls13::CertificateCheck check;
  check.server_name = "cover.koru.example";
  check.skip = true;
  tls_fuzz::FlightHooks hooks;
  if (flags & 2) {
    hooks.first_record = [&](Bytes& record, std::span<const std::uint8_t> sh) {
      if (sh.size() < 38) return;
      std::array<std::uint8_t, 32> random{};
      std::copy(sh.begin() + 6, sh.begin() + 38, random.begin());
      record = restls::apply_record_mask(record, key, random, false).first;
    };
  }
  const bool tls12 = flags & 1;
  auto server = std::make_unique<tls_fuzz::Responder>(
      [&](std::span<const std::uint8_t> hello) {
        if (!tls12) return tls_fuzz::tls13_flight(hello, in, hooks);
        Bytes wire;
        while (!in.empty()) {
          const std::uint8_t type = in.u8();
          const auto body = in.piece();
          if (type < 32)
            wire.insert(wire.end(), {type, 3, 3, static_cast<std::uint8_t>(body.size() >> 8),
                                     static_cast<std::uint8_t>(body.size())});
          wire.insert(wire.end(), body.begin(), body.end());
        }
        return wire;
      },
      seed);
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    // Two statements: GCC 12 destroys the result of a co_await inside ?: too early.
    if (tls12) {
      auto hs = co_await restls::tls12_handshake(std::move(server), check, key);
      (void)hs;
    } else {
      auto hs = co_await restls::tls13_handshake(std::move(server), check, key);
      (void)hs;
    }
  });
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return one_input(data, size);
}
