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

// Input buffers that are free, at most kPooledBuffers (8 MiB; none before
// the first large packet). 64 uploads keep hundreds in flight between the
// device and the readers, and their number swings by more than 32: with 32
// the zero-fill of new buffers took 4 % of the core's thread, with 128 0.5 %.
constexpr std::size_t kPooledBuffers = 128;

struct InputBufferPool {
  std::mutex mu;
  std::vector<Packet> spare;
};

InputBufferPool& input_buffer_pool() {
  // Never destroyed: a buffer may come back from a thread that outlives the
  // statics' destruction.
  static auto* pool = new InputBufferPool();
  return *pool;
}

}  // namespace

void recycle_input_buffer(Packet bytes) {
  if (bytes.size() != kInputBufferBytes || bytes.capacity() != kInputBufferBytes) return;
  InputBufferPool& pool = input_buffer_pool();
  std::lock_guard lock(pool.mu);
  if (pool.spare.size() < kPooledBuffers) pool.spare.push_back(std::move(bytes));
}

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

Packet take_input_buffer() {
  detail::InputBufferPool& pool = detail::input_buffer_pool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.spare.empty()) {
      Packet bytes = std::move(pool.spare.back());
      pool.spare.pop_back();
      return bytes;
    }
  }
  return Packet(kInputBufferBytes);
}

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
