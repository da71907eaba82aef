#pragma once
// The bounded queues of a Hysteria2 UDP session: the driver's queue of
// decoded messages for the session, the caller's send requests and the
// datagrams received for the caller; the house's one queue. One reader at a
// time, and one producer at a time waiting for room (producers that may wait
// serialise themselves).

#include <koru_common/sync/queue.hpp>

namespace koru_proxy::hysteria2 {

template <class T>
using UdpQueue = koru_common::sync::BoundedQueue<T>;
using koru_common::sync::QueueOffer;

}  // namespace koru_proxy::hysteria2
