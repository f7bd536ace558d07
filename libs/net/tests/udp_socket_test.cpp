// The kernel buffers a UDP socket asks for.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>

#include <asio/io_context.hpp>

#include "korvan/net/udp_socket.hpp"

namespace korvan::net {
namespace {

std::size_t system_cap(const char* name) {
  std::ifstream in(std::string("/proc/sys/net/core/") + name);
  std::size_t v = 0;
  in >> v;
  return v;
}

std::size_t kernel_size(Udp::socket& s, int option) {
  int v = 0;
  socklen_t len = sizeof(v);
  EXPECT_EQ(::getsockopt(s.native_handle(), SOL_SOCKET, option, &v, &len), 0);
  return static_cast<std::size_t>(v) / 2;
}

// A bound socket has buffers for a burst, not the kernel's default: all it
// asked for, or as much as the system's cap lets a process without the
// right to pass it have; and it reads back what it was given.
TEST(UdpSocketBuffers, ASocketAsksForItsPeakAndKnowsWhatItGot) {
  asio::io_context io;
  const bool may_pass_cap = ::geteuid() == 0;
  const UdpSocket::Buffers floor{
      may_pass_cap ? UdpSocket::kReceiveBuffer : std::min(UdpSocket::kReceiveBuffer, system_cap("rmem_max")),
      may_pass_cap ? UdpSocket::kSendBuffer : std::min(UdpSocket::kSendBuffer, system_cap("wmem_max"))};
  Udp::socket raw(io);
  raw.open(Udp::v4());
  raw.bind(Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int fd = raw.native_handle();
  auto wrapped = UdpSocket::wrap(std::move(raw));
  ASSERT_TRUE(wrapped);
  Udp::socket view(io, Udp::v4(), ::dup(fd));
  EXPECT_GE(kernel_size(view, SO_RCVBUF), floor.receive);
  EXPECT_GE(kernel_size(view, SO_SNDBUF), floor.send);
  const auto got = (*wrapped)->size_buffers({UdpSocket::kReceiveBuffer, UdpSocket::kSendBuffer});
  EXPECT_EQ(got.receive, kernel_size(view, SO_RCVBUF));
  EXPECT_EQ(got.send, kernel_size(view, SO_SNDBUF));
}

}  // namespace
}  // namespace korvan::net
