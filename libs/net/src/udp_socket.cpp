/*
 * Moves UDP datagrams in batches between callers' slots and a non-blocking socket, with the local
 * address and segment size carried in control messages. A caller waits for readiness with the
 * async functions, then calls try_recv or try_send, and waits again on would_block. bind and wrap
 * set the kernel options and record what the kernel supports; drained_ and gso_ are then updated
 * by receives and sends and steer later calls. Endpoint hashing and address-prefix helpers for
 * keying peers sit alongside.
 */
#include "korvan/net/udp_socket.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <asio/ip/address.hpp>
#include <spdlog/spdlog.h>

namespace korvan::net {

namespace {

// The most datagrams one receive or send call handles. Longer spans are cut to this, so callers
// must go by the returned count.
constexpr std::size_t kBatch = 64;
// Room for one control message of each kind. A dual-stack socket asks for both packet-info types
// and so may be given both, next to the int of a GRO size; the 16-bit entry is the segment size of
// a send.
constexpr std::size_t kControl = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) +
                                 CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(std::uint16_t));

std::error_code last_error() { return {errno, std::system_category()}; }

// What the kernel gave: it books twice what was asked, for its own overhead.
std::size_t buffer_size(int fd, int option) {
  int v = 0;
  socklen_t len = sizeof(v);
  // A failed query counts as zero bytes, which callers then treat as a buffer that fell short.
  if (::getsockopt(fd, SOL_SOCKET, option, &v, &len) != 0 || v < 0) return 0;
  return static_cast<std::size_t>(v) / 2;
}

// Tries the plain option first and the privileged one only if that fell short. Setting too large a
// size does not fail, the kernel silently caps it, so success is judged by reading the size back.
// With a cap of 200000 and a want of 1000000, the kernel reports 400000, which halves to 200000
// and leads to the second try.
std::size_t ask_buffer(int fd, int option, int forced, std::size_t want) {
  const int v = static_cast<int>(want);
  ::setsockopt(fd, SOL_SOCKET, option, &v, sizeof(v));
  if (buffer_size(fd, option) >= want) return want;
  // Past the system's cap only with CAP_NET_ADMIN; refused otherwise.
  ::setsockopt(fd, SOL_SOCKET, forced, &v, sizeof(v));
  return buffer_size(fd, option);
}

Udp::endpoint from_sockaddr(const sockaddr_storage& ss, socklen_t len) {
  Udp::endpoint ep;
  // The length comes from the kernel and is clipped to what the endpoint can hold, so the copy
  // cannot run past it.
  const std::size_t n = std::min<std::size_t>(len, ep.capacity());
  std::memcpy(static_cast<void*>(ep.data()), &ss, n);
  ep.resize(n);
  return ep;
}

}  // namespace

// Folds the bytes in one at a time, by XOR and then multiply. It must cover no more than
// EndpointEq compares, or equal endpoints could land in different buckets.
std::size_t EndpointHash::operator()(const Udp::endpoint& e) const noexcept {
  // Every byte of the socket address: address, port, and for IPv6 flow label and scope.
  std::size_t h = 1469598103934665603ull;
  const auto* p = reinterpret_cast<const unsigned char*>(e.data());
  for (std::size_t i = 0; i < e.size(); ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// A plain byte comparison, so an IPv4 endpoint and its IPv4-mapped IPv6 form count as different
// peers.
bool EndpointEq::operator()(const Udp::endpoint& a, const Udp::endpoint& b) const noexcept {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Zeroes the host part of an address so that neighbours compare equal. An IPv4-mapped IPv6 address
// is unwrapped first and cut by v4_bits; otherwise the IPv6 cut would erase the IPv4 part and make
// all such addresses one.
asio::ip::address cut_to_prefix(const asio::ip::address& a, unsigned v4_bits, unsigned v6_bits) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return cut_to_prefix(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), v4_bits, v6_bits);
  // For v4_bits = 24 the shift leaves 0xFF, and its complement clears the last byte. 32 and above
  // return early because shifting a 32-bit value by 32 is undefined.
  if (a.is_v4()) return v4_bits >= 32 ? a : asio::ip::address_v4(a.to_v4().to_uint() & ~(0xFFFFFFFFu >> v4_bits));
  auto bytes = a.to_v6().to_bytes();
  // Works in whole bytes: 64 bits keeps the first 8 bytes and 48 keeps 6, while a count such as 60
  // rounds down to 7 bytes. The min keeps the start inside the 16-byte array.
  std::fill(bytes.begin() + std::min(v6_bits, 128u) / 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

asio::ip::address network_prefix(const asio::ip::address& a) { return cut_to_prefix(a, 24, 64); }
asio::ip::address network_block(const asio::ip::address& a) { return cut_to_prefix(a, 16, 48); }

// The executor is read before the socket is moved from, which relies on ex_ being declared ahead
// of socket_. The separate copy lets get_executor() answer even after abandon() has dropped the
// socket.
UdpSocket::UdpSocket(Udp::socket socket) : ex_(socket.get_executor()), socket_(std::move(socket)) {}

UdpSocket::Buffers UdpSocket::size_buffers(Buffers want) {
  if (!socket_) return {};
  const int fd = socket_->native_handle();
  const Buffers got{ask_buffer(fd, SO_RCVBUF, SO_RCVBUFFORCE, want.receive),
                    ask_buffer(fd, SO_SNDBUF, SO_SNDBUFFORCE, want.send)};
  // One flag for the whole process, so many sockets give a single warning. It is tested last in
  // the condition below, so a call that got its full size does not use the warning up.
  static std::atomic<bool> told{false};
  if ((got.receive < want.receive || got.send < want.send) && !told.exchange(true))
    spdlog::warn(
        "UDP buffers capped by the kernel: receive {} of {} bytes, send {} of {}; raise net.core.rmem_max and "
        "net.core.wmem_max",
        got.receive, want.receive, got.send, want.send);
  return got;
}

// Takes a socket that is already open and makes it ready for batched use. Failing to go
// non-blocking or to read the local address is an error, and the socket then closes as it goes out
// of scope. The options set later are best effort and their failure does not stop the set-up.
expected<std::shared_ptr<UdpSocket>, std::error_code> UdpSocket::wrap(Udp::socket socket) {
  std::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return unexpected(ec);
  auto local = socket.local_endpoint(ec);
  if (ec) return unexpected(ec);
  auto self = std::make_shared<UdpSocket>(std::move(socket));
  Teardown::enrol(self->ex_, self);
  self->size_buffers({kReceiveBuffer, kSendBuffer});
  const int fd = self->socket_->native_handle();
  const int on = 1;
  // The family is taken from the bound address. It decides which options are set here and which
  // packet-info type try_send may attach.
  self->v6_ = local.address().is_v6();
  if (self->v6_) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));  // v4-mapped arrivals
  } else {
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
  }
  // QUIC sets its own packet sizes: never let the kernel fragment them.
  if (self->v6_) {
    // PROBE sets don't-fragment but ignores the kernel's own path MTU estimate, so QUIC can send
    // packets larger than that estimate to find the real limit.
    const int pmtu = IPV6_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof(pmtu));
  } else {
    const int pmtu = IP_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
  }
#ifdef UDP_GRO
  // Where this succeeds, one receive may return several datagrams joined together; RecvSlot's
  // segment tells how to split them.
  self->gro_ = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof(on)) == 0;
#endif
#ifdef UDP_SEGMENT
  int seg = 0;
  socklen_t seglen = sizeof(seg);
  // Only asks whether the kernel knows the option. No segment size is set on the socket, since
  // try_send gives one with each message.
  self->gso_.store(::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, &seglen) == 0);
#endif
  return self;
}

expected<std::shared_ptr<UdpSocket>, std::error_code> UdpSocket::bind(const asio::any_io_executor& ex,
                                                                      const Udp::endpoint& address) {
  Udp::socket socket(ex);
  std::error_code ec;
  socket.open(address.protocol(), ec);
  if (ec) return unexpected(ec);
  socket.bind(address, ec);
  if (ec) return unexpected(ec);
  return wrap(std::move(socket));
}

asio::any_io_executor UdpSocket::get_executor() { return ex_; }

void UdpSocket::async_wait_readable(WaitHandler done) {
  // After abandon() the handler is dropped without being called; a caller must not count on it to
  // finish its work.
  if (!socket_) return;
  // A socket the last receive emptied: wait on the reactor, which costs Asio
  // one epoll_ctl. Otherwise an empty peek, which Asio tries at once and which
  // finds the waiting data without a trip through epoll; on an empty socket it
  // would cost a failed peek and then a second one.
  if (drained_) {
    socket_->async_wait(Udp::socket::wait_read, [done = std::move(done)](std::error_code ec) { done(ec); });
    return;
  }
  // Peeking zero bytes leaves the datagram queued for try_recv.
  socket_->async_receive(asio::buffer(static_cast<void*>(nullptr), 0), Udp::socket::message_peek,
                         [done = std::move(done)](std::error_code ec, std::size_t) { done(ec); });
}

void UdpSocket::async_wait_writable(WaitHandler done) {
  if (!socket_) return;
  socket_->async_wait(Udp::socket::wait_write, [done = std::move(done)](std::error_code ec) { done(ec); });
}

// Fills up to kBatch slots without blocking and returns how many were filled; slots past that
// count keep their old contents. It reports would_block when nothing is queued.
expected<std::size_t, std::error_code> UdpSocket::try_recv(std::span<RecvSlot> slots) {
  if (!socket_ || !socket_->is_open()) return unexpected(std::error_code(asio::error::bad_descriptor));
  const std::size_t n = std::min(slots.size(), kBatch);
  // Only the first n entries are filled in: a batch of one costs no more than one.
  std::array<mmsghdr, kBatch> msgs;
  std::array<iovec, kBatch> iov;
  std::array<sockaddr_storage, kBatch> names;
  alignas(cmsghdr) std::array<std::array<std::uint8_t, kControl>, kBatch> control;
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
    msgs[i] = mmsghdr{};
    auto& h = msgs[i].msg_hdr;
    h.msg_name = &names[i];
    h.msg_namelen = sizeof(names[i]);
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    h.msg_control = control[i].data();
    h.msg_controllen = control[i].size();
  }
  int got;
  do {
    got = ::recvmmsg(socket_->native_handle(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      drained_ = true;
      return unexpected(std::error_code(asio::error::would_block));
    }
    return unexpected(last_error());
  }
  // A short batch means the next datagram was not there.
  drained_ = static_cast<std::size_t>(got) < n;
  // Reaching here with 10 datagrams for 64 slots has set drained_, so the next wait goes to the
  // reactor; a full batch leaves it clear, as more may be queued.
  for (int i = 0; i < got; ++i) {
    auto& slot = slots[static_cast<std::size_t>(i)];
    auto& h = msgs[static_cast<std::size_t>(i)].msg_hdr;
    slot.source = from_sockaddr(names[static_cast<std::size_t>(i)], h.msg_namelen);
    slot.length = msgs[static_cast<std::size_t>(i)].msg_len;
    // Starts as the full length, meaning a single packet. With GRO a length of 3000 and a segment
    // of 1200 stands for packets of 1200, 1200 and 600 bytes.
    slot.segment = slot.length;
    // Slots are reused between calls, so an address from an earlier datagram must not survive. If
    // several packet-info headers arrive, the last one wins.
    slot.local.reset();
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &pi.ipi_addr, 4);
        slot.local = asio::ip::address_v4(b);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &pi.ipi6_addr, 16);
        slot.local = asio::ip::address_v6(b);
#ifdef UDP_GRO
      } else if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof(seg));
        if (seg > 0) slot.segment = static_cast<std::size_t>(seg);
#endif
      }
    }
  }
  return static_cast<std::size_t>(got);
}

// Sends up to kBatch items and returns how many the kernel took. That can be fewer than given, and
// the caller has to offer the rest again.
expected<std::size_t, std::error_code> UdpSocket::try_send(std::span<const SendItem> items) {
  if (!socket_ || !socket_->is_open()) return unexpected(std::error_code(asio::error::bad_descriptor));
  const std::size_t n = std::min(items.size(), kBatch);
  const bool gso = gso_.load(std::memory_order_relaxed);
  std::array<mmsghdr, kBatch> msgs;
  std::array<iovec, kBatch> iov;
  alignas(cmsghdr) std::array<std::array<std::uint8_t, kControl>, kBatch> control;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& it = items[i];
    iov[i] = {const_cast<std::uint8_t*>(it.data.data()), it.data.size()};
    msgs[i] = mmsghdr{};
    // CMSG_NXTHDR and the kernel read the control headers: start them zeroed.
    std::memset(control[i].data(), 0, sizeof(cmsghdr) * 3);
    auto& h = msgs[i].msg_hdr;
    h.msg_name = const_cast<sockaddr*>(it.dest.data());
    h.msg_namelen = static_cast<socklen_t>(it.dest.size());
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    std::size_t used = 0;
    h.msg_control = control[i].data();
    h.msg_controllen = control[i].size();
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    if (it.local && !it.local->is_unspecified()) {
      // The source address is pinned only when its family matches the socket's; otherwise no
      // header is written and the kernel picks the source.
      if (it.local->is_v4() && !v6_) {
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo pi{};
        auto b = it.local->to_v4().to_bytes();
        // On sending the source goes in ipi_spec_dst, whereas receiving reads ipi_addr. The
        // interface index stays zero, so routing still chooses the interface.
        std::memcpy(&pi.ipi_spec_dst, b.data(), 4);
        std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
        used += CMSG_SPACE(sizeof(in_pktinfo));
        // Steps to where the next header starts by hand; used counts the bytes written so far and
        // later becomes the control length.
        c = reinterpret_cast<cmsghdr*>(control[i].data() + used);
      } else if (it.local->is_v6() && v6_) {
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo pi{};
        auto b = it.local->to_v6().to_bytes();
        std::memcpy(&pi.ipi6_addr, b.data(), 16);
        std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
        used += CMSG_SPACE(sizeof(in6_pktinfo));
        c = reinterpret_cast<cmsghdr*>(control[i].data() + used);
      }
    }
#ifdef UDP_SEGMENT
    // Only data longer than one segment needs splitting: 3600 bytes with a segment of 1200 leave
    // as three packets, while 1200 bytes with the same segment go out as an ordinary send.
    if (gso && it.segment > 0 && it.segment < it.data.size()) {
      c->cmsg_level = IPPROTO_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto seg = static_cast<std::uint16_t>(it.segment);
      std::memcpy(CMSG_DATA(c), &seg, sizeof(seg));
      used += CMSG_SPACE(sizeof(std::uint16_t));
    }
#endif
    h.msg_controllen = used;
    // With no header written, the control pointer is cleared too, so that the kernel sees a
    // message without control data.
    if (used == 0) h.msg_control = nullptr;
  }
  int sent;
  do {
    sent = ::sendmmsg(socket_->native_handle(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return unexpected(std::error_code(asio::error::would_block));
    // sendmmsg fails as a whole only when its first message fails; a later failure shows as a
    // short count. The error therefore belongs to items[0], which is why that item's segment is
    // examined.
    const auto ec = last_error();
    // A device without segmentation offload refuses segmented sends: from now
    // on every packet goes alone.
    if (errno == EIO && items[0].segment > 0) gso_.store(false, std::memory_order_relaxed);
    return unexpected(ec);
  }
  return static_cast<std::size_t>(sent);
}

expected<Udp::endpoint, std::error_code> UdpSocket::local_endpoint() const {
  if (!socket_) return unexpected(std::error_code(asio::error::bad_descriptor));
  std::error_code ec;
  auto ep = socket_->local_endpoint(ec);
  if (ec) return unexpected(ec);
  return ep;
}

// The socket object stays, so later calls report a bad descriptor and pending waits finish with an
// error. abandon() differs in that it drops the object itself.
void UdpSocket::close() {
  std::error_code ec;
  if (socket_) socket_->close(ec);
}

// Gone now: once the runtime is, even destroying or asking it would reach
// into its freed services. Its waits end with it.
void UdpSocket::abandon() { socket_.reset(); }

}  // namespace korvan::net
