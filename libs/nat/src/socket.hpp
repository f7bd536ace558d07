#pragma once
// Blocking POSIX sockets with per-call time-outs, shared by the exchanges.
#include <netinet/in.h>

#include <chrono>

#include "korvan/nat/ipv4.hpp"

namespace korvan::nat::sock {

using Clock = std::chrono::steady_clock;

sockaddr_in address(Ipv4 a, std::uint16_t port);
Ipv4 ipv4_of(const sockaddr_in& a);

// The time left until `deadline` in whole milliseconds rounded up; 0 once it has passed.
long millis_left(Clock::time_point deadline);
// SO_RCVTIMEO / SO_SNDTIMEO of at least 1 ms; a failure leaves the old one.
void set_receive_timeout(int fd, long ms);
void set_send_timeout(int fd, long ms);

}  // namespace korvan::nat::sock
