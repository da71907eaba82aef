#include "koru_common/netlink.hpp"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include "koru_common/unique_fd.hpp"

namespace koru_common::netlink {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

namespace {

std::atomic<std::uint32_t> g_seq{1};

using Socket = koru_common::UniqueFd;

IoResult<Socket> open_socket() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return fail(IoError::last_os_error());
  Socket s(fd);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return fail(IoError::last_os_error());
  // The kernel answers at once; the bound only keeps a lost answer from
  // blocking the thread for ever.
  timeval tv{};
  tv.tv_sec = 5;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// One request: the netlink header, the family header and attributes.
class Request {
 public:
  Request(std::uint16_t type, std::uint16_t flags, const void* body, std::size_t body_len) {
    buf_.resize(NLMSG_SPACE(body_len));
    auto* h = header();
    h->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body_len));
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST);
    h->nlmsg_seq = g_seq.fetch_add(1, std::memory_order_relaxed);
    std::memcpy(buf_.data() + NLMSG_HDRLEN, body, body_len);
  }

  void attr(std::uint16_t type, const void* data, std::size_t len) {
    const std::size_t at = NLMSG_ALIGN(header()->nlmsg_len);
    const std::size_t total = at + RTA_SPACE(len);
    buf_.resize(total);
    auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    if (len != 0) std::memcpy(RTA_DATA(rta), data, len);
    header()->nlmsg_len = static_cast<std::uint32_t>(total);
  }
  void attr_u32(std::uint16_t type, std::uint32_t v) { attr(type, &v, sizeof v); }
  void attr_address(std::uint16_t type, const asio::ip::address& a) {
    if (a.is_v4()) {
      auto bytes = a.to_v4().to_bytes();
      attr(type, bytes.data(), bytes.size());
    } else {
      auto bytes = a.to_v6().to_bytes();
      attr(type, bytes.data(), bytes.size());
    }
  }

  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  const std::vector<std::uint8_t>& bytes() const { return buf_; }

 private:
  std::vector<std::uint8_t> buf_;
};

IoError from_netlink(int negative_errno) { return IoError::from_os(-negative_errno); }

// Sends the request and hands each answer message to `on_message` until the
// kernel's acknowledgement or the end of a dump.
IoResult<void> transact(Request& req, const std::function<void(const nlmsghdr&)>& on_message) {
  auto sock = open_socket();
  if (!sock) return fail(sock.error());
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto& bytes = req.bytes();
  const std::uint32_t seq = req.header()->nlmsg_seq;
  if (::sendto(sock->get(), bytes.data(), req.header()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return fail(IoError::last_os_error());

  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::recv(sock->get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last_os_error());
    }
    if (n == 0) return fail(IoError(IoErrorKind::UnexpectedEof, "netlink socket closed"));
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) {
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
          int err = 0;
          std::memcpy(&err, NLMSG_DATA(h), sizeof err);
          if (err < 0) return fail(from_netlink(err));
        }
        return {};
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
          return fail(IoError(IoErrorKind::InvalidData, "truncated netlink error message"));
        nlmsgerr err{};
        std::memcpy(&err, NLMSG_DATA(h), sizeof err);
        if (err.error != 0) return fail(from_netlink(err.error));
        return {};  // the acknowledgement
      }
      on_message(*h);
      if ((h->nlmsg_flags & NLM_F_MULTI) == 0 && (req.header()->nlmsg_flags & NLM_F_ACK) == 0) return {};
    }
  }
}

template <class Body>
std::pair<const Body*, int> body_of(const nlmsghdr& h) {
  if (h.nlmsg_len < NLMSG_LENGTH(sizeof(Body))) return {nullptr, 0};
  const auto* body = reinterpret_cast<const Body*>(NLMSG_DATA(&h));
  return {body, static_cast<int>(h.nlmsg_len - NLMSG_LENGTH(sizeof(Body)))};
}

template <class F>
void for_each_attr(const rtattr* rta, int len, F&& f) {
  for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) f(*rta);
}

std::uint32_t attr_u32(const rtattr& a) {
  std::uint32_t v = 0;
  if (RTA_PAYLOAD(&a) >= sizeof v) std::memcpy(&v, RTA_DATA(&a), sizeof v);
  return v;
}

std::optional<asio::ip::address> attr_address(const rtattr& a, int family) {
  const auto len = RTA_PAYLOAD(&a);
  if (family == AF_INET && len == 4) {
    asio::ip::address_v4::bytes_type b{};
    std::memcpy(b.data(), RTA_DATA(&a), 4);
    return asio::ip::address(asio::ip::address_v4(b));
  }
  if (family == AF_INET6 && len == 16) {
    asio::ip::address_v6::bytes_type b{};
    std::memcpy(b.data(), RTA_DATA(&a), 16);
    return asio::ip::address(asio::ip::address_v6(b));
  }
  return std::nullopt;
}

asio::ip::address unspecified(int family) {
  if (family == AF_INET) return asio::ip::address_v4::any();
  return asio::ip::address_v6::any();
}

int family_of(const asio::ip::address& a) { return a.is_v4() ? AF_INET : AF_INET6; }

std::optional<LinkInfo> parse_link(const nlmsghdr& h) {
  if (h.nlmsg_type != RTM_NEWLINK) return std::nullopt;
  auto [ifi, len] = body_of<ifinfomsg>(h);
  if (ifi == nullptr) return std::nullopt;
  LinkInfo info;
  info.index = static_cast<std::uint32_t>(ifi->ifi_index);
  info.flags = ifi->ifi_flags;
  for_each_attr(IFLA_RTA(ifi), len, [&](const rtattr& a) {
    switch (a.rta_type) {
      case IFLA_IFNAME:
        info.name.assign(static_cast<const char*>(RTA_DATA(&a)),
                         strnlen(static_cast<const char*>(RTA_DATA(&a)), RTA_PAYLOAD(&a)));
        break;
      case IFLA_MTU:
        info.mtu = attr_u32(a);
        break;
      case IFLA_LINKINFO:
        for_each_attr(static_cast<const rtattr*>(RTA_DATA(&a)), static_cast<int>(RTA_PAYLOAD(&a)),
                      [&](const rtattr& inner) {
                        if (inner.rta_type == IFLA_INFO_KIND) {
                          const char* s = static_cast<const char*>(RTA_DATA(&inner));
                          info.kind.assign(s, strnlen(s, RTA_PAYLOAD(&inner)));
                        }
                      });
        break;
      default:
        break;
    }
  });
  return info;
}

}  // namespace

IoResult<std::vector<LinkInfo>> list_links() {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  Request req(RTM_GETLINK, NLM_F_DUMP, &ifi, sizeof ifi);
  std::vector<LinkInfo> out;
  auto r = transact(req, [&](const nlmsghdr& h) {
    if (auto l = parse_link(h)) out.push_back(std::move(*l));
  });
  if (!r) return fail(r.error());
  return out;
}

IoResult<LinkInfo> get_link(std::uint32_t index) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = static_cast<int>(index);
  Request req(RTM_GETLINK, 0, &ifi, sizeof ifi);
  std::optional<LinkInfo> found;
  auto r = transact(req, [&](const nlmsghdr& h) {
    if (auto l = parse_link(h)) found = std::move(*l);
  });
  if (!r) return fail(r.error());
  if (!found) return fail(IoError(IoErrorKind::NotFound, "no such interface"));
  return *found;
}

namespace {

// Sets one 32-bit attribute of a link.
IoResult<void> set_link_u32(std::uint32_t index, std::uint16_t attr, std::uint32_t value) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = static_cast<int>(index);
  Request req(RTM_NEWLINK, NLM_F_ACK, &ifi, sizeof ifi);
  req.attr_u32(attr, value);
  return transact(req, [](const nlmsghdr&) {});
}

}  // namespace

IoResult<void> set_mtu(std::uint32_t index, std::uint32_t mtu) { return set_link_u32(index, IFLA_MTU, mtu); }

IoResult<void> set_tx_queue_len(std::uint32_t index, std::uint32_t packets) {
  return set_link_u32(index, IFLA_TXQLEN, packets);
}

IoResult<void> set_link_up(std::uint32_t index, bool up) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = static_cast<int>(index);
  ifi.ifi_flags = up ? IFF_UP : 0;
  ifi.ifi_change = IFF_UP;
  Request req(RTM_NEWLINK, NLM_F_ACK, &ifi, sizeof ifi);
  return transact(req, [](const nlmsghdr&) {});
}

IoResult<std::vector<AddressRow>> list_addresses(int family, std::uint32_t index) {
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<unsigned char>(family);
  Request req(RTM_GETADDR, NLM_F_DUMP, &ifa, sizeof ifa);
  std::vector<AddressRow> out;
  auto r = transact(req, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWADDR) return;
    auto [m, len] = body_of<ifaddrmsg>(h);
    if (m == nullptr || m->ifa_family != family || m->ifa_index != index) return;
    AddressRow row;
    row.prefix = m->ifa_prefixlen;
    row.index = m->ifa_index;
    row.flags = m->ifa_flags;
    row.scope = m->ifa_scope;
    std::optional<asio::ip::address> local, address;
    for_each_attr(IFA_RTA(m), len, [&](const rtattr& a) {
      switch (a.rta_type) {
        case IFA_LOCAL:
          local = attr_address(a, family);
          break;
        case IFA_ADDRESS:
          address = attr_address(a, family);
          break;
        case IFA_FLAGS:
          row.flags = attr_u32(a);
          break;
        case IFA_CACHEINFO:
          if (RTA_PAYLOAD(&a) >= sizeof(ifa_cacheinfo)) {
            ifa_cacheinfo ci{};
            std::memcpy(&ci, RTA_DATA(&a), sizeof ci);
            row.valid_lifetime = ci.ifa_valid;
            row.preferred_lifetime = ci.ifa_prefered;
          }
          break;
        default:
          break;
      }
    });
    // On a point-to-point link IFA_ADDRESS is the peer; the own address is
    // IFA_LOCAL whenever it is present.
    if (local) {
      row.address = *local;
    } else if (address) {
      row.address = *address;
    } else {
      return;
    }
    out.push_back(std::move(row));
  });
  if (!r) return fail(r.error());
  return out;
}

IoResult<void> add_address(const AddressRow& row) {
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<unsigned char>(family_of(row.address));
  ifa.ifa_prefixlen = row.prefix;
  ifa.ifa_flags = static_cast<unsigned char>(row.flags & 0xFF);
  ifa.ifa_scope = row.scope;
  ifa.ifa_index = row.index;
  Request req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, &ifa, sizeof ifa);
  req.attr_address(IFA_LOCAL, row.address);
  req.attr_address(IFA_ADDRESS, row.address);
  req.attr_u32(IFA_FLAGS, row.flags);
  if (row.valid_lifetime != 0xFFFFFFFFu || row.preferred_lifetime != 0xFFFFFFFFu) {
    ifa_cacheinfo ci{};
    ci.ifa_valid = row.valid_lifetime;
    ci.ifa_prefered = row.preferred_lifetime;
    req.attr(IFA_CACHEINFO, &ci, sizeof ci);
  }
  return transact(req, [](const nlmsghdr&) {});
}

IoResult<void> delete_address(const AddressRow& row) {
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<unsigned char>(family_of(row.address));
  ifa.ifa_prefixlen = row.prefix;
  ifa.ifa_index = row.index;
  Request req(RTM_DELADDR, NLM_F_ACK, &ifa, sizeof ifa);
  // IFA_LOCAL alone matches the address whatever its prefix and peer.
  req.attr_address(IFA_LOCAL, row.address);
  return transact(req, [](const nlmsghdr&) {});
}

// GCC 12 at -O3 takes the disengaged gateway of a row for an uninitialised
// address when the row is moved into the list (a false -Wmaybe-uninitialized).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
IoResult<std::vector<RouteRow>> list_routes(int family) {
  rtmsg rtm{};
  rtm.rtm_family = static_cast<unsigned char>(family);
  Request req(RTM_GETROUTE, NLM_F_DUMP, &rtm, sizeof rtm);
  std::vector<RouteRow> out;
  auto r = transact(req, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWROUTE) return;
    auto [m, len] = body_of<rtmsg>(h);
    if (m == nullptr || m->rtm_family != family) return;
    RouteRow row;
    row.prefix = m->rtm_dst_len;
    row.table = m->rtm_table;
    row.type = m->rtm_type;
    row.destination = unspecified(family);
    for_each_attr(RTM_RTA(m), len, [&](const rtattr& a) {
      switch (a.rta_type) {
        case RTA_DST:
          if (auto d = attr_address(a, family)) row.destination = *d;
          break;
        case RTA_OIF:
          row.oif = attr_u32(a);
          break;
        case RTA_PRIORITY:
          row.priority = attr_u32(a);
          break;
        case RTA_TABLE:
          row.table = attr_u32(a);
          break;
        case RTA_GATEWAY:
          row.gateway = attr_address(a, family);
          break;
        default:
          break;
      }
    });
    if (row.table != RT_TABLE_MAIN) return;
    out.push_back(std::move(row));
  });
  if (!r) return fail(r.error());
  return out;
}
#pragma GCC diagnostic pop

namespace {

Request route_request(std::uint16_t type, std::uint16_t flags, const asio::ip::address& destination,
                      std::uint8_t prefix, std::uint32_t oif) {
  rtmsg rtm{};
  rtm.rtm_family = static_cast<unsigned char>(family_of(destination));
  rtm.rtm_dst_len = prefix;
  rtm.rtm_table = RT_TABLE_MAIN;
  rtm.rtm_type = RTN_UNICAST;
  if (type == RTM_NEWROUTE) {
    rtm.rtm_protocol = RTPROT_STATIC;
    rtm.rtm_scope = destination.is_v4() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  } else {
    rtm.rtm_scope = RT_SCOPE_NOWHERE;  // any scope
  }
  Request req(type, flags, &rtm, sizeof rtm);
  req.attr_address(RTA_DST, destination);
  req.attr_u32(RTA_OIF, oif);
  return req;
}

}  // namespace

IoResult<void> add_route(const asio::ip::address& destination, std::uint8_t prefix, std::uint32_t oif) {
  Request req = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, destination, prefix, oif);
  return transact(req, [](const nlmsghdr&) {});
}

IoResult<void> delete_route(const asio::ip::address& destination, std::uint8_t prefix, std::uint32_t oif) {
  Request req = route_request(RTM_DELROUTE, NLM_F_ACK, destination, prefix, oif);
  return transact(req, [](const nlmsghdr&) {});
}

}  // namespace koru_common::netlink
