#include "korvan/media/jitter_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace korvan::media {
namespace {

using Kind = Playout::Kind;

// Packets carry their wire number (and a tag, to tell duplicates apart).
Bytes payload(std::uint16_t seq, std::uint8_t tag = 0) {
  return {static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), tag};
}

struct Step {
  enum Op { Push, Pop, EndTalk } op;
  std::uint16_t seq = 0;   // Push: wire number; Pop: wire number of the expected bytes
  std::uint64_t at = 0;    // Push: arrival time
  Kind want = Kind::Idle;  // Pop
  std::uint8_t tag = 0;
};

// Arrivals exactly 20 ms apart keep the jitter, and so the target depth, at 0 and 1.
Step push(std::uint16_t seq, std::uint8_t tag = 0) { return {Step::Push, seq, 20ull * seq, Kind::Idle, tag}; }
Step push_at(std::uint16_t seq, std::uint64_t at) { return {Step::Push, seq, at, Kind::Idle, 0}; }
Step pop(Kind want, std::uint16_t seq = 0, std::uint8_t tag = 0) { return {Step::Pop, seq, 0, want, tag}; }
Step end_talk() { return {Step::EndTalk}; }
std::vector<Step> pops(int n, Kind want) { return std::vector<Step>(static_cast<std::size_t>(n), pop(want)); }

template <class... Parts>
std::vector<Step> steps(Parts&&... parts) {
  std::vector<Step> all;
  auto add = [&](auto&& p) {
    if constexpr (std::is_same_v<std::decay_t<decltype(p)>, Step>) all.push_back(p);
    else all.insert(all.end(), p.begin(), p.end());
  };
  (add(parts), ...);
  return all;
}

struct Counters {
  std::uint64_t played = 0, fec_used = 0, lost = 0, late = 0, dropped = 0, starved = 0;
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
  Counters want;
  std::optional<std::uint64_t> next_seq;  // extended; wire n of the first wrap is 65536 + n
  std::size_t buffered = 0;
};

void run(const Scenario& s) {
  SCOPED_TRACE(s.name);
  JitterBuffer jb;
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    const Step& st = s.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (st.op) {
      case Step::Push: jb.push(st.seq, payload(st.seq, st.tag), st.at); break;
      case Step::EndTalk: jb.end_talk(); break;
      case Step::Pop: {
        const Playout p = jb.pop();
        ASSERT_EQ(static_cast<int>(p.kind), static_cast<int>(st.want));
        if (st.want == Kind::Packet || st.want == Kind::Fec) EXPECT_EQ(p.bytes, payload(st.seq, st.tag));
        else EXPECT_TRUE(p.bytes.empty());
        break;
      }
    }
  }
  EXPECT_EQ(jb.played(), s.want.played);
  EXPECT_EQ(jb.fec_used(), s.want.fec_used);
  EXPECT_EQ(jb.lost(), s.want.lost);
  EXPECT_EQ(jb.late(), s.want.late);
  EXPECT_EQ(jb.dropped(), s.want.dropped);
  EXPECT_EQ(jb.starved(), s.want.starved);
  EXPECT_EQ(jb.next_seq(), s.next_seq);
  EXPECT_EQ(jb.buffered(), s.buffered);
}

constexpr std::uint64_t W = 65536;  // extended number of wire 0 in the first wrap

TEST(JitterBuffer, Scenarios) {
  const Scenario scenarios[] = {
      {"idle until anything arrives", steps(pop(Kind::Idle), pop(Kind::Idle)), {}, std::nullopt, 0},
      {"no jitter plays the first packet at once", steps(push(5), pop(Kind::Packet, 5)), {.played = 1}, W + 6, 0},
      {"in order", steps(push(1), push(2), push(3), pop(Kind::Packet, 1), pop(Kind::Packet, 2), pop(Kind::Packet, 3)),
       {.played = 3}, W + 4, 0},
      {"out of order is put back in order",
       steps(push(3), push(1), push(2), pop(Kind::Packet, 1), pop(Kind::Packet, 2), pop(Kind::Packet, 3)),
       {.played = 3}, W + 4, 0},
      {"one missing is recovered by fec",
       steps(push(10), push(12), pop(Kind::Packet, 10), pop(Kind::Fec, 12), pop(Kind::Packet, 12)),
       {.played = 2, .fec_used = 1}, W + 13, 0},
      {"two missing: concealment, then fec",
       steps(push(10), push(13), pop(Kind::Packet, 10), pop(Kind::Conceal), pop(Kind::Fec, 13), pop(Kind::Packet, 13)),
       {.played = 2, .fec_used = 1, .lost = 1}, W + 14, 0},
      {"too many buffered: the oldest are dropped",
       steps(push(1), push(2), push(3), push(4), push(5), push(6), pop(Kind::Packet, 3)),
       {.played = 1, .dropped = 2}, W + 4, 3},
      {"a duplicate replaces the stored packet", steps(push(7, 1), push(7, 2), pop(Kind::Packet, 7, 2)),
       {.played = 1}, W + 8, 0},
      {"a packet after its turn is late",
       steps(push(1), push(2), pop(Kind::Packet, 1), push(1), pop(Kind::Packet, 2)), {.played = 2, .late = 1},
       W + 3, 0},
      {"more than 100 ahead resets and starts again",
       steps(push(1), pop(Kind::Packet, 1), push(103), pop(Kind::Packet, 103)), {.played = 2}, W + 104, 0},
      {"exactly 100 ahead is kept and waited for",
       steps(push(1), pop(Kind::Packet, 1), push(102), pop(Kind::Conceal)), {.played = 1, .lost = 1}, W + 3, 1},
      {"nine empty pops conceal, the tenth stops playout",
       steps(push(1), pop(Kind::Packet, 1), pops(9, Kind::Conceal), pop(Kind::Idle), pop(Kind::Idle)),
       {.played = 1, .starved = 9}, std::nullopt, 0},
      {"playout restarts after stopping",
       steps(push(1), pop(Kind::Packet, 1), pops(9, Kind::Conceal), pop(Kind::Idle), push(40), pop(Kind::Packet, 40)),
       {.played = 2, .starved = 9}, W + 41, 0},
      {"a packet within the empty pops resumes playout",
       steps(push(1), pop(Kind::Packet, 1), pops(3, Kind::Conceal), push(2), pop(Kind::Packet, 2),
             pops(9, Kind::Conceal), pop(Kind::Idle)),
       {.played = 2, .starved = 12}, std::nullopt, 0},
      {"end of talk with nothing buffered stops at once",
       steps(push(1), pop(Kind::Packet, 1), end_talk(), pop(Kind::Idle)), {.played = 1}, std::nullopt, 0},
      {"end of talk with packets buffered changes nothing",
       steps(push(1), push(2), pop(Kind::Packet, 1), end_talk(), pop(Kind::Packet, 2)), {.played = 2}, W + 3, 0},
      {"the sequence wraps from 65535 to 0",
       steps(push_at(65534, 0), push_at(65535, 20), push_at(0, 40), push_at(1, 60), pop(Kind::Packet, 65534),
             pop(Kind::Packet, 65535), pop(Kind::Packet, 0), pop(Kind::Packet, 1)),
       {.played = 4}, 2 * W + 2, 0},
      {"fec across the wrap",
       steps(push_at(65535, 0), push_at(1, 40), pop(Kind::Packet, 65535), pop(Kind::Fec, 1), pop(Kind::Packet, 1)),
       {.played = 2, .fec_used = 1}, 2 * W + 2, 0},
      {"pushes between pops are bounded",
       [] {
         std::vector<Step> s;
         for (std::uint16_t i = 0; i < 300; ++i) s.push_back(push(i));
         return s;
       }(),
       {.dropped = 300 - JitterBuffer::kMaxBuffered}, std::nullopt, JitterBuffer::kMaxBuffered},
      {"repeated pushes of the same numbers are stored once",
       [] {
         std::vector<Step> s{push(0), pop(Kind::Packet, 0)};
         for (std::uint16_t i = 1; i <= 100; ++i) s.push_back(push(i));
         for (std::uint16_t i = 1; i <= 100; ++i) s.push_back(push(i, 1));
         return s;
       }(),
       {.played = 1}, W + 1, 100},
  };
  for (const Scenario& s : scenarios) run(s);
}

TEST(JitterBuffer, ScatteredSequenceNumbersStayBounded) {
  // Numbers from all over the 16-bit space while waiting to start.
  JitterBuffer jb;
  std::uint16_t seq = 1;
  for (int i = 0; i < 5000; ++i) {
    seq = static_cast<std::uint16_t>(seq * 25173u + 13849u);
    jb.push(seq, {1, 2, 3}, static_cast<std::uint64_t>(i));
    ASSERT_LE(jb.buffered(), JitterBuffer::kMaxBuffered);
  }
  EXPECT_EQ(jb.dropped(), 5000 - JitterBuffer::kMaxBuffered);
}

TEST(JitterBuffer, Unwrap) {
  struct Case {
    std::string name;
    std::vector<std::uint16_t> wire;
    std::vector<std::uint64_t> extended;
  } const cases[] = {
      {"first packet lands in the second wrap", {65535, 0, 65533}, {131071, 131072, 131069}},
      {"a tie between previous and current takes previous", {0, 32768}, {65536, 32768}},
      {"just past the tie takes current", {0, 32767}, {65536, 65536 + 32767}},
      {"steps back into the first wrap", {0, 65535}, {65536, 65535}},
      {"forward through two wraps", {0, 30000, 60000, 20000, 50000, 10000},
       {65536, 95536, 125536, 151072, 181072, 206608}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer jb;
    std::optional<std::uint64_t> highest;
    for (std::size_t i = 0; i < c.wire.size(); ++i) {
      const std::uint64_t n = JitterBuffer::unwrap(highest, c.wire[i]);
      EXPECT_EQ(n, c.extended[i]) << "packet " << i;
      // The buffer's own unwrapping agrees and keeps the highest.
      jb.push(c.wire[i], {}, 0);
      EXPECT_TRUE(jb.holds(n));
      highest = highest ? std::max(*highest, n) : n;
      EXPECT_EQ(jb.highest_seq(), highest);
    }
  }
}

TEST(JitterBuffer, TargetDepth) {
  struct Case {
    std::uint32_t jitter, target;
  } const cases[] = {
      {0, 1},        {15, 1},       {16, 1},       {31, 1},       {32, 2},           {16 * 10, 2},  {16 * 10 + 15, 2}, {16 * 11, 3},
      {16 * 20, 3},  {16 * 21, 4},  {16 * 80, 9},  {16 * 81, 10}, {16 * 95, 10},     {16 * 1000, 10},
      {std::numeric_limits<std::uint32_t>::max(), 10},
  };
  for (const Case& c : cases) EXPECT_EQ(JitterBuffer::target_depth(c.jitter), c.target) << c.jitter;
}

TEST(JitterBuffer, JitterEstimate) {
  JitterBuffer jb;
  jb.push(0, payload(0), 0);
  EXPECT_EQ(jb.jitter(), 0u);
  // 5000 ms late counts as 1000.
  jb.push(1, payload(1), 5020);
  EXPECT_EQ(jb.jitter(), 1000u);
  // On time again: the estimate decays by a sixteenth.
  jb.push(2, payload(2), 5040);
  EXPECT_EQ(jb.jitter(), 1000u - 62u);
  // 30 ms early against the previous one.
  jb.push(3, payload(3), 5030);
  EXPECT_EQ(jb.jitter(), 938u - 58u + 30u);
}

TEST(JitterBuffer, JitterRaisesTheDepthBeforePlayout) {
  JitterBuffer jb;
  jb.push(0, payload(0), 0);
  jb.push(1, payload(1), 5020);  // jitter 1000/16 = 62 ms: target 8
  ASSERT_EQ(JitterBuffer::target_depth(jb.jitter()), 8u);
  EXPECT_EQ(jb.pop().kind, Kind::Idle);
  for (std::uint16_t s = 2; s < 8; ++s) jb.push(s, payload(s), 5000 + 20 * s);
  ASSERT_EQ(JitterBuffer::target_depth(jb.jitter()), 6u);  // decayed to 681
  const Playout p = jb.pop();
  EXPECT_EQ(p.kind, Kind::Packet);
  EXPECT_EQ(p.bytes, payload(0));
}

TEST(JitterBuffer, FarAheadClearsTheJitter) {
  JitterBuffer jb;
  jb.push(0, payload(0), 0);
  jb.push(1, payload(1), 5020);
  for (int i = 0; i < 2; ++i) jb.pop();
  for (std::uint16_t s = 2; s < 8; ++s) jb.push(s, payload(s), 5000 + 20 * s);
  ASSERT_EQ(jb.pop().kind, Kind::Packet);
  ASSERT_TRUE(jb.next_seq());
  ASSERT_GT(jb.jitter(), 0u);
  jb.push(500, payload(500), 1'000'000);
  EXPECT_EQ(jb.jitter(), 0u);
  EXPECT_FALSE(jb.next_seq());
  EXPECT_EQ(jb.buffered(), 1u);
  // No transit to compare against after the reset.
  jb.push(501, payload(501), 2'000'000);
  EXPECT_EQ(jb.jitter(), 1000u);
}

// Depth left over from a burst drains away over seconds once arrivals are
// steady, one frame at a time; a stream whose jitter still wants its depth
// keeps it and never runs dry for it.
TEST(JitterBuffer, SurplusDepthDrainsAwayButNotBelowTheTarget) {
  struct Case {
    const char* what;
    std::uint16_t burst;    // packets that arrive together before the first pop
    std::uint64_t wobble;   // ms every other packet comes late by
    std::size_t depth;      // packets held just before a pop at the end
    std::uint64_t dropped;
  } const cases[] = {
      {"a burst of four, then steady", 4, 0, 1, 4},
      {"steady from the start", 0, 0, 1, 0},
      {"a jittery stream keeps its two frames", 1, 5, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JitterBuffer jb;
    for (std::uint16_t n = 0; n < c.burst; ++n) jb.push(n, payload(n), 0);
    std::size_t held = 0;
    for (std::uint16_t n = c.burst; n < c.burst + 500; ++n) {
      jb.push(n, payload(n), 20ull * n + (n % 2 ? c.wobble : 0));
      held = jb.buffered();
      const Playout p = jb.pop();
      ASSERT_EQ(static_cast<int>(p.kind), static_cast<int>(Kind::Packet)) << "pop " << n;
    }
    EXPECT_EQ(held, c.depth);
    EXPECT_EQ(jb.dropped(), c.dropped);
    EXPECT_EQ(jb.starved() + jb.lost(), 0u);
  }
}

// Pops every 20 ms, 10 ms after each packet is due to arrive; packet n
// comes `late(n)` ms after that. What the pops found and how deep the
// buffer was just before each.
struct Paced {
  Counters got;
  std::vector<std::size_t> depth;
};
template <class Late>
Paced paced(int frames, Late late) {
  JitterBuffer jb;
  Paced out;
  std::vector<std::pair<std::uint64_t, std::uint16_t>> arrivals;
  for (int n = 0; n < frames; ++n) arrivals.push_back({20ull * n + late(n), static_cast<std::uint16_t>(n)});
  std::stable_sort(arrivals.begin(), arrivals.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::size_t next = 0;
  for (int k = 0; k < frames; ++k) {
    const std::uint64_t at = 20ull * k + 10;
    for (; next < arrivals.size() && arrivals[next].first <= at; ++next)
      jb.push(arrivals[next].second, payload(arrivals[next].second), arrivals[next].first);
    out.depth.push_back(jb.buffered());
    jb.pop();
  }
  out.got = {jb.played(), jb.fec_used(), jb.lost(), jb.late(), jb.dropped(), jb.starved()};
  return out;
}

// A packet or a few that come after their pop are concealed; what follows
// goes on at the depth it had, not a frame deeper for half a second per
// frame concealed. A stream that keeps coming late keeps the frame it needs,
// and a steady one loses nothing.
TEST(JitterBuffer, AHiccupCostsItsConcealmentNotDelay) {
  struct Case {
    const char* what;
    std::uint64_t (*late)(int n);
    std::uint64_t starved, dropped;
    std::size_t deep_pops;  // pops that found more than one packet
  } const cases[] = {
      {"steady", [](int) -> std::uint64_t { return 0; }, 0, 0, 0},
      {"one packet 12 ms late", [](int n) -> std::uint64_t { return n == 100 ? 12 : 0; }, 1, 1, 1},
      // The receiver stalls 70 ms: four packets come at once, and their
      // jitter wants two frames for a while.
      {"a stall of three frames",
       [](int n) -> std::uint64_t { return n >= 100 && n <= 103 ? 20ull * (103 - n) + 10 : 0; }, 3, 3, 50},
      // After the first, each late packet starves the pop before the
      // buffer has had its clean stretch: the second keeps its frame,
      // and the later ones find it there.
      {"every tenth packet 12 ms late", [](int n) -> std::uint64_t { return n >= 100 && n % 10 == 0 ? 12 : 0; }, 2,
       1, 390},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Paced p = paced(500, c.late);
    EXPECT_EQ(p.got.starved, c.starved);
    EXPECT_EQ(p.got.dropped, c.dropped);
    EXPECT_EQ(p.got.lost + p.got.late, 0u);
    std::size_t deep = 0;
    for (std::size_t d : p.depth) deep += d > 1;
    EXPECT_LE(deep, c.deep_pops);
    EXPECT_EQ(p.depth.back(), c.starved == 2 ? 2u : 1u);
  }
}

// Between two talks nothing is sent and the sequence numbers go on where
// they stopped: the pause is not jitter, whether the talk ended with its
// end-of-talk datagram or ran out after ten empty pops.
TEST(JitterBuffer, APauseInTalkingIsNotJitter) {
  for (const bool said_end : {true, false}) {
    SCOPED_TRACE(said_end ? "end of talk" : "ten empty pops");
    JitterBuffer jb;
    for (std::uint16_t n = 0; n < 50; ++n) {
      jb.push(n, payload(n), 20ull * n);
      ASSERT_EQ(static_cast<int>(jb.pop().kind), static_cast<int>(Kind::Packet));
    }
    if (said_end) jb.end_talk();
    else
      while (jb.next_seq()) jb.pop();
    // A second and a half later the next talk begins with number 50.
    jb.push(50, payload(50), 2500);
    EXPECT_EQ(jb.jitter(), 0u);
    const Playout p = jb.pop();
    EXPECT_EQ(static_cast<int>(p.kind), static_cast<int>(Kind::Packet)) << "played at once, not eight frames later";
    EXPECT_EQ(p.bytes, payload(50));
  }
}

// The jitter of a busy spell before a pause starts the next talk two frames
// deep only while the pause is short; after seconds it has aged away.
TEST(JitterBuffer, JitterAgesOverAPause) {
  struct Case {
    std::uint64_t pause_ms;
    Kind first;  // the first pop once the next talk's first packet is in
  } const cases[] = {{400, Kind::Idle}, {1500, Kind::Idle}, {5000, Kind::Packet}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pause_ms);
    JitterBuffer jb;
    // Every other packet 8 ms late: about 8 ms of jitter, a target of 2.
    std::uint64_t last = 0;
    for (std::uint16_t n = 0; n < 50; ++n) {
      last = 20ull * n + (n % 2 ? 8 : 0);
      jb.push(n, payload(n), last);
      jb.pop();
    }
    ASSERT_EQ(JitterBuffer::target_depth(jb.jitter()), 2u);
    jb.end_talk();
    jb.push(50, payload(50), last + c.pause_ms);
    EXPECT_EQ(static_cast<int>(jb.pop().kind), static_cast<int>(c.first));
  }
}

}  // namespace
}  // namespace korvan::media
