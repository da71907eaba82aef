#pragma once
// The bounded queues of the TUN UDP path: a flow's uplink queue (the NAT task
// to the flow), the TUN reply queue (every flow and DNS answer to the reply
// writer) and a flow's reply channel (its reply reader to the flow); the
// house's one queue.

#include <koru_common/sync/queue.hpp>

namespace koru_listener::tun {

using koru_common::sync::BoundedQueue;
using koru_common::sync::make_queue;
using koru_common::sync::QueueOffer;
using koru_common::sync::QueueReceiver;
using koru_common::sync::QueueSender;

}  // namespace koru_listener::tun
