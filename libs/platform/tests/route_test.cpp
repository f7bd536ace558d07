// Reading the kernel's answer to a route request: only an IPv4 next hop and
// source, neither 0.0.0.0, make a route.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "korvan/platform/route.hpp"

namespace korvan::platform {
namespace {

// One attribute of the built answer: its type and the bare value bytes. The header and padding are
// added in message().
struct Attr {
  std::uint16_t type;
  std::vector<std::uint8_t> value;
};

template <class T>
void put(std::vector<std::uint8_t>& out, const T& v) {
  // Appends the object's memory as it stands, in host byte order, which is how netlink headers
  // travel between kernel and process.
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

std::vector<std::uint8_t> message(std::uint16_t type, std::uint32_t seq, std::uint8_t family,
                                  const std::vector<Attr>& attrs) {
  std::vector<std::uint8_t> body;
  rtmsg rtm{};
  rtm.rtm_family = family;
  put(body, rtm);
  for (auto& a : attrs) {
    // The length covers the 4-byte header and the value but not the padding: 8 for an IPv4
    // address, 20 for an IPv6 one.
    rtattr h{static_cast<unsigned short>(RTA_LENGTH(a.value.size())), a.type};
    put(body, h);
    body.insert(body.end(), a.value.begin(), a.value.end());
    // Pads the body so that the next attribute starts on a 4-byte boundary. Rounding the size of
    // the whole body is enough because rtmsg, at its front, is 12 bytes long.
    body.resize(RTA_ALIGN(body.size()));
  }
  std::vector<std::uint8_t> out;
  nlmsghdr n{static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size()), type, 0, seq, 0};
  put(out, n);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(RouteAnswer, OnlyACompleteIpv4RouteCounts) {
  const Attr gw{RTA_GATEWAY, {192, 168, 1, 1}}, src{RTA_PREFSRC, {192, 168, 1, 20}};
  const Attr zero_gw{RTA_GATEWAY, {0, 0, 0, 0}}, v6_gw{RTA_GATEWAY, std::vector<std::uint8_t>(16, 1)};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> answer;
    bool route;
  };
  auto error = [] {
    std::vector<std::uint8_t> out;
    // Carries sequence number 7, the one the test asks for, so the refusal has to come from the
    // message type and not from the number.
    nlmsghdr n{NLMSG_HDRLEN + sizeof(nlmsgerr), NLMSG_ERROR, 0, 7, 0};
    put(out, n);
    nlmsgerr e{};
    e.error = -ENETUNREACH;
    put(out, e);
    return out;
  };
  // The good answer is 44 bytes: 16 of netlink header, 12 of rtmsg and 8 for each attribute. The
  // last case still says 44 in its header but holds only 41.
  const Case cases[] = {
      {"next hop and source", message(RTM_NEWROUTE, 7, AF_INET, {gw, src}), true},
      {"no next hop (on-link)", message(RTM_NEWROUTE, 7, AF_INET, {src}), false},
      {"no source", message(RTM_NEWROUTE, 7, AF_INET, {gw}), false},
      {"next hop 0.0.0.0", message(RTM_NEWROUTE, 7, AF_INET, {zero_gw, src}), false},
      {"an IPv6 next hop", message(RTM_NEWROUTE, 7, AF_INET, {v6_gw, src}), false},
      {"not IPv4", message(RTM_NEWROUTE, 7, AF_INET6, {gw, src}), false},
      {"an answer to another request", message(RTM_NEWROUTE, 8, AF_INET, {gw, src}), false},
      {"unreachable", error(), false},
      {"cut short", [&] { auto m = message(RTM_NEWROUTE, 7, AF_INET, {gw, src}); m.resize(m.size() - 3); return m; }(),
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_route_answer(c.answer, 7);
    ASSERT_EQ(r.has_value(), c.route);
    if (r) {
      EXPECT_EQ(r->gateway, (Ipv4Bytes{192, 168, 1, 1}));
      EXPECT_EQ(r->local, (Ipv4Bytes{192, 168, 1, 20}));
    }
  }
}

}  // namespace
}  // namespace korvan::platform
