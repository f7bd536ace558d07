/*
 * Finds the IPv4 gateway and the local source address used for outside traffic by asking the Linux
 * kernel over a netlink socket, and also fills buffers with kernel random bytes. default_route()
 * sends one route lookup, skips datagrams that don't carry its sequence number and hands the
 * matching one to read_route_answer(). That parser checks lengths before it uses them and gives an
 * answer only if both addresses are present.
 */
#include "korvan/platform/route.hpp"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "korvan/base/bytes.hpp"
#include "korvan/base/files.hpp"

namespace korvan::platform {
namespace {

// Only looked up in the routing table; no packet goes to it.
constexpr Ipv4Bytes kProbeTarget{1, 1, 1, 1};

// Netlink fields are in host byte order, so they are copied as they are; memcpy avoids any need
// for alignment.
std::uint16_t u16_host(ByteSpan b) {
  std::uint16_t v;
  std::memcpy(&v, b.data(), 2);
  return v;
}
std::uint32_t u32_host(ByteSpan b) {
  std::uint32_t v;
  std::memcpy(&v, b.data(), 4);
  return v;
}

bool unset(const Ipv4Bytes& a) { return a == Ipv4Bytes{}; }

}  // namespace

std::optional<DefaultRoute> read_route_answer(std::span<const std::uint8_t> answer, std::uint32_t seq) {
  ByteReader r(answer);
  while (r.remaining() >= NLMSG_HDRLEN) {
    ByteSpan head;
    ByteReader peek(r.rest());
    if (!peek.read_bytes(16, head)) return std::nullopt;
    std::uint32_t len = u32_host(head.subspan(0, 4));
    std::uint16_t type = u16_host(head.subspan(4, 2));
    std::uint32_t msg_seq = u32_host(head.subspan(8, 4));
    // A length below the 16-byte header or beyond the data left can't be stepped over, so parsing
    // ends.
    if (len < NLMSG_HDRLEN || len > r.remaining()) return std::nullopt;
    ByteReader msg;
    if (!r.read_sub(len, msg)) return std::nullopt;
    // Messages start on 4-byte boundaries: a length of 33 is followed by 3 bytes of padding. The
    // last message may lack its padding, hence the limit.
    r.skip(std::min<std::size_t>(NLMSG_ALIGN(len) - len, r.remaining()));
    if (msg_seq != seq) continue;
    if (type == NLMSG_ERROR || type == NLMSG_DONE) return std::nullopt;
    if (type != RTM_NEWROUTE) continue;
    msg.skip(NLMSG_HDRLEN);
    ByteSpan rtm;
    if (!msg.read_bytes(sizeof(rtmsg), rtm) || rtm[0] != AF_INET) return std::nullopt;
    std::optional<Ipv4Bytes> gateway, source;
    while (msg.remaining() >= 4) {
      ByteSpan attr_head;
      ByteReader a(msg.rest());
      a.read_bytes(4, attr_head);
      std::uint16_t alen = u16_host(attr_head.subspan(0, 2));
      std::uint16_t atype = u16_host(attr_head.subspan(2, 2));
      if (alen < 4 || alen > msg.remaining()) break;
      ByteReader attr;
      msg.read_sub(alen, attr);
      msg.skip(std::min<std::size_t>(RTA_ALIGN(alen) - alen, msg.remaining()));
      attr.skip(4);
      // The attribute's own 4-byte header is already skipped, so an IPv4 address has alen 8 and
      // leaves exactly 4.
      if ((atype == RTA_GATEWAY || atype == RTA_PREFSRC) && attr.remaining() == 4) {
        Ipv4Bytes v;
        std::memcpy(v.data(), attr.rest().data(), 4);
        (atype == RTA_GATEWAY ? gateway : source) = v;
      }
    }
    // A route without a gateway, such as one on the local link, counts as no answer.
    if (!gateway || !source || unset(*gateway) || unset(*source)) return std::nullopt;
    return DefaultRoute{*gateway, *source};
  }
  return std::nullopt;
}

std::optional<DefaultRoute> default_route() {
  files::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.fd < 0) return std::nullopt;
  timeval tv{1, 0};  // the kernel answers at once; this only guards a wedged socket
  ::setsockopt(fd.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  static std::atomic<std::uint32_t> counter{1};
  // Atomic, so calls running at the same time get different numbers.
  const std::uint32_t seq = counter.fetch_add(1);
  // The members follow each other without gaps, 16 + 12 + 4 + 4 = 36 bytes, as netlink expects;
  // rta_len covers the last 8.
  struct {
    nlmsghdr head;
    rtmsg msg;
    rtattr dst;
    std::uint8_t addr[4];
  } req{};
  req.head.nlmsg_len = sizeof req;
  req.head.nlmsg_type = RTM_GETROUTE;
  req.head.nlmsg_flags = NLM_F_REQUEST;
  req.head.nlmsg_seq = seq;
  req.msg.rtm_family = AF_INET;
  req.msg.rtm_dst_len = 32;
  req.dst.rta_len = RTA_LENGTH(4);
  req.dst.rta_type = RTA_DST;
  std::memcpy(req.addr, kProbeTarget.data(), 4);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;
  std::uint8_t buf[8192];
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t n = ::recv(fd.fd, buf, sizeof buf, 0);
    if (n < 0) {
      // An interrupted call uses up one of the eight tries; a timeout ends the search at once.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    ByteSpan got(buf, static_cast<std::size_t>(n));
    // Only an answer to this request settles it; anything else is read past.
    bool ours = false;
    ByteReader r(got);
    ByteSpan head;
    if (r.read_bytes(16, head)) ours = u32_host(head.subspan(8, 4)) == seq;
    if (ours) return read_route_answer(got, seq);
  }
  return std::nullopt;
}

bool random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // getrandom() may deliver less than asked: if 256 of 300 bytes arrive, the next call fills 44
    // from offset 256. After a failure the front of the buffer may already be written.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace korvan::platform
