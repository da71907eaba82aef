#include "util.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <koru_common/log.hpp>

namespace koru_lwip::detail {

namespace {

struct InputPbuf : pbuf_custom {
  Packet bytes;
};

void free_input_pbuf(pbuf* p) {
  auto* in = static_cast<InputPbuf*>(reinterpret_cast<pbuf_custom*>(p));
  recycle_input_buffer(std::move(in->bytes));
  delete in;
}

// Free buffers of one size, for any thread; at most `kept` of them.
template <class Bytes>
struct BufferPool {
  std::size_t size;
  std::size_t kept;
  std::mutex mu;
  std::vector<Bytes> spare;

  BufferPool(std::size_t s, std::size_t k) : size(s), kept(k) {}
  // A free buffer of `size` bytes, else a new one.
  Bytes take() {
    {
      std::lock_guard lock(mu);
      if (!spare.empty()) {
        Bytes bytes = std::move(spare.back());
        spare.pop_back();
        bytes.resize(size);
        return bytes;
      }
    }
    return Bytes(size);
  }
  // Keeps a buffer of this pool's size (as it came, whatever its length now).
  void give(Bytes bytes) {
    if (bytes.capacity() != size) return;
    std::lock_guard lock(mu);
    if (spare.size() < kept) spare.push_back(std::move(bytes));
  }
};

// Input buffers that are free, at most 128 (8 MiB; none before the first
// large packet). 64 uploads keep hundreds in flight between the device and
// the readers, and their number swings by more than 32: with 32 the
// zero-fill of new buffers took 4 % of the core's thread, with 128 0.5 %.
BufferPool<Packet>& input_buffer_pool() {
  // Never destroyed: a buffer may come back from a thread that outlives the
  // statics' destruction.
  static auto* pool = new BufferPool<Packet>(kInputBufferBytes, 128);
  return *pool;
}

// The buffers of the chunks streams lend out, at most 128 free (8 MiB; none
// before the first lent chunk): a download keeps a few dozen in flight
// between the relay, the stack's send buffer and the device's writers.
BufferPool<ChunkBytes>& chunk_pool() {
  static auto* pool = new BufferPool<ChunkBytes>(kLentChunkBytes, 128);
  return *pool;
}

}  // namespace

void recycle_input_buffer(Packet bytes) {
  // Only a whole one: a packet copied to its own size is just freed.
  if (bytes.size() == kInputBufferBytes) input_buffer_pool().give(std::move(bytes));
}

ChunkBytes take_chunk_bytes() { return chunk_pool().take(); }

pbuf* input_pbuf(InputPacket packet) {
  const auto len = static_cast<u16_t>(std::min(packet.size, packet.bytes.size()));
  auto* in = new InputPbuf();
  in->custom_free_function = free_input_pbuf;
  in->bytes = std::move(packet.bytes);
  pbuf* p = pbuf_alloced_custom(PBUF_RAW, len, PBUF_REF, in, in->bytes.data(), len);
  if (p == nullptr) {
    recycle_input_buffer(std::move(in->bytes));
    delete in;
  }
  return p;
}

Packet* input_packet_of(pbuf* p) {
  if (p->next != nullptr || p->ref != 1 || (p->flags & PBUF_FLAG_IS_CUSTOM) == 0) return nullptr;
  auto* custom = reinterpret_cast<pbuf_custom*>(p);
  if (custom->custom_free_function != free_input_pbuf) return nullptr;
  return &static_cast<InputPbuf*>(custom)->bytes;
}

Packet packet_from_pbuf(const pbuf* p) {
  Packet out;
  out.reserve(p->tot_len);
  for (const pbuf* q = p; q != nullptr && out.size() < p->tot_len; q = q->next) {
    const auto* bytes = static_cast<const std::uint8_t*>(q->payload);
    out.insert(out.end(), bytes, bytes + std::min<std::size_t>(q->len, p->tot_len - out.size()));
  }
  return out;
}

}  // namespace koru_lwip::detail

namespace koru_lwip {

Packet take_input_buffer() { return detail::input_buffer_pool().take(); }

SharedChunk::~SharedChunk() { detail::chunk_pool().give(std::move(bytes)); }

}  // namespace koru_lwip

namespace koru_lwip::detail {

asio::ip::address lwip_addr_to_address(const ip_addr_t& addr) {
  switch (IP_GET_TYPE(&addr)) {
    case IPADDR_TYPE_V4: {
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &ip_2_ip4(&addr)->addr, bytes.size());  // network order
      return asio::ip::address_v4(bytes);
    }
    case IPADDR_TYPE_V6: {
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), ip_2_ip6(&addr)->addr, bytes.size());  // network order
      return asio::ip::address_v6(bytes);
    }
    case IPADDR_TYPE_ANY:
      return asio::ip::address_v4::any();
    default:
      koru_common::log::warn("lwip::util", "Unsupported IP address type");
      return asio::ip::address_v4::any();
  }
}

ip_addr_t address_to_lwip(const asio::ip::address& addr) {
  ip_addr_t out;
  std::memset(&out, 0, sizeof(out));
  if (addr.is_v4()) {
    const auto bytes = addr.to_v4().to_bytes();
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, bytes.data(), bytes.size());
  } else {
    const auto bytes = addr.to_v6().to_bytes();
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, bytes.data(), bytes.size());
    ip6_addr_clear_zone(ip_2_ip6(&out));
  }
  return out;
}

}  // namespace koru_lwip::detail
