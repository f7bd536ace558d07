#include "socket.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

namespace korvan::nat::sock {

sockaddr_in address(Ipv4 a, std::uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  std::memcpy(&s.sin_addr, a.bytes.data(), 4);
  return s;
}

Ipv4 ipv4_of(const sockaddr_in& a) {
  Ipv4 out;
  std::memcpy(out.bytes.data(), &a.sin_addr, 4);
  return out;
}

long millis_left(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

namespace {
void set_timeout(int fd, int option, long ms) {
  if (ms < 1) ms = 1;  // a zero time-out would mean none at all
  timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}
}  // namespace

void set_receive_timeout(int fd, long ms) { set_timeout(fd, SO_RCVTIMEO, ms); }
void set_send_timeout(int fd, long ms) { set_timeout(fd, SO_SNDTIMEO, ms); }

}  // namespace korvan::nat::sock
