#pragma once
// Many DNS clients at once, each on a UDP socket and a thread of its own,
// asking a server on 127.0.0.1 in windows of queries: a window is sent in
// one go, then its replies are read, at most 3 s for each.

#include <cstdint>
#include <functional>

#include <koru_dns/message.hpp>

namespace dns_test {

struct WindowedLoad {
  int clients = 16;
  int window = 16;   // queries in flight per client (well within the receive buffers)
  int windows = 16;  // windows per client
};

struct LoadOutcome {
  int right = 0;       // replies that `check` accepted
  int unanswered = 0;  // queries of windows that were not answered in full
};

// `query(id)` gives the datagram for an ID (its header carrying that ID),
// `check(id, reply)` judges a decoded reply. A client whose window is not
// answered in full stops there.
LoadOutcome ask_in_windows(std::uint16_t port, const WindowedLoad& load,
                           const std::function<koru_dns::message::Bytes(std::uint16_t id)>& query,
                           const std::function<bool(std::uint16_t id, const koru_dns::message::Message&)>& check);

}  // namespace dns_test
