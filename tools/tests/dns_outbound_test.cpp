// The dns outbound served by the core's DNS server: error answers while the
// configuration's slot is empty, answers of the slot's resolver once it is
// installed, over a TCP dial and a UDP dial, and the framing limit of 16384.

#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_dns/dns_resolver.hpp>
#include <koru_dns/server.hpp>
#include <koru_proxy/dns_adapter.hpp>

#include "support/dns_test_util.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace message = koru_dns::message;

// Drives `op` on `io` for at most 10 s. An operation that has not ended by then becomes an
// exception, so a reply that never comes fails the test instead of hanging it, and the helpers
// below need no timeouts of their own.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto r = dns_test::run(io, std::move(op), 10s);
  if (!r) throw std::runtime_error("did not end");
  return std::move(*r);
}

Bytes query(std::uint16_t id, const char* name) {
  return dns_test::encode(
      message::make_query(id, message::Question{dns_test::name(name), message::type::A, message::kClassIn}));
}

koru_dns::resolver::DnsResolverPtr hosts_resolver() {
  auto hosts = std::make_shared<koru_trie::HostsTable>();
  hosts->insert_lowercased("local.test", koru_trie::HostsTarget::Addresses{{asio::ip::make_address("10.3.3.3")}},
                           koru_trie::Duplicate::Replace);
  koru_dns::resolver::DnsResolver::Parts parts;
  parts.hosts = hosts;
  return std::make_shared<koru_dns::resolver::DnsResolver>(std::move(parts));
}

// The target is a documentation address where no server is expected, so the reply has to come from
// the outbound itself. A failed send, receive or decode all end as nullopt.
asio::awaitable<std::optional<message::Message>> ask_udp(koru_common::PacketConnPtr conn, Bytes q) {
  const koru_common::SocketAddr target{asio::ip::make_address("192.0.2.53"), 53};
  auto sent = co_await conn->send_to(q, target);
  if (!sent) co_return std::nullopt;
  Bytes buf(2048);
  auto got = co_await conn->recv_from(buf);
  if (!got) co_return std::nullopt;
  buf.resize(got->size);
  auto m = message::decode(buf);
  if (!m) co_return std::nullopt;
  co_return *m;
}

// Puts the two-byte big-endian length of DNS over TCP before the message: 300 bytes give 0x01
// 0x2c. `m` must fit in 65535 bytes.
Bytes framed(const Bytes& m) {
  Bytes out = {static_cast<std::uint8_t>(m.size() >> 8), static_cast<std::uint8_t>(m.size())};
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

// Reads exactly one framed reply, so the stream is left at the start of the next one and the same
// `s` can be asked again. `s` is held by reference across the awaits and must outlive the
// operation.
asio::awaitable<std::optional<message::Message>> ask_tcp(koru_common::ProxyStream& s, Bytes q) {
  if (!co_await koru_common::write_all(s, framed(q))) co_return std::nullopt;
  std::array<std::uint8_t, 2> len{};
  if (!co_await koru_common::read_exact(s, len)) co_return std::nullopt;
  Bytes body((std::size_t{len[0]} << 8) | len[1]);
  if (!co_await koru_common::read_exact(s, body)) co_return std::nullopt;
  auto m = message::decode(body);
  if (!m) co_return std::nullopt;
  co_return *m;
}

koru_common::Metadata routed() {
  koru_common::Metadata m;
  m.inbound_type = koru_common::InboundType::Socks5;
  return m;
}

TEST(DnsOutboundServing, TheSlotsResolverAnswers) {
  asio::io_context io;
  auto slot = std::make_shared<koru_common::ResolverSlot>();
  auto adapter = koru_proxy::dns_adapter::make("dns-out", slot, koru_dns::server::adapter_serving());
  auto conn = run(io, adapter->dial_udp(routed()));
  ASSERT_TRUE(conn);

  // No resolver yet: SERVFAIL with the question, no lookup.
  auto before = run(io, ask_udp(*conn, query(1, "local.test")));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->header.rcode, message::rcode::ServFail);
  ASSERT_EQ(before->questions.size(), 1u);

  // The connection was dialled while the slot was empty and is not dialled again: the resolver is
  // looked up in the slot after the dial, so filling it changes the answers of connections already
  // open.
  slot->set(hosts_resolver());
  auto after = run(io, ask_udp(*conn, query(2, "local.test")));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->header.id, 2);
  ASSERT_EQ(after->answers.size(), 1u);
  EXPECT_EQ(after->answers[0].address(), asio::ip::make_address("10.3.3.3"));

  auto stream = run(io, adapter->dial_tcp(routed()));
  ASSERT_TRUE(stream);
  // Two queries on one stream: the serving side must go on reading after its first answer.
  for (std::uint16_t id : {7, 8}) {
    auto got = run(io, ask_tcp(**stream, query(id, "local.test")));
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(got->header.id, id);
    EXPECT_EQ(got->answers.at(0).address(), asio::ip::make_address("10.3.3.3"));
  }
}

TEST(DnsOutboundServing, ALengthAbove16384EndsTheStream) {
  asio::io_context io;
  auto adapter = koru_proxy::dns_adapter::make("dns-out", std::make_shared<koru_common::ResolverSlot>(),
                                               koru_dns::server::adapter_serving());
  // In place before the dial, so that the line logged when serving ends is caught.
  koru_common::log::Capture capture;
  auto stream = run(io, adapter->dial_tcp(routed()));
  ASSERT_TRUE(stream);
  // Only the length is sent and no body follows: the stream has to end on the length alone, not
  // after waiting for 16385 bytes.
  const Bytes too_long = {0x40, 0x01};  // 16385
  ASSERT_TRUE(run(io, koru_common::write_all(**stream, too_long)));
  std::array<std::uint8_t, 2> buf{};
  // A read that succeeds with 0 bytes is the end of the stream; an error would fail the ASSERT
  // instead.
  auto end = run(io, (*stream)->read(buf));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u) << "the serving side closed";
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug,
                               "dns outbound 'dns-out' tcp serve ended: DNS TCP query length"));
}

}  // namespace
