// The voice datagram header and sealing and opening voice in a session.
#include <gtest/gtest.h>

#include "e2e_fake_server.hpp"

using namespace korvan;
using namespace korvan::e2e;
using korvan::e2e::testing::FakeClient;
using korvan::e2e::testing::FakeServer;

namespace {

// A zeroed datagram with its first two bytes set. The size checks keep the helper usable for
// lengths of 0 and 1.
Bytes datagram(std::size_t size, std::uint8_t flags = 0, std::uint8_t whisper = 0) {
  Bytes d(size, 0);
  if (size > 0) d[0] = flags;
  if (size > 1) d[1] = whisper;
  return d;
}

// Pins the limits on both sides: 8 to 1200 bytes, whisper id 0 to 31. The kind sits in bits 2 and
// 3 of the first byte, so 0x04 is kind 1 and 0x08 kind 2, while 0x0C would be kind 3 and is
// refused. The other flag bits tried must be zero.
TEST(E2eVoice, HeaderTable) {
  const struct {
    Bytes data;
    bool ok;
    std::uint8_t kind;
  } cases[] = {
      {datagram(7), false, 0},          {datagram(8), true, 0},           {datagram(1200), true, 0},
      {datagram(1201), false, 0},       {datagram(8, 0x01), false, 0},    {datagram(8, 0x02), false, 0},
      {datagram(8, 0x0C), false, 0},    {datagram(8, 0x10), false, 0},    {datagram(8, 0x20), false, 0},
      {datagram(8, 0x04), true, 1},     {datagram(8, 0x08), true, 2},     {datagram(8, 0, 31), true, 0},
      {datagram(8, 0, 32), false, 0},
  };
  for (const auto& c : cases) {
    auto h = read_voice_header(c.data);
    EXPECT_EQ(h.has_value(), c.ok) << c.data.size() << " " << int(c.data[0]) << " " << int(c.data[1]);
    if (h) {
      EXPECT_EQ(h->kind, c.kind);
    }
  }
  Bytes out;
  ByteWriter w(out);
  // Byte by byte: kind 1 shifted left by two is 0x04, then the whisper id, the sender in four
  // bytes and the sequence in two, both with the high byte first.
  write_voice_header(VoiceHeader{1, 3, 0x01020304, 0xABCD}, w);
  EXPECT_EQ(out, (Bytes{0x04, 3, 1, 2, 3, 4, 0xAB, 0xCD}));
  EXPECT_EQ(*read_voice_header(out), (VoiceHeader{1, 3, 0x01020304, 0xABCD}));
}

// Three people in one channel, each pumped in before the next connects. The pointers are kept
// across later connect calls, so FakeServer must not move its clients when it adds one.
struct Room {
  FakeServer server;
  FakeClient* a;
  FakeClient* b;
  FakeClient* c;
  Room() {
    a = &server.connect(identity::Identity::generate(), "Ann");
    server.pump();
    b = &server.connect(identity::Identity::generate(), "Bob");
    server.pump();
    c = &server.connect(identity::Identity::generate(), "Cid");
    server.pump();
  }
  // Relays the datagram and opens only the copy meant for one receiver. An empty result can mean
  // that no copy went there or that the copy did not open.
  std::optional<VoiceFrame> hear(FakeClient& from, FakeClient& to, const Bytes& d) {
    for (auto& [who, copy] : server.forward_voice(from, d))
      if (who == &to) return to.session.open_voice(copy);
    return std::nullopt;
  }
};

TEST(E2eVoice, SealedFramesOpenForTheOthers) {
  Room r;
  const Bytes opus(60, 0x5A);
  auto d = r.a->session.seal_voice(0, opus, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[0], 0u);
  // The client leaves the sender field at 0. The frame opened below names Ann's session all the
  // same, because the relayed copy carries it.
  EXPECT_EQ(Bytes(d->begin() + 1, d->begin() + 8), Bytes(7, 0)) << "channel voice, sender 0, sequence 0";
  for (auto* to : {r.b, r.c}) {
    auto f = r.hear(*r.a, *to, *d);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, opus);
    EXPECT_EQ(f->sender, r.a->id);
    EXPECT_EQ(f->from.bytes(), r.a->session.identity().public_key());
    EXPECT_FALSE(f->whisper);
    EXPECT_EQ(f->kind, 0u);
  }
  // Bob has already opened this datagram in the loop above.
  EXPECT_FALSE(r.hear(*r.a, *r.b, *d)) << "a replay does not open";

  auto end = r.a->session.seal_voice(1, {}, 0);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)[0], 0x04);
  // Taken by value, so the size of a sealed empty payload is measured on a separate object. A
  // frame is that size plus the 8 header bytes.
  auto empty_sealed = r.a->session.channel_group()->active()->secured.voice;
  EXPECT_EQ(end->size(), 8 + empty_sealed.seal({})->size());
  auto f = r.hear(*r.a, *r.b, *end);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, 1u);
  EXPECT_TRUE(f->payload.empty());

  // Too big for a datagram: nothing, though the sequence moves on.
  const auto seq = r.a->session.voice_sequence();
  EXPECT_FALSE(r.a->session.seal_voice(0, Bytes(1200, 1), 0));
  // The sum is an int, so without the cast 65535 + 1 would be 65536 and not the 0 that the counter
  // wraps to.
  EXPECT_EQ(r.a->session.voice_sequence(), static_cast<std::uint16_t>(seq + 1));
  // No whisper group of that id, or a kind above 2: nothing and no sequence used.
  EXPECT_FALSE(r.a->session.seal_voice(0, opus, 3));
  EXPECT_FALSE(r.a->session.seal_voice(3, opus, 0));
  EXPECT_EQ(r.a->session.voice_sequence(), static_cast<std::uint16_t>(seq + 1));
}

// Calls open_voice directly instead of relaying, so that the test chooses the sender bytes itself.
// Each attempt seals a fresh frame; otherwise a refusal could come from the replay check and not
// from the claimed sender.
TEST(E2eVoice, ASpoofedSenderSessionIsDropped) {
  Room r;
  auto claim = [](Bytes d, std::uint32_t session) {
    // Overwrites bytes 2 to 5, the sender field of the header, high byte first.
    for (int i = 0; i < 4; ++i) d[2 + i] = static_cast<std::uint8_t>(session >> (24 - 8 * i));
    return d;
  };
  // Ann's frame claimed to be Cid's: it decrypts, but the key's leaf is not Cid's.
  auto d1 = r.a->session.seal_voice(0, Bytes{9, 9}, 0);
  ASSERT_TRUE(d1);
  EXPECT_FALSE(r.b->session.open_voice(claim(*d1, r.c->id)));
  // Claimed by nobody known: dropped as well.
  auto d2 = r.a->session.seal_voice(0, Bytes{9, 9}, 0);
  EXPECT_FALSE(r.b->session.open_voice(claim(*d2, 0x7F7F)));
  // Under Ann's own session it opens.
  auto d3 = r.a->session.seal_voice(0, Bytes{9, 9}, 0);
  EXPECT_TRUE(r.b->session.open_voice(claim(*d3, r.a->id)));
}

TEST(E2eVoice, SequenceWrapsAfter65536Frames) {
  Room r;
  auto first = r.a->session.seal_voice(0, Bytes{1}, 0);
  ASSERT_TRUE(first);
  // Starts at 1 because the first frame used sequence 0. These 65535 frames take 1 to 65535, so
  // the next one carries 0 again.
  for (int i = 1; i < 65536; ++i) ASSERT_TRUE(r.a->session.seal_voice(0, Bytes{1}, 0));
  auto again = r.a->session.seal_voice(0, Bytes{1}, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(Bytes(again->begin() + 6, again->begin() + 8), Bytes(first->begin() + 6, first->begin() + 8));
  // Bob has opened none of the earlier frames, so this also shows that a gap of 65536 frames and a
  // repeated header sequence do not stop a frame from opening.
  auto f = r.hear(*r.a, *r.b, *again);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->sequence, 0u);
}

TEST(E2eVoice, NothingOpensWhileJoining) {
  FakeServer server;
  auto& a = server.connect(identity::Identity::generate(), "Ann");
  server.pump();
  auto& b = server.connect(identity::Identity::generate(), "Bob");
  // Log Bob in and let him send his external commit, but relay nothing back yet.
  for (int i = 0; i < 2; ++i) {
    // Run by hand in place of pump, which would carry the login on until Bob is in the group.
    server.flush(b);
    server.deliver(b);
  }
  ASSERT_TRUE(std::holds_alternative<GroupJoining>(b.session.channel_group()->state));
  auto d = a.session.seal_voice(0, Bytes{1, 2}, 0);
  ASSERT_TRUE(d);
  // Fills in the sender that the relay would have set, so that the refusal comes from the
  // unfinished join and not from an unknown sender.
  for (int i = 0; i < 4; ++i) (*d)[2 + i] = static_cast<std::uint8_t>(a.id >> (24 - 8 * i));
  EXPECT_FALSE(b.session.open_voice(*d));
  EXPECT_FALSE(b.session.seal_voice(0, Bytes{1}, 0));
}

}  // namespace
