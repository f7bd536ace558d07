// Probe and reply formats, the responder's judgement of a datagram and the
// client's check of a reply.
#include <gtest/gtest.h>

#include <functional>

#include "lan_fixture.hpp"

namespace korvan::lan {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using namespace std::chrono_literals;
using testing::FakeServer;
using testing::make_identity;
using testing::nonce_of;
using testing::sign_with;

// Default sender in these tests. Loopback is among the senders that get an answer, so a refusal
// seen with it comes from another rule, such as size, type or rate.
const udp::endpoint kLoopback(make_address("127.0.0.1"), 40000);

// nonce_of(0xA0) yields the bytes A0, A1 and so on up to AF. They all differ, so a nonce copied in
// the wrong order or one byte off fails the comparison.
TEST(LanProbe, EncodesTheFixedLayout) {
  const Bytes probe = encode_probe(nonce_of(0xA0));
  ASSERT_EQ(probe.size(), kProbeSize);
  EXPECT_EQ(as_chars(ByteSpan(probe).first(4)), "KRVN");
  EXPECT_EQ(probe[4], 0x00);
  EXPECT_EQ(probe[5], 0x01);
  // The nonce fills offsets 6 to 21. From 22 to the end is padding, which the encoder writes as
  // zeros but the responder does not inspect.
  EXPECT_TRUE(std::equal(probe.begin() + 6, probe.begin() + 22, nonce_of(0xA0).begin()));
  EXPECT_TRUE(std::all_of(probe.begin() + 22, probe.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(parse_probe(probe), nonce_of(0xA0));
}

struct LanResponder : ::testing::Test {
  // Members are initialised in the order they are declared, so the time, identity and server must
  // stay above the responder built from them. Starting 1000 s after the clock's epoch also keeps
  // t0 distinct from the default time_point, which ask() takes to mean "use t0".
  Clock::time_point t0 = Clock::time_point() + 1000s;
  std::shared_ptr<const identity::Identity> identity = make_identity();
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>("LAN Hall");
  Responder responder{identity, Ports{33700, 33701}, server, t0};

  // Sends a datagram to the responder and puts each reply through parse_reply and check_reply
  // before handing it back, so tests built on it also cover size and signature. An empty result
  // means the probe was ignored.
  std::optional<LanReply> ask(const Bytes& datagram, const udp::endpoint& from = kLoopback,
                              Clock::time_point now = {}) {
    auto reply = responder.answer(datagram, from, now == Clock::time_point{} ? t0 : now);
    if (!reply) return std::nullopt;
    // This holds while the server name fits in 64 bytes, since a longer one is cut in the reply.
    // The checks here are EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(reply->size(), kMinReplySize + server->name().size() + kServerVersion.size());
    auto parsed = parse_reply(*reply);
    EXPECT_TRUE(parsed);
    // The EXPECT above does not stop the function, so the nonce is read only if parsing succeeded.
    EXPECT_TRUE(check_reply(*reply, from, parsed ? parsed->nonce : Nonce{}));
    return parsed;
  }
};

TEST_F(LanResponder, AcceptsOnlyWholeProbesOfTheRightType) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    bool answered;
  };
  const Case cases[] = {
      {"a plain probe", [](Bytes&) {}, true},
      {"anything in the padding", [](Bytes& p) { std::fill(p.begin() + 22, p.end(), 0xEE); }, true},
      {"511 bytes", [](Bytes& p) { p.pop_back(); }, false},
      {"513 bytes", [](Bytes& p) { p.push_back(0); }, false},
      {"empty", [](Bytes& p) { p.clear(); }, false},
      {"type 0x02", [](Bytes& p) { p[5] = 0x02; }, false},
      {"byte 4 not zero", [](Bytes& p) { p[4] = 0x01; }, false},
      {"wrong magic", [](Bytes& p) { p[3] = 'M'; }, false},
      {"lower-case magic", [](Bytes& p) { p[0] = 'k'; }, false},
  };
  for (const auto& c : cases) {
    // A fresh probe for each case, so one change cannot leak into the next.
    Bytes probe = encode_probe(nonce_of(7));
    c.change(probe);
    auto reply = ask(probe);
    EXPECT_EQ(reply.has_value(), c.answered) << c.what;
    if (reply) {
      EXPECT_EQ(reply->nonce, nonce_of(7)) << c.what;
    }
  }
}

TEST_F(LanResponder, AnswersOnlyLocalIpv4Senders) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},     {"127.255.0.9", true},  {"169.254.10.10", true}, {"172.31.255.1", true},
      {"172.16.0.0", true},    {"10.1.2.3", true},     {"192.168.1.1", true},   {"172.32.0.1", false},
      {"172.15.255.255", false}, {"203.0.113.5", false}, {"11.0.0.1", false},     {"192.169.0.1", false},
      {"169.255.0.1", false},  {"8.8.8.8", false},     {"::1", false},          {"fe80::1", false},
      {"::ffff:192.168.1.1", false},
  };
  const Bytes probe = encode_probe(nonce_of(1));
  for (const auto& [address, answered] : cases) {
    const udp::endpoint from(make_address(address), 5000);
    // Checks the predicate alone and then through the responder, which shows that answer() really
    // applies it. Seven cases are answered at the same t0, well below the limit of fifty per
    // second.
    EXPECT_EQ(sender_allowed(from.address()), answered) << address;
    EXPECT_EQ(responder.answer(probe, from, t0).has_value(), answered) << address;
  }
}

TEST_F(LanResponder, AtMostFiftyRepliesPerSecond) {
  const Bytes probe = encode_probe(nonce_of(2));
  // Fifty replies between t0 and t0 + 49 ms use up the first window, so the probes at 60 ms and
  // 999 ms are refused.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(responder.answer(probe, kLoopback, t0 + i * 1ms)) << i;
  EXPECT_FALSE(responder.answer(probe, kLoopback, t0 + 60ms)) << "the 51st within the second";
  EXPECT_FALSE(responder.answer(probe, kLoopback, t0 + 999ms));
  // A refused probe is not counted, and the next whole second opens a new window.
  EXPECT_TRUE(responder.answer(probe, kLoopback, t0 + 1s));
  // Counting starts at 1 because the reply at t0 + 1s was already the first of this window. The 49
  // sent here bring it to fifty, and the next one has to wait for t0 + 2s.
  for (int i = 1; i < 50; ++i) ASSERT_TRUE(responder.answer(probe, kLoopback, t0 + 1500ms)) << i;
  EXPECT_FALSE(responder.answer(probe, kLoopback, t0 + 1999ms));
  EXPECT_TRUE(responder.answer(probe, kLoopback, t0 + 2s));
}

// Two hundred ignored probes, half of them too short and half from an outside address, all arrive
// at t0. The fifty good ones at that same instant must still be answered, so a probe may be
// counted only after it has passed the format and sender checks.
TEST_F(LanResponder, IgnoredProbesDoNotUseTheWindow) {
  Bytes bad = encode_probe(nonce_of(3));
  bad.pop_back();
  const udp::endpoint outside(make_address("203.0.113.5"), 5000);
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(responder.answer(bad, kLoopback, t0));
    EXPECT_FALSE(responder.answer(encode_probe(nonce_of(3)), outside, t0));
  }
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(responder.answer(encode_probe(nonce_of(3)), kLoopback, t0)) << i;
}

TEST_F(LanResponder, ReplyFollowsTheRunningServer) {
  auto first = ask(encode_probe(nonce_of(4)));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "LAN Hall");
  EXPECT_EQ(first->version, kServerVersion);
  EXPECT_EQ(first->key, testing::key_of(*identity));
  EXPECT_EQ(first->port, 33700);
  EXPECT_EQ(first->second_port, 33701);
  EXPECT_EQ(first->flags, 0);

  // The responder was built before this change and is not told about it. The next reply shows the
  // new values because they are read from the server for each answer; caching them at construction
  // would break this test.
  server->rename("Attic");
  server->set_password(true);
  auto second = ask(encode_probe(nonce_of(5)));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "Attic");
  EXPECT_EQ(second->flags, kFlagPassword);
  EXPECT_EQ(second->nonce, nonce_of(5));

  server->set_password(false);
  auto third = ask(encode_probe(nonce_of(6)));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->flags, 0);
}

TEST(LanReply, NameAndVersionAreCutAtCharacterBoundaries) {
  const std::string a63(63, 'a');
  struct Case {
    std::string name;
    std::string expected;
  };
  // The limit is 64 bytes, not characters. A 63-byte prefix plus a two-byte character makes 65,
  // and cutting at 64 would leave half a character, so the result falls back to 63. With 60 bytes,
  // a four-byte character ends exactly at 64 and stays, and only the "b" after it goes.
  const Case cases[] = {
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(64, 'x'), std::string(64, 'x')},
      {a63 + "\xC3\xA9", a63},                        // é would need bytes 64 and 65
      {a63 + "\xE2\x82\xAC" + "z", a63},              // €
      {std::string(62, 'a') + "\xF0\x9F\x8E\xAE", std::string(62, 'a')},  // 🎮
      {std::string(60, 'a') + "\xF0\x9F\x8E\xAE" + "b", std::string(60, 'a') + "\xF0\x9F\x8E\xAE"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const Bytes body = encode_reply(nonce_of(0), Key{}, 1, 0, 0, c.name, "1.6.0");
    // The unsigned body has 61 fixed bytes, including both length bytes, plus the name and the
    // five bytes of "1.6.0".
    EXPECT_EQ(body.size(), 61 + c.expected.size() + 5);
    Bytes reply = body;
    // Blank bytes stand where the signature goes. That is enough here because parse_reply looks at
    // structure and leaves the signature to check_reply.
    reply.resize(body.size() + kSignatureSize);
    auto parsed = parse_reply(reply);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->name, c.expected);
  }

  // The version is limited to 32 bytes: 31 digits and a two-byte character make 33, so the whole
  // character is dropped and 31 remain.
  const std::string long_version = std::string(31, '9') + "\xC3\xA9";
  Bytes reply = encode_reply(nonce_of(0), Key{}, 1, 0, 0, "n", long_version);
  reply.resize(reply.size() + kSignatureSize);
  auto parsed = parse_reply(reply);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version, std::string(31, '9'));
}

// A well-formed reply and the ways a client must refuse one.
struct LanReplyCheck : ::testing::Test {
  std::shared_ptr<const identity::Identity> server = make_identity();
  // A second identity whose key is never put in the body, used to sign with the wrong key.
  std::shared_ptr<const identity::Identity> other = make_identity();
  Nonce nonce = nonce_of(0x40);

  // Builds the unsigned part of a reply. The nonce comes in as a pointer because a default
  // argument cannot name a non-static member; null selects the fixture's own nonce.
  Bytes body(std::uint16_t port = 33700, std::uint16_t second = 33701, std::string_view name = "Hall",
             const Nonce* n = nullptr) const {
    return encode_reply(n ? *n : nonce, testing::key_of(*server), port, second, kFlagPassword, name, "1.6.0");
  }
};

TEST_F(LanReplyCheck, AcceptsAGoodReply) {
  const Bytes reply = sign_with(body(), *server);
  EXPECT_EQ(reply.size(), kMinReplySize + 4 + 5);
  // The sender's port differs from the announced one on purpose. The address found must take its
  // IP from the sender and its port, 33700, from the reply.
  const udp::endpoint from(make_address("192.168.1.20"), 33702);
  auto found = check_reply(reply, from, nonce);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address, udp::endpoint(make_address("192.168.1.20"), 33700));
  EXPECT_EQ(found->name, "Hall");
  EXPECT_EQ(found->version, "1.6.0");
  EXPECT_EQ(found->key, testing::key_of(*server));
  EXPECT_EQ(found->second_port, 33701);
  EXPECT_TRUE(found->password);

  auto parsed = parse_reply(reply);
  ASSERT_TRUE(parsed);
  // The signed part is everything before the last 64 bytes.
  EXPECT_EQ(parsed->signed_part, body());
  EXPECT_TRUE(std::equal(parsed->signature.begin(), parsed->signature.end(), reply.end() - 64));
}

TEST_F(LanReplyCheck, SecondPortZeroIsAccepted) {
  auto found = check_reply(sign_with(body(33700, 0), *server), kLoopback, nonce);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second_port, 0);
}

// A link-local address is ambiguous without its scope, so replacing the port must not rebuild the
// address from its bytes alone. Unlike the responder, the client check accepts an IPv6 sender.
TEST_F(LanReplyCheck, Ipv6SenderKeepsItsScope) {
  auto from = udp::endpoint(make_address("fe80::1%1"), 9);
  auto found = check_reply(sign_with(body(), *server), from, nonce);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address.port(), 33700);
  EXPECT_EQ(found->address.address().to_v6().scope_id(), 1u);
  EXPECT_EQ(found->address.address(), from.address());
}

TEST_F(LanReplyCheck, RefusesBrokenReplies) {
  struct Case {
    const char* what;
    std::function<Bytes()> build;
    bool parses;  // structure fine, refused by the nonce or signature check
  };
  const Nonce another = nonce_of(0x41);
  // The offsets patched below follow the reply layout: type at 5, nonce from 6, key from 22, the
  // two ports at 54 to 57, flags at 58, name length at 59 and the name from 60, followed by the
  // version length and version. Structural changes are mostly made before signing, so a valid
  // signature does not rescue them.
  const Case cases[] = {
      {"one byte between version and signature",
       [&] {
         Bytes b = body();
         b.push_back(0);
         return sign_with(b, *server);
       },
       false},
      {"signed under another label", [&] { return sign_with(body(), *server, "korvan-auth-v0"); }, true},
      {"signed by another key than it carries", [&] { return sign_with(body(), *other); }, true},
      {"the nonce of another scan", [&] { return sign_with(body(33700, 1, "Hall", &another), *server); }, true},
      {"port 0", [&] { return sign_with(body(0), *server); }, false},
      {"a signature byte flipped",
       [&] {
         Bytes b = sign_with(body(), *server);
         b.back() ^= 1;
         return b;
       },
       true},
      {"a signed byte changed after signing",
       [&] {
         Bytes b = sign_with(body(), *server);
         // body() sets the password flag, so this clears it. The reply still parses, but the
         // signature no longer matches.
         b[58] ^= kFlagPassword;
         return b;
       },
       true},
      {"a key that is not a curve point",
       [&] {
         Bytes b = body();
         // y = 2 has no x on the curve
         std::fill(b.begin() + 22, b.begin() + 54, 0);
         b[22] = 2;
         return sign_with(b, *server);
       },
       true},
      {"truncated by one byte",
       [&] {
         Bytes b = sign_with(body(), *server);
         b.pop_back();
         return b;
       },
       false},
      {"shorter than 125 bytes",
       [&] {
         // With empty name and version the reply is exactly 125 bytes, the minimum, so removing
         // one gives 124.
         Bytes b = sign_with(encode_reply(nonce, testing::key_of(*server), 1, 0, 0, "", ""), *server);
         b.pop_back();
         return b;
       },
       false},
      {"longer than 512 bytes",
       [&] {
         Bytes b = sign_with(body(), *server);
         b.resize(513);
         return b;
       },
       false},
      {"a probe", [&] { return encode_probe(nonce); }, false},
      {"type 0x01",
       [&] {
         Bytes b = body();
         b[5] = 0x01;
         return sign_with(b, *server);
       },
       false},
      {"wrong magic",
       [&] {
         Bytes b = body();
         b[0] = 'X';
         return sign_with(b, *server);
       },
       false},
      {"name length above 64",
       [&] {
         Bytes b = encode_reply(nonce, testing::key_of(*server), 1, 0, 0, std::string(64, 'n'), "1");
         b[59] = 65;
         b.push_back('n');
         return sign_with(b, *server);
       },
       false},
      {"name length past the signed part",
       [&] {
         Bytes b = body();
         // 60 is under the cap of 64, but the name would end at offset 120. That lies inside the
         // 134-byte datagram yet past the 70-byte signed part, so lengths must be checked against
         // the signed part.
         b[59] = 60;
         return sign_with(b, *server);
       },
       false},
      {"version length above 32",
       [&] {
         Bytes b = encode_reply(nonce, testing::key_of(*server), 1, 0, 0, "n", std::string(32, 'v'));
         b[61] = 33;
         // The extra byte makes the 33 announced bytes really present, so nothing but the limit of
         // 32 can refuse this reply.
         b.push_back('v');
         return sign_with(b, *server);
       },
       false},
      {"version shorter than announced",
       [&] {
         Bytes b = body();
         // With the name "Hall" the version length sits at 64. Announcing 6 for the five bytes
         // present would run into the signature.
         b[64] = 6;
         return sign_with(b, *server);
       },
       false},
      {"name not UTF-8", [&] { return sign_with(body(33700, 1, "Ha\xC3"), *server); }, false},
      {"version not UTF-8",
       [&] {
         return sign_with(encode_reply(nonce, testing::key_of(*server), 1, 0, 0, "n", "1.\xFF"), *server);
       },
       false},
  };
  for (const auto& c : cases) {
    const Bytes reply = c.build();
    // Testing the parser separately shows at which stage a reply is refused, which check_reply
    // alone would hide.
    EXPECT_EQ(parse_reply(reply).has_value(), c.parses) << c.what;
    EXPECT_FALSE(check_reply(reply, kLoopback, nonce)) << c.what;
  }
}

}  // namespace
}  // namespace korvan::lan
