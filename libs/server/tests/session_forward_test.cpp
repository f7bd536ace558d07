// Voice datagrams and chat pictures as the server passes them on.
#include <gtest/gtest.h>

#include "korvan/net/blob.hpp"
#include "session_harness.hpp"

namespace korvan::test {
namespace {

// Byte 0 is the kind, byte 1 the target, bytes 2 to 5 the sender and bytes 6 and 7 the sequence
// number, high byte first: 300 becomes 0x01 0x2C. Each part is written only if the size has room
// for it, so voice(7) has no sequence number.
Bytes voice(std::size_t size, std::uint8_t kind_byte = 0x04, std::uint8_t target = 0, std::uint16_t seq = 1) {
  Bytes d(size, 0xAB);
  if (size > 0) d[0] = kind_byte;
  if (size > 1) d[1] = target;
  if (size > 5) d[2] = d[3] = d[4] = d[5] = 0x77;  // whatever the client claims
  if (size > 7) {
    d[6] = static_cast<std::uint8_t>(seq >> 8);
    d[7] = static_cast<std::uint8_t>(seq);
  }
  return d;
}

// Both flags are set in each message, so self(true, false) mutes and also takes back an earlier
// deafening.
proto::UserState self(bool mute, bool deaf) {
  proto::UserState u;
  u.self_mute = mute;
  u.self_deaf = deaf;
  return u;
}

// A member's datagram goes on only when its header reads; whatever else they
// send is dropped and their next good one still reaches the others.
TEST(SessionVoice, HeaderChecks) {
  // The sizes 8 and 1200 are the smallest and largest that pass, and 31 is the last valid target.
  // Of the kind bytes, 0x00, 0x04 and 0x08 pass; 0x0C and those with bit 0, 1, 5, 6 or 7 set do
  // not.
  struct Case {
    std::size_t size;
    std::uint8_t kind, target;
    bool forwarded;
  } cases[] = {
      {7, 0x04, 0, false},   {8, 0x04, 0, true},    {1200, 0x04, 0, true}, {1201, 0x04, 0, false},
      {60, 0x00, 0, true},   {60, 0x08, 0, true},   {60, 0x0C, 0, false},  {60, 0x01, 0, false},
      {60, 0x02, 0, false},  {60, 0x20, 0, false},  {60, 0x40, 0, false},  {60, 0x80, 0, false},
      {60, 0x04, 31, true},  {60, 0x04, 32, false},
  };
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    const auto fa = fields("A", "10.0.0.1"), fb = fields("B", "10.0.0.2");
    auto a = co_await h.connect(fa);
    auto b = co_await h.connect(fb);
    // Without this, the case with target 31 would be dropped for naming an unset target, although
    // its header is valid.
    a.send(proto::WhisperTarget{31, {}, {b.session}});
    co_await settle();
    // Rises with each datagram, so none looks late or repeated. The 14 cases send 28 datagrams,
    // well under the burst of 60.
    std::uint16_t seq = 0;
    for (const auto& c : cases) {
      const auto before = b.link->datagrams_out.size();
      a.link->send_datagram_in(voice(c.size, c.kind, c.target, ++seq));
      // A good datagram follows each case: it must arrive even when the one before it was dropped,
      // so B gains two or one, never none.
      a.link->send_datagram_in(voice(60, 0x04, 0, ++seq));
      co_await settle();
      EXPECT_EQ(b.link->datagrams_out.size(), before + (c.forwarded ? 2 : 1))
          << c.size << " bytes, kind byte " << int(c.kind) << ", target " << int(c.target);
    }
  });
}

TEST(SessionVoice, SequenceCounts) {
  // Traced for 10 then 15: the first makes expected 1, the step of 5 makes it 6, and the four
  // numbers in between raise lost from 2 to 6. The jump of 101 counts as a single new datagram and
  // adds no loss.
  struct Case {
    std::uint16_t from, to;
    std::uint64_t expected, lost;  // after both, lost starting at 2
    std::uint16_t last;
  } cases[] = {
      {65535, 0, 2, 2, 0},   // consecutive across the wrap
      {10, 15, 6, 6, 15},    // four lost
      {10, 111, 2, 2, 111},  // a jump: resynchronised
      {15, 12, 1, 1, 15},    // a late one: one loss taken back
      {15, 15, 1, 2, 15},    // a duplicate
  };
  for (const auto& c : cases) {
    session::VoiceCounts counts;
    session::count_sequence(counts, c.from);
    // Set between the two calls so that a late datagram has a loss to take back; from 0 the
    // decrease could not be seen.
    counts.lost = 2;
    session::count_sequence(counts, c.to);
    EXPECT_EQ(counts.expected, c.expected) << c.from << " then " << c.to;
    EXPECT_EQ(counts.lost, c.lost) << c.from << " then " << c.to;
    EXPECT_EQ(counts.last_seq, c.last) << c.from << " then " << c.to;
  }
}

TEST(SessionVoice, ReachesTheListenersOfTheChannelStampedWithTheSender) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    const auto fa = fields("A", "10.0.0.1"), fb = fields("B", "10.0.0.2"), fc = fields("C", "10.0.0.3"),
               fe = fields("E", "10.0.0.5"), fd = fields("D", "10.0.0.4");
    auto a = co_await h.connect(fa);
    auto b = co_await h.connect(fb);
    auto c = co_await h.connect(fc);
    auto e = co_await h.connect(fe);
    // Switched on after four members are in, so D alone has to wait for admission.
    h.server->update_config([](server::Config& cfg) { cfg.admit_required = true; });
    auto d = co_await h.connect(fd);  // waits for admission
    c.send(self(false, true));
    // Target 1 leaves out B, who hears the channel, and includes the deafened C and the waiting D,
    // so the two ways of reaching someone can be told apart.
    a.send(proto::WhisperTarget{1, {}, {c.session, d.session, e.session}});
    // Lets the server handle both messages first; a datagram sent too early would meet the old
    // state.
    co_await settle();

    auto sent = voice(100, 0x04, 0, 9);
    a.link->send_datagram_in(sent);
    co_await settle();
    // The sender does not get its own voice back.
    EXPECT_TRUE(a.link->datagrams_out.empty());
    EXPECT_TRUE(c.link->datagrams_out.empty());
    EXPECT_TRUE(d.link->datagrams_out.empty());
    // The size is checked before the first datagram is read below.
    CO_ASSERT_TRUE(b.link->datagrams_out.size() == 1 && e.link->datagrams_out.size() == 1);
    auto& got = b.link->datagrams_out[0];
    Bytes want = sent;
    // The claimed 0x77 bytes are replaced by the real session id, high byte first; ids in this
    // test fit into the last byte. Everything else, sequence number included, arrives unchanged.
    want[2] = want[3] = want[4] = 0;
    want[5] = static_cast<std::uint8_t>(a.session);
    EXPECT_EQ(got, want);

    // A whisper: a waiting recipient hears it, a deafened one does not.
    a.link->send_datagram_in(voice(100, 0x04, 1, 10));
    a.link->send_datagram_in(voice(100, 0x04, 2, 11));  // a target A never set
    co_await settle();
    EXPECT_EQ(d.link->datagrams_out.size(), 1u);
    // One from the channel and one from the whisper; B stays at one because the whisper did not
    // name it.
    EXPECT_EQ(e.link->datagrams_out.size(), 2u);
    EXPECT_EQ(b.link->datagrams_out.size(), 1u);
    EXPECT_TRUE(c.link->datagrams_out.empty());

    // A muted sender is counted but not heard.
    a.send(self(true, false));
    co_await settle();
    a.link->send_datagram_in(voice(100, 0x04, 0, 12));
    co_await settle();
    EXPECT_EQ(b.link->datagrams_out.size(), 1u);
    auto counts = h.server->with_state([&](server::State& s) { return s.sessions().find(a.session)->counters.webrtc_sent; });
    // Numbers 9, 10, 11 and 12 all count, including the one for an unset target and the one sent
    // while muted.
    EXPECT_EQ(counts, 4u);
  });
}

TEST(SessionVoice, SixtyDatagramsABurstThenSixtyASecond) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    const auto fa = fields("A", "10.0.0.1"), fb = fields("B", "10.0.0.2");
    auto a = co_await h.connect(fa);
    auto b = co_await h.connect(fb);
    // A malformed datagram uses up a token too.
    a.link->send_datagram_in(voice(7));
    // With the malformed one, 61 datagrams meet 60 tokens: 59 of these get through and the last is
    // dropped.
    for (int i = 0; i < 60; ++i) a.link->send_datagram_in(voice(60, 0x04, 0, std::uint16_t(i)));
    co_await settle(256);
    EXPECT_EQ(b.link->datagrams_out.size(), 59u);
    // Five seconds at sixty a second would give 300 tokens, but the store stops at 60, so one of
    // the next 61 is dropped.
    h.clock->advance(std::chrono::seconds(5));  // never more than 60 in store
    for (int i = 0; i < 61; ++i) a.link->send_datagram_in(voice(60, 0x04, 0, std::uint16_t(100 + i)));
    co_await settle(256);
    EXPECT_EQ(b.link->datagrams_out.size(), 59u + 60u);
  });
}

// ---- pictures ----

Bytes picture(std::uint32_t channel, std::size_t data_size, std::size_t id_size = 16) {
  // The header announces exactly the data that follows. An id_size other than 16 is how the tests
  // make an invalid id.
  proto::BlobHeader h{channel, Bytes(id_size, 5), static_cast<std::uint32_t>(data_size)};
  auto out = *control::encode_frame(proto::Envelope::of(h));
  // The data follows the encoded header directly on the same stream.
  out.resize(out.size() + data_size, 0x3C);
  return out;
}

// The whole stream goes in as one chunk and is then finished; left unfinished, it would be an
// incomplete picture, as in the late-stream test.
void send_picture(ScriptLink& link, Bytes stream) {
  auto s = link.open_picture();
  s->chunks->try_send(asio::error_code{}, std::move(stream));
  s->finish();
}

std::vector<std::string> refusals(const Client& c) {
  std::vector<std::string> out;
  for (auto& e : c.link->received())
    if (auto* err = e.get<proto::Error>(); err && err->code == 1025) {
      // Pictures arrive on streams of their own and answer no request, so their refusals must
      // carry id 0.
      EXPECT_EQ(e.request_id, 0u);
      out.push_back(err->message);
    }
  return out;
}

TEST(SessionImages, BudgetSizesAndWhoMaySendWhere) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    const auto fa = fields("A", "10.0.0.1"), fb = fields("B", "10.0.0.2");
    auto a = co_await h.connect(fa);
    auto b = co_await h.connect(fb);
    // Bit 2, the value 4, is the right to send pictures; the same call with 0 takes it away
    // further down.
    h.set_person(a, 1, std::uint64_t{1} << 2);  // images
    auto room = h.add_channel("Room");
    // A null refusal means the picture must be passed on. The first two stand at the size limit
    // and one byte above it; ids of 15 and 17 bytes get the same answer as a channel the sender
    // may not use.
    const std::pair<Bytes, const char*> cases[] = {
        {picture(server::kLobby, blob::kMaxBlob), nullptr},
        {picture(server::kLobby, blob::kMaxBlob + 1), "image not received correctly"},
        {picture(server::kLobby, 100, 15), "images not allowed in this channel"},
        {picture(server::kLobby, 100, 17), "images not allowed in this channel"},
        {picture(room, 100), "images not allowed in this channel"},
    };
    // Refused pictures use up the budget too, so these five cases spend all of it; a case added
    // here would run into "too many images".
    for (const auto& tc : cases) {
      const Bytes& stream = tc.first;
      const char* refusal = tc.second;
      // Refusals are gathered from everything received, so those of the case before have to go
      // first.
      a.clear();
      auto before = b.link->uni_out.size();
      send_picture(*a.link, stream);
      co_await settle(256);
      if (!refusal) {
        EXPECT_TRUE(refusals(a).empty());
        CO_ASSERT_TRUE(b.link->uni_out.size() == before + 1);
        // The recipient gets the very bytes that were sent, header included.
        EXPECT_EQ(b.link->uni_out.back()->bytes, stream);
        EXPECT_TRUE(b.link->uni_out.back()->finished);
      } else {
        EXPECT_EQ(refusals(a), std::vector<std::string>{refusal});
        EXPECT_EQ(b.link->uni_out.size(), before);
      }
    }
    // Five were taken: the sixth is stopped before it is read.
    a.clear();
    // Opened without a single byte, so the refusal can rest only on the number of pictures.
    auto sixth = a.link->open_picture();
    co_await settle();
    EXPECT_TRUE(sixth->stopped);
    EXPECT_EQ(refusals(a), std::vector<std::string>{"too many images"});
    // A second later one more; without the right nothing goes.
    h.clock->advance(std::chrono::seconds(1));
    h.set_person(a, 1, 0);
    a.clear();
    send_picture(*a.link, picture(server::kLobby, 10));
    co_await settle();
    // The reason given is the role and not the count, which shows that the second has freed a
    // place in the budget.
    EXPECT_EQ(refusals(a), std::vector<std::string>{"your role cannot send images"});
    // A conversation key that is no two-person conversation of the sender.
    h.clock->advance(std::chrono::seconds(1));
    h.set_person(a, 1, std::uint64_t{1} << 2);
    a.clear();
    send_picture(*a.link, picture(state::whisper_key(b.session, 2), 10));
    co_await settle();
    EXPECT_EQ(refusals(a), std::vector<std::string>{"images not allowed in this conversation"});
  });
}

TEST(SessionImages, AStreamLateByAMinuteIsRefused) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    const AuthFields f;
    auto a = co_await h.connect(f);
    h.set_person(a, 1, std::uint64_t{1} << 2);
    auto s = a.link->open_picture();
    // Ten bytes and no finish: the stream stays open and the server goes on waiting.
    s->chunks->try_send(asio::error_code{}, Bytes(10, 1));
    co_await settle();
    EXPECT_TRUE(refusals(a).empty());
    // The harness's timers are moved by hand, so the minute passes without the test waiting for
    // it.
    h.timers.expire(std::chrono::seconds(60));
    co_await settle();
    EXPECT_EQ(refusals(a), std::vector<std::string>{"image not received correctly"});
  });
}

TEST(SessionImages, ASlowRecipientStallsNobodyAndHoldsABoundedAmount) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    const auto fa = fields("A", "10.0.0.1"), fb = fields("B", "10.0.0.2"), fc = fields("C", "10.0.0.3");
    auto a = co_await h.connect(fa);
    auto slow = co_await h.connect(fb);
    auto c = co_await h.connect(fc);
    h.set_person(a, 1, std::uint64_t{1} << 2);
    // Deliveries to this member do not complete, so what is meant for it stays in the server's
    // memory.
    slow.link->hold_blobs = true;
    const std::size_t ten = 10u << 20;
    for (int i = 0; i < 3; ++i) send_picture(*a.link, picture(server::kLobby, ten));
    co_await settle(256);
    // The other recipient gets all three in full although the slow one has taken none.
    EXPECT_EQ(c.link->uni_out.size(), 3u);
    for (auto& s : c.link->uni_out) EXPECT_TRUE(s->finished);
    EXPECT_TRUE(refusals(a).empty());
    // The slow one still holds 30 MiB: a fourth picture would pass 32 MiB.
    send_picture(*a.link, picture(server::kLobby, ten));
    co_await settle(256);
    EXPECT_EQ(refusals(a), std::vector<std::string>{"too many images"});
    // The refusal holds for everyone: the fourth picture does not reach C either, though C has
    // room for it.
    EXPECT_EQ(c.link->uni_out.size(), 3u);
    // Once the slow deliveries run out of time, pictures flow again.
    h.timers.expire(std::chrono::seconds(60));
    co_await settle(256);
    a.clear();
    // The fifth picture of this sender, so still within the five that may be sent at once; a
    // refusal here would come from the amount held.
    send_picture(*a.link, picture(server::kLobby, 100));
    co_await settle(256);
    EXPECT_TRUE(refusals(a).empty());
    EXPECT_EQ(c.link->uni_out.size(), 4u);
  }, std::chrono::seconds(90));  // 40 MiB through the links: seconds under the sanitizers
}

}  // namespace
}  // namespace korvan::test
