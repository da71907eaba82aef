// A DNS message from an upstream server (any transport) or a client: the
// decoder (header, questions, compressed names, every record type it reads
// data of, EDNS), then what the client does with an answer: the checks
// against its query, the address set along the CNAME chain, the typed record
// views and the cut for UDP.
//
// Invariants: a decoded message encodes and decodes back to itself (names
// leave the decoder uncompressed, so the second decode sees what the first
// produced); SOA and SVCB views encode back to the record data they came from.
#include <algorithm>
#include <cstdlib>

#include <koru_dns/client.hpp>
#include <koru_dns/message.hpp>
#include <koru_dns/server.hpp>

namespace {

using namespace koru_dns;

void views(const message::Record& r) {
  (void)r.address();
  (void)r.target();
  if (auto soa = r.soa()) {
    if (message::Record::soa(r.name, r.ttl, *soa).rdata != r.rdata) std::abort();
  }
  if (auto svcb = r.svcb()) {
    if (svcb->encode() != r.rdata) std::abort();
    (void)svcb->find(message::svc_key::Alpn);
  }
  (void)r.name.to_string();
  (void)server::name_to_text(r.name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto decoded = message::decode(bytes);
  if (!decoded) return 0;
  const message::Message& m = *decoded;

  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const message::Record& r : *section) views(r);
  for (const message::Question& q : m.questions) {
    if (message::Name::from_wire(q.name.wire()).value() != q.name) std::abort();
    (void)q.name.to_text();
    (void)q.name.label_count();
  }

  auto encoded = message::encode(m);
  if (encoded) {
    auto again = message::decode(*encoded);
    if (!again || *again != m) std::abort();
  }

  // The client's view of it as the answer to the query it echoes.
  if (m.questions.size() == 1) {
    message::Message query = message::make_query(m.header.id, m.questions.front());
    auto checked = client::check_response(bytes, query);
    if (checked && *checked != m) std::abort();
    (void)client::answer_addresses(m);
    (void)client::merge_family_answers(m, m);
  }

  // The UDP cut of a reply this large, for a client without EDNS and for
  // one that advertises the reply's size: it fits, or nothing is left to cut.
  if (encoded && encoded->size() > 512) {
    message::Message edns_query;
    edns_query.edns = message::Edns{};
    edns_query.edns->udp_size = static_cast<std::uint16_t>(std::min<std::size_t>(encoded->size() - 1, 65535));
    for (const message::Message& q : {message::Message{}, edns_query}) {
      const std::size_t limit = q.edns ? std::clamp<std::size_t>(q.edns->udp_size, 512, 2048) : 512;
      const message::Bytes cut = server::limit_udp_response(q, *encoded);
      if (cut.size() <= limit) continue;
      auto left = message::decode(cut);
      if (!left || !left->answers.empty() || !left->authorities.empty() || !left->additionals.empty())
        std::abort();
    }
  }
  return 0;
}
