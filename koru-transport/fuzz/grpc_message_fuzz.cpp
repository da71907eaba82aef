// A gRPC message as the gun stream reads it from the server's DATA: the
// 5-byte prefix (compression flag, big-endian length) and the protobuf
// field header in front of the payload (tag 0x0A, varint length). A decode
// that succeeds yields bytes the message held, after at least the prefix,
// the tag and one varint byte; the encoder's message for any payload (the
// decoded one and the input itself) decodes back to that payload.
#include <algorithm>
#include <cstdlib>

#include "koru_transport/h2_layer.hpp"

namespace grpc = koru_transport::grpc;

namespace {

void round_trip(std::span<const std::uint8_t> payload) {
  const auto message = grpc::encode_message(payload);
  auto back = grpc::decode_message(message);
  if (!back || !std::equal(back->begin(), back->end(), payload.begin(), payload.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto payload = grpc::decode_message(in)) {
    if (payload->size() + 7 > size) std::abort();
    // The payload is a run of the message's own bytes.
    const auto it = std::search(in.begin() + 7, in.end(), payload->begin(), payload->end());
    if (it == in.end() && !payload->empty()) std::abort();
    round_trip(*payload);
  }
  round_trip(in);
  return 0;
}
