#pragma once
// A TLS 1.3 ClientHello record for example.com (the handshake of the
// published QUIC example, in a TLS record).

#include <cstdint>
#include <string>
#include <vector>

namespace listener_test {

inline std::vector<std::uint8_t> tls_client_hello() {
  const std::string hex =
      "010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c00000413011302010000c00000"
      "00"
      "10000e00000b6578616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
      "04616c706e000500050100000000003300260024001d00209370b2c9caa47fbabaf4559fedba753de171fa71f50f1ce15d43e9"
      "94"
      "ec74d748002b0003020304000d0010000e0403050306030203080408050806002d00020101001c00024001003900320408ffff"
      "ff"
      "ffffffffff05048000ffff07048000ffff0801100104800075300901100f088394c8f03e51570806048000ffff";
  std::vector<std::uint8_t> hs;
  for (std::size_t i = 0; i < hex.size(); i += 2) hs.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  std::vector<std::uint8_t> rec{22, 3, 1, static_cast<std::uint8_t>(hs.size() >> 8),
                                static_cast<std::uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

}  // namespace listener_test
