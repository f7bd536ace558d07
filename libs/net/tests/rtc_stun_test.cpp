/*
 * These tests take STUN handling from three sides: sample messages with known results, requests
 * made by stun::encode and then damaged, and datagrams put together from hex that may break the
 * format. The first two go through parsing, integrity and fingerprint up to check_binding_request
 * and its answer. The hex ones go to stun_username, which has to find the fragment pair in a
 * datagram that carries no integrity at all. A last test covers which addresses may serve as host
 * candidates.
 */
#include <gtest/gtest.h>

#include "korvan/net/rtc.hpp"
#include "korvan/testing/hex.hpp"
#include "korvan/testing/stun_samples.hpp"
#include "rtc/stun.hpp"

namespace korvan::rtc {
namespace {

using test::hex;

using test::stun_samples::kIpv4Response;
using test::stun_samples::kIpv6Response;
using test::stun_samples::kRequest;
using test::stun_samples::kPassword;

TEST(RtcStunVectors, IntegrityFingerprintAndMappedAddress) {
  struct Case {
    const Bytes* msg;
    std::uint16_t type;
    std::optional<net::Udp::endpoint> mapped;
  };
  const Case cases[] = {
      {&kRequest, stun::kBindingRequest, std::nullopt},
      {&kIpv4Response, stun::kBindingSuccess, net::Udp::endpoint(asio::ip::make_address("192.0.2.1"), 32853)},
      {&kIpv6Response, stun::kBindingSuccess,
       net::Udp::endpoint(asio::ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853)},
  };
  for (const auto& c : cases) {
    auto m = stun::parse(*c.msg);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, c.type);
    EXPECT_TRUE(stun::integrity_ok(*c.msg, *m, as_bytes(kPassword)));
    // The same bytes under another password must fail, which shows that the key really enters the
    // check.
    EXPECT_FALSE(stun::integrity_ok(*c.msg, *m, as_bytes("VOkJxbRl1RmTxUk/WvJxBu")));
    EXPECT_TRUE(stun::fingerprint_ok(*c.msg, *m));
    EXPECT_EQ(stun::xor_mapped_address(*m), c.mapped);
    Bytes broken = *c.msg;
    // The header takes 20 bytes and the attribute's type and length 4 more, so index 25 is the
    // second byte of the value. The framing is untouched, and the message still parses.
    broken[25] ^= 1;  // inside the first attribute: both checks fail
    auto b = stun::parse(broken);
    ASSERT_TRUE(b);
    EXPECT_FALSE(stun::integrity_ok(broken, *b, as_bytes(kPassword)));
    EXPECT_FALSE(stun::fingerprint_ok(broken, *b));
  }
  // The sample request's USERNAME is "evtj:h6vY" with the vectors' password.
  EXPECT_TRUE(stun::check_binding_request(kRequest, "evtj", kPassword));
}

constexpr std::string_view kLocal = "ABCDEFGHIJKLMNOPQRSTUVWX";  // our fragment and password

Bytes request(std::string_view username, std::string_view password, bool fingerprint = true) {
  stun::TransactionId tx{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Bytes m = stun::encode(stun::kBindingRequest, tx, {{stun::kUsername, Bytes(username.begin(), username.end())}},
                         password);
  if (!fingerprint) {
    // FINGERPRINT comes last and takes 8 bytes, 4 of header and 4 of CRC. The length field leaves
    // out the 20-byte header and has to be written again: a message of 88 bytes becomes 80, with a
    // length of 60. The result is well formed and lacks nothing but that attribute.
    m.resize(m.size() - 8);
    const auto len = static_cast<std::uint16_t>(m.size() - 20);
    m[2] = static_cast<std::uint8_t>(len >> 8);
    m[3] = static_cast<std::uint8_t>(len);
  }
  return m;
}

TEST(RtcStunChecks, OnlyRequestsForUsGetAnAnswerThatVerifies) {
  const std::string user = std::string(kLocal) + ":brws";
  auto good = request(user, kLocal);
  // Success yields the request's transaction id, which the answer must repeat for the browser to
  // match the two.
  auto tx = stun::check_binding_request(good, kLocal, kLocal);
  ASSERT_TRUE(tx);

  const net::Udp::endpoint browser(asio::ip::make_address("192.168.1.20"), 50123);
  const Bytes answer = stun::binding_success(*tx, browser, kLocal);
  auto m = stun::parse(answer);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, stun::kBindingSuccess);
  EXPECT_EQ(m->transaction, *tx);
  EXPECT_TRUE(stun::integrity_ok(answer, *m, as_bytes(kLocal)));
  EXPECT_TRUE(stun::fingerprint_ok(answer, *m));
  EXPECT_EQ(stun::xor_mapped_address(*m), browser);
  // The order the browser checks: XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY, FINGERPRINT.
  ASSERT_EQ(m->attributes.size(), 3u);
  EXPECT_EQ(m->attributes[0].type, stun::kXorMappedAddress);
  EXPECT_EQ(m->attributes[1].type, stun::kMessageIntegrity);
  EXPECT_EQ(m->attributes[2].type, stun::kFingerprint);

  Bytes bad_fp = good;
  // The last byte belongs to the CRC in FINGERPRINT, so the integrity value before it stays right.
  bad_fp.back() ^= 1;
  Bytes bad_mac = good;
  // Behind the integrity value stand the 8 bytes of FINGERPRINT, so 12 from the end falls within
  // the last 4 bytes of the HMAC.
  bad_mac[bad_mac.size() - 12] ^= 1;
  const Bytes none[] = {
      request(user, "wrong-password"),                      // bad integrity
      request("ZZZZZZZZZZZZZZZZZZZZZZZZ:brws", kLocal),      // foreign USERNAME, right key
      request(std::string(kLocal), kLocal),                 // no colon
      request(std::string(kLocal) + "X:brws", kLocal),       // a longer fragment that starts like ours
      bad_fp,
      bad_mac,
      request(user, kLocal, false),                         // no FINGERPRINT
      Bytes(good.begin(), good.begin() + 20),               // header only
  };
  for (const auto& d : none) EXPECT_FALSE(stun::check_binding_request(d, kLocal, kLocal));
}

// A Binding Request with raw attribute bytes and a length that may lie.
Bytes raw(std::string_view attrs_hex, std::optional<std::uint16_t> length = std::nullopt, std::uint16_t type = 1,
          std::uint32_t cookie = 0x2112A442) {
  Bytes a = hex(attrs_hex);
  Bytes out;
  ByteWriter w(out);
  w.u16(type);
  // Without a given length the true size of the attributes is written, so a case departs from a
  // correct header only where it says so.
  w.u16(length.value_or(static_cast<std::uint16_t>(a.size())));
  w.u32(cookie);
  w.zeros(12);
  w.bytes(a);
  return out;
}

// Digits are filled in from the right and padded with zeros, so 27 in 4 digits gives "001b".
// Higher digits that do not fit are dropped.
std::string fmt_hex(std::size_t v, int digits) {
  static const char* d = "0123456789abcdef";
  std::string s(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = d[v & 15];
  return s;
}

// The length field counts the value without its padding, and zero bytes then fill up to a multiple
// of 4. For 22 letters and ":bbbb" the length is 27, and one zero byte follows.
std::string username_attr(std::string_view value) {
  std::string h = fmt_hex(0x0006, 4) + fmt_hex(value.size(), 4);
  for (unsigned char c : value) h += fmt_hex(c, 2);
  for (std::size_t i = value.size(); i % 4 != 0; ++i) h += "00";
  return h;
}

// The cases pin down the limits: 22 to 256 characters before the colon and 4 to 256 after it, made
// of letters, digits, plus and slash. Anything else gives nullopt, never a shortened or partial
// pair.
TEST(RtcStunUsername, Table) {
  const std::string a22(22, 'A'), a21(21, 'A'), a256(256, 'a'), a257(257, 'a');
  Bytes short19 = raw(username_attr(a22 + ":bbbb"));
  // A STUN header has 20 bytes, so this is one byte too short to hold even that.
  short19.resize(19);
  struct Case {
    std::string name;
    Bytes datagram;
    std::optional<UfragPair> want;
  };
  // In "first colon splits" the second part is "abcd:ef", refused because a colon is not an
  // allowed character. The odd attribute has 3 bytes and one of padding, which the reader must
  // skip to find USERNAME. In "attribute beyond the length" the header admits 8 bytes while the
  // attribute needs 4 + 27 + 1 = 32.
  const std::vector<Case> cases = {
      {"22 and 4", raw(username_attr(a22 + ":bBb4")), UfragPair{a22, "bBb4"}},
      {"256 and 256", raw(username_attr(a256 + ":" + std::string(256, 'z'))),
       UfragPair{a256, std::string(256, 'z')}},
      {"plus and slash", raw(username_attr(a22 + "+/:+/09")), UfragPair{a22 + "+/", "+/09"}},
      {"first colon splits", raw(username_attr(a22 + ":abcd:ef")), std::nullopt},
      {"21 local", raw(username_attr(a21 + ":bbbb")), std::nullopt},
      {"257 local", raw(username_attr(a257 + ":bbbb")), std::nullopt},
      {"3 remote", raw(username_attr(a22 + ":bbb")), std::nullopt},
      {"257 remote", raw(username_attr(a22 + ":" + std::string(257, 'b'))), std::nullopt},
      {"underscore", raw(username_attr(a22 + ":bb_b")), std::nullopt},
      {"hyphen", raw(username_attr(a22 + "-:bbbb")), std::nullopt},
      {"equals", raw(username_attr(a22 + ":bbb=")), std::nullopt},
      {"no colon", raw(username_attr(a22 + "bbbb")), std::nullopt},
      {"after an odd attribute", raw("80220003414243" "00" + username_attr(a22 + ":bbbb")), UfragPair{a22, "bbbb"}},
      {"only the first USERNAME", raw(username_attr(a22 + ":bb-b") + username_attr(a22 + ":bbbb")), std::nullopt},
      {"not UTF-8", raw(username_attr(a22 + ":bbbb\xff")), std::nullopt},
      {"length 0", raw("", 0), std::nullopt},
      {"length beyond the datagram", raw(username_attr(a22 + ":bbbb"), 200), std::nullopt},
      {"attribute beyond the length", raw(username_attr(a22 + ":bbbb"), 8), std::nullopt},
      {"a response", raw(username_attr(a22 + ":bbbb"), std::nullopt, 0x0101), std::nullopt},
      {"other cookie", raw(username_attr(a22 + ":bbbb"), std::nullopt, 1, 0x2112A443), std::nullopt},
      {"19 bytes", short19, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stun_username(c.datagram), c.want) << c.name;

  EXPECT_TRUE(is_ice_text("abcd"));
  // Three characters are one too few, and below a space is refused although the length is enough.
  EXPECT_FALSE(is_ice_text("abc"));
  EXPECT_FALSE(is_ice_text("ab d"));
}

TEST(RtcHostCandidate, RefusedAddresses) {
  // Unspecified, broadcast, link-local and multicast addresses are refused with a text that names
  // the address. Loopback and private ones pass, and then there is no error value.
  for (const char* a : {"0.0.0.0", "255.255.255.255", "169.254.1.1", "224.0.0.1", "::", "ff02::1"})
    EXPECT_EQ(host_candidate_error(asio::ip::make_address(a)), "invalid ip " + std::string(a)) << a;
  for (const char* a : {"127.0.0.1", "192.168.1.2", "::1", "2001:db8::1"})
    EXPECT_FALSE(host_candidate_error(asio::ip::make_address(a))) << a;
}

}  // namespace
}  // namespace korvan::rtc
