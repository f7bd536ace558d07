#include "korvan/nat/udp.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "korvan/base/files.hpp"
#include "socket.hpp"

namespace korvan::nat::udp {
namespace {

constexpr std::uint8_t kPcpVersion = 2;
constexpr std::uint8_t kOpMap = 1;
constexpr std::uint8_t kUdp = 17;

void mapped_ipv4(ByteWriter& w, Ipv4 a) {
  w.zeros(10);
  w.u8(0xFF);
  w.u8(0xFF);
  w.bytes(ByteSpan(a.bytes));
}

std::uint16_t be16(ByteSpan d, std::size_t at) { return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]); }

// Sends the request once per wait and receives until an accepted datagram.
// `accept` returns true when it took the datagram.
std::optional<Outcome> run(const Peer& peer, const Bytes& request, const Waits& waits,
                           const std::function<bool(ByteSpan)>& accept) {
  files::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return Outcome::of(Outcome::Kind::no_answer);
  auto local = sock::address(peer.local, 0);
  auto remote = sock::address(peer.gateway, peer.port);
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
    return Outcome::of(Outcome::Kind::no_answer);

  auto failed = [](int err) {
    return err == ECONNREFUSED || err == ECONNRESET ? Outcome::of(Outcome::Kind::refused)
                                                    : Outcome::of(Outcome::Kind::no_answer);
  };
  std::array<std::uint8_t, kReceiveBuffer> buf;
  for (auto wait : waits) {
    if (::send(fd.fd, request.data(), request.size(), 0) < 0) return failed(errno);
    auto deadline = sock::Clock::now() + wait;
    for (;;) {
      long left = sock::millis_left(deadline);
      if (left == 0) break;
      sock::set_receive_timeout(fd.fd, left);
      ssize_t n = ::recv(fd.fd, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return failed(errno);
      }
      if (accept(ByteSpan(buf.data(), static_cast<std::size_t>(n)))) return std::nullopt;
    }
  }
  return Outcome::of(Outcome::Kind::no_answer);
}

template <class T>
expected<T, Outcome> exchange(const Peer& peer, const Bytes& request, const Waits& waits,
                              const std::function<std::optional<expected<T, Outcome>>(ByteSpan)>& read) {
  std::optional<expected<T, Outcome>> got;
  auto outcome = run(peer, request, waits, [&](ByteSpan d) {
    got = read(d);
    return got.has_value();
  });
  if (outcome) return unexpected(*outcome);
  return std::move(*got);
}

}  // namespace

Bytes pcp_map_request(const PcpRequest& r) {
  Bytes out;
  ByteWriter w(out);
  w.u8(kPcpVersion);
  w.u8(kOpMap);
  w.u16(0);
  w.u32(r.lifetime);
  mapped_ipv4(w, r.client);
  w.bytes(ByteSpan(r.nonce));
  w.u8(kUdp);
  w.zeros(3);
  w.u16(r.internal_port);
  w.u16(r.suggested_port);
  mapped_ipv4(w, Ipv4{});
  return out;
}

Bytes natpmp_map_request(std::uint16_t internal_port, std::uint16_t suggested_port, std::uint32_t lifetime) {
  Bytes out;
  ByteWriter w(out);
  w.u8(0);
  w.u8(1);
  w.u16(0);
  w.u16(internal_port);
  w.u16(suggested_port);
  w.u32(lifetime);
  return out;
}

Bytes natpmp_address_request() { return {0, 0}; }

std::optional<expected<PcpAnswer, Outcome>> read_pcp_answer(const PcpRequest& request, ByteSpan d) {
  const std::size_t n = d.size();
  if (n < 2) return std::nullopt;
  bool natpmp_version = d[0] == 0 && d[1] >= 128;
  if (!natpmp_version) {
    if (n % 4 != 0 || n < 24 || n > kReceiveBuffer || d[1] != 0x81) return std::nullopt;
    bool ours = n >= 60 && d[0] == kPcpVersion && std::equal(request.nonce.begin(), request.nonce.end(), d.begin() + 24) &&
                d[36] == kUdp && be16(d, 40) == request.internal_port;
    if (d[3] == 0 && !ours) return std::nullopt;
  }
  if (d[0] == 0) return unexpected(Outcome::of(Outcome::Kind::other_version));
  if (d[3] != 0) return unexpected(Outcome::of(Outcome::Kind::error_answer, d[3]));
  if (d[0] != kPcpVersion || n < 60) return unexpected(Outcome::of(Outcome::Kind::other_version));

  ByteReader r(d);
  PcpAnswer a;
  ByteSpan addr;
  r.skip(4);
  r.read_u32(a.lifetime);
  r.read_u32(a.epoch);
  r.skip(12);
  ByteSpan nonce;
  r.read_bytes(12, nonce);
  std::copy(nonce.begin(), nonce.end(), a.nonce.begin());
  r.read_u8(a.protocol);
  r.skip(3);
  r.read_u16(a.internal_port);
  r.read_u16(a.external_port);
  r.read_bytes(16, addr);
  if (std::all_of(addr.begin(), addr.begin() + 10, [](std::uint8_t b) { return b == 0; }) && addr[10] == 0xFF &&
      addr[11] == 0xFF)
    a.external = Ipv4{{addr[12], addr[13], addr[14], addr[15]}};
  return a;
}

std::optional<expected<NatPmpAnswer, Outcome>> read_natpmp_map_answer(std::uint16_t internal_port, ByteSpan d) {
  const std::size_t n = d.size();
  if (n < 4 || d[0] != 0 || d[1] < 128) return std::nullopt;
  std::uint16_t result = be16(d, 2);
  if (result != 0) {
    if (d[1] != 0x81) return std::nullopt;
    return unexpected(Outcome::of(Outcome::Kind::error_answer, result));
  }
  if (n < 16 || d[1] != 0x81 || be16(d, 8) != internal_port) return std::nullopt;
  ByteReader r(d.subspan(4));
  NatPmpAnswer a;
  r.read_u32(a.epoch);
  r.read_u16(a.internal_port);
  r.read_u16(a.external_port);
  r.read_u32(a.lifetime);
  return a;
}

std::optional<expected<AddressAnswer, Outcome>> read_natpmp_address_answer(ByteSpan d) {
  const std::size_t n = d.size();
  if (n < 4 || d[0] != 0 || d[1] != 0x80) return std::nullopt;
  std::uint16_t result = be16(d, 2);
  if (result == 0 && n < 12) return std::nullopt;
  if (result == 1) return unexpected(Outcome::of(Outcome::Kind::other_version));
  AddressAnswer a{result, std::nullopt};
  if (result == 0) {
    Ipv4 addr{{d[8], d[9], d[10], d[11]}};
    if (!addr.unspecified()) a.address = addr;
  }
  return a;
}

expected<PcpAnswer, Outcome> pcp_map(const Peer& peer, const PcpRequest& request, const Waits& waits) {
  return exchange<PcpAnswer>(peer, pcp_map_request(request), waits,
                             [&](ByteSpan d) { return read_pcp_answer(request, d); });
}

expected<NatPmpAnswer, Outcome> natpmp_map(const Peer& peer, std::uint16_t internal_port,
                                           std::uint16_t suggested_port, std::uint32_t lifetime,
                                           const Waits& waits) {
  return exchange<NatPmpAnswer>(peer, natpmp_map_request(internal_port, suggested_port, lifetime), waits,
                                [&](ByteSpan d) { return read_natpmp_map_answer(internal_port, d); });
}

expected<AddressAnswer, Outcome> natpmp_external_address(const Peer& peer, const Waits& waits) {
  return exchange<AddressAnswer>(peer, natpmp_address_request(), waits,
                                 [](ByteSpan d) { return read_natpmp_address_answer(d); });
}

}  // namespace korvan::nat::udp
