// PCP and NAT-PMP: the request datagrams, which answers count, and the
// exchange against a loopback gateway.
#include <gtest/gtest.h>

#include "korvan/testing/fake_router.hpp"
#include "korvan/nat/udp.hpp"

namespace korvan::nat::udp {
namespace {

using namespace std::chrono_literals;
using test::kLoopback;

// Twelve different bytes, so that a lost or swapped byte shows up in the expected datagram.
const Nonce kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// In the datagram, the lifetime 7200 appears as 00001c20 and the port 33700 as 83a4.
const PcpRequest kRequest{kNonce, Ipv4::of(192, 168, 1, 20), 7200, 33700, 33700};

// Reads two digits per byte, so "83a4" gives 0x83 and 0xa4. Spaces may stand only between whole
// bytes, and a single digit left at the end is dropped by the loop condition.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A PCP MAP answer: 60 bytes, result `code`, echoing nonce and port unless told otherwise.
Bytes pcp_answer(std::uint8_t code, const Nonce& nonce = kNonce, std::uint16_t internal = 33700,
                 std::uint16_t external = 40000, std::uint32_t lifetime = 3600, Ipv4 ext = Ipv4::of(8, 8, 4, 4)) {
  Bytes b;
  ByteWriter w(b);
  // Version 2, then opcode 1 (MAP) with the top bit set, which marks an answer; a request carries
  // 0x01 in the same place.
  w.u8(2);
  w.u8(0x81);
  w.u8(0);
  w.u8(code);
  w.u32(lifetime);
  w.u32(99);  // epoch
  w.zeros(12);
  w.bytes(ByteSpan(nonce));
  // 17 is the protocol number of UDP. The three zero bytes after it are reserved and bring the
  // ports to offset 40.
  w.u8(17);
  w.zeros(3);
  w.u16(internal);
  w.u16(external);
  // Ten zero bytes and two 0xFF bytes before the address make an IPv4-mapped IPv6 address. The
  // 0xFF bytes land at offsets 54 and 55, which the test for a missing IPv4 address relies on.
  w.zeros(10);
  w.u8(0xFF);
  w.u8(0xFF);
  w.bytes(ByteSpan(ext.bytes));
  return b;
}

TEST(PcpNatPmp, RequestDatagrams) {
  EXPECT_EQ(pcp_map_request(kRequest),
            hex("02 01 0000 00001c20"
                " 00000000000000000000ffff c0a80114"
                " 0102030405060708090a0b0c"
                " 11 000000 83a4 83a4"
                " 00000000000000000000ffff 00000000"));
  // The two ports differ here, so swapping the internal and the external one would change the
  // bytes: 83a4 is 33700 and 83a5 is 33701.
  EXPECT_EQ(natpmp_map_request(33700, 33701, 7200), hex("00 01 0000 83a4 83a5 00001c20"));
  EXPECT_EQ(natpmp_address_request(), hex("0000"));
}

TEST(PcpNatPmp, PcpAnswerTest) {
  // One changed byte is enough to make it another nonce.
  Nonce other = kNonce;
  other[0] ^= 0xFF;
  Bytes short_error = pcp_answer(8);
  // Cuts the answer right after its 24-byte header, so neither nonce nor port is left to compare.
  short_error.resize(24);
  Bytes odd = pcp_answer(0);
  odd.push_back(0);
  struct Case {
    const char* name;
    Bytes datagram;
    // Two layers: an empty optional means that the datagram is ignored, while an error inside it
    // is an answer that counts and carries an outcome.
    std::optional<expected<PcpAnswer, Outcome>> want;
  };
  PcpAnswer ok{3600, 99, kNonce, 17, 33700, 40000, Ipv4::of(8, 8, 4, 4)};
  PcpAnswer no_v4 = ok;
  no_v4.external.reset();
  Bytes v6 = pcp_answer(0);
  // Overwrites the first 0xFF of the mapped prefix. The answer is still a success, only without an
  // IPv4 address.
  v6[54] = 0x20;  // no longer an IPv4-mapped address
  // A success must match the request's nonce and port, but an error counts without either.
  // Version-0 answers, the NAT-PMP form, become other_version, and a version 1 datagram counts
  // only when it reports an error.
  const Case cases[] = {
      {"success", pcp_answer(0), ok},
      {"success without an IPv4 address", v6, no_v4},
      {"another nonce is ignored", pcp_answer(0, other), std::nullopt},
      {"another port is ignored", pcp_answer(0, kNonce, 33701), std::nullopt},
      {"an error answer counts whatever its nonce", pcp_answer(11, other, 1), unexpected(Outcome::of(Outcome::Kind::error_answer, 11))},
      {"a 24-byte error answer", short_error, unexpected(Outcome::of(Outcome::Kind::error_answer, 8))},
      {"4-byte version-0 answer", hex("00 80 0001"), unexpected(Outcome::of(Outcome::Kind::other_version))},
      {"8-byte version-0 answer", hex("00 81 0001 00000000"), unexpected(Outcome::of(Outcome::Kind::other_version))},
      {"one byte", hex("00"), std::nullopt},
      {"a request, not an answer", pcp_map_request(kRequest), std::nullopt},
      {"length not a multiple of 4", odd, std::nullopt},
      {"version 1 success", [] { auto b = pcp_answer(0); b[0] = 1; return b; }(), std::nullopt},
      {"version 1 error", [] { auto b = pcp_answer(3); b[0] = 1; return b; }(), unexpected(Outcome::of(Outcome::Kind::error_answer, 3))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_pcp_answer(kRequest, c.datagram);
    // Both layers are compared for presence before anything is dereferenced, so a mismatch ends
    // the test instead of reading an empty value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    ASSERT_EQ(got->has_value(), c.want->has_value());
    if (got->has_value())
      EXPECT_EQ(**got, **c.want);
    else
      EXPECT_EQ(got->error(), c.want->error());
  }
}

TEST(PcpNatPmp, NatPmpAnswerTests) {
  struct MapCase {
    const char* name;
    Bytes datagram;
    std::optional<expected<NatPmpAnswer, Outcome>> want;
  };
  // In these bytes 00000063 is the epoch 99, 9c40 the external port 40000 and 00000e10 the
  // lifetime 3600. A success needs its full length and the right internal port; an error needs
  // neither.
  const MapCase maps[] = {
      {"success", hex("00 81 0000 00000063 83a4 9c40 00000e10"), NatPmpAnswer{33700, 40000, 99, 3600}},
      {"for another internal port", hex("00 81 0000 00000063 83a5 9c40 00000e10"), std::nullopt},
      {"an error for any port", hex("00 81 0003 00000063 83a5 0000 00000000"), unexpected(Outcome::of(Outcome::Kind::error_answer, 3))},
      {"a short error", hex("00 81 0002"), unexpected(Outcome::of(Outcome::Kind::error_answer, 2))},
      {"success too short", hex("00 81 0000 00000063 83a4"), std::nullopt},
      {"answer to another opcode", hex("00 82 0000 00000063 83a4 9c40 00000e10"), std::nullopt},
      {"a request", hex("00 01 0000 83a4 83a4 00001c20"), std::nullopt},
  };
  for (auto& c : maps) {
    SCOPED_TRACE(c.name);
    auto got = read_natpmp_map_answer(33700, c.datagram);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    ASSERT_EQ(got->has_value(), c.want->has_value());
    if (got->has_value())
      EXPECT_EQ(**got, **c.want);
    else
      EXPECT_EQ(got->error(), c.want->error());
  }

  struct AddressCase {
    const char* name;
    Bytes datagram;
    std::optional<expected<AddressAnswer, Outcome>> want;
  };
  // Result 1 is turned into other_version, whereas result 3 is returned as a plain value without
  // an address. A nonzero result may be 4 bytes long, but result 0 has to bring the address too.
  const AddressCase addresses[] = {
      {"an address", hex("00 80 0000 00000063 08080808"), AddressAnswer{0, Ipv4::of(8, 8, 8, 8)}},
      {"0.0.0.0 gives no address", hex("00 80 0000 00000063 00000000"), AddressAnswer{0, std::nullopt}},
      {"result 1 is another version", hex("00 80 0001"), unexpected(Outcome::of(Outcome::Kind::other_version))},
      {"another result carries no address", hex("00 80 0003"), AddressAnswer{3, std::nullopt}},
      {"result 0 but short", hex("00 80 0000 00000063"), std::nullopt},
      {"not exactly 0x80", hex("00 81 0000 00000063 08080808"), std::nullopt},
      {"version 2", hex("02 80 0000 00000063 08080808"), std::nullopt},
  };
  for (auto& c : addresses) {
    SCOPED_TRACE(c.name);
    auto got = read_natpmp_address_answer(c.datagram);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    ASSERT_EQ(got->has_value(), c.want->has_value());
    if (got->has_value())
      EXPECT_EQ(**got, **c.want);
    else
      EXPECT_EQ(got->error(), c.want->error());
  }
}

TEST(PcpNatPmp, SilentGatewayGetsOneRequestPerWaitThenNoAnswer) {
  // The handler returns no datagrams, yet the gateway still records what it receives, so the
  // requests can be counted.
  test::FakeGateway gw([](const Bytes&) { return std::vector<Bytes>{}; });
  Peer peer{kLoopback, kLoopback, gw.port()};
  // Each wait in the list stands for one send: three waits of 5 ms give three requests before the
  // exchange gives up.
  auto r = pcp_map(peer, {kNonce, kLoopback, 7200, 33700, 33700}, {5ms, 5ms, 5ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Outcome::of(Outcome::Kind::no_answer));
  auto sent = gw.requests();
  ASSERT_EQ(sent.size(), 3u);
  for (auto& s : sent) EXPECT_EQ(s.size(), 60u);

  auto a = natpmp_external_address(peer, {5ms, 5ms});
  ASSERT_FALSE(a);
  // The gateway's record goes on growing: three PCP requests from above plus two for the two waits
  // here make five.
  EXPECT_EQ(gw.requests().size(), 5u);
}

TEST(PcpNatPmp, IgnoredAnswersDoNotEndTheExchange) {
  // The wrong nonce first, then the right answer: the exchange waits on for it.
  test::FakeGateway gw([](const Bytes& req) {
    Nonce n;
    // The nonce follows the 24-byte header, so it takes up bytes 24 to 35 of the request. Reading
    // it from there ties the last answer to what was really sent.
    std::copy(req.begin() + 24, req.begin() + 36, n.begin());
    Nonce wrong = n;
    wrong[3] ^= 1;
    // One request draws three datagrams: a wrong nonce, a single byte too short to be an answer,
    // and the match.
    return std::vector<Bytes>{pcp_answer(0, wrong), Bytes{0}, pcp_answer(0, n, 33700, 33700, 7200)};
  });
  Peer peer{kLoopback, kLoopback, gw.port()};
  // With a single wait there is no second send, so all three datagrams have to be read within the
  // same wait. The request count below confirms it.
  auto r = pcp_map(peer, {kNonce, kLoopback, 7200, 33700, 33700}, {5s});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->external_port, 33700);
  EXPECT_EQ(r->lifetime, 7200u);
  EXPECT_EQ(gw.requests().size(), 1u);
}

TEST(PcpNatPmp, NothingListeningIsRefusedAtOnce) {
  // Nothing is bound to this port, so a datagram sent to it is refused by the local system and not
  // left unanswered.
  Peer peer{kLoopback, kLoopback, test::closed_udp_port()};
  // Long waits: only the refusal can end these exchanges soon.
  auto r = pcp_map(peer, {kNonce, kLoopback, 7200, 33700, 33700}, {60s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Outcome::of(Outcome::Kind::refused));
  auto m = natpmp_map(peer, 33700, 33700, 7200, {60s});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), Outcome::of(Outcome::Kind::refused));
}

}  // namespace
}  // namespace korvan::nat::udp
