/*
 * Tests the framing of control messages over scripted streams: a length prefix followed by an
 * encoded Envelope. Most cases go through read_all(), which runs the same pieces twice, once
 * through watch() with its callback and once through recv() in a loop, and demands the same
 * messages and the same error from both. The scripted stream also counts reads, which lets tests
 * pin how much input is taken before a decision. Sending is checked at the end against a recording
 * stream.
 */
#include <gtest/gtest.h>

#include "fake_stream.hpp"
#include "korvan/net/control.hpp"
#include "korvan/testing/loop.hpp"

namespace korvan::control {
namespace {

using test::FakeRecv;

// Dereferences the result unchecked, so it is only for envelopes within the size limit.
Bytes frame_of(const proto::Envelope& e) { return *encode_frame(e); }

// The id goes into both the Ping and its Envelope, so pings with different ids compare unequal.
proto::Envelope ping(std::uint32_t id) { return proto::Envelope::of(proto::Ping{id, 0}, id); }

// What one run over a stream gave: messages in order of arrival, an error unless the end was
// clean, and the number of reads the stream saw.
struct Outcome {
  std::vector<proto::Envelope> got;
  std::optional<std::string> error;  // display text of the failure that ended reading
  int reads = 0;
};

// Watches until the clean end or the first failure; a call after that last one is a failure.
Outcome watch_all(std::deque<Bytes> pieces, bool end = true, Bytes buffered = {}) {
  // Held here as well as by the FakeRecv, because the Reader is moved into watch() and the read
  // count is still needed afterwards.
  auto shared = std::make_shared<FakeRecv::Shared>();
  shared->pieces = std::move(pieces);
  shared->end = end;
  Outcome out;
  bool over = false;
  test::run_loop([&]() -> asio::awaitable<void> {
    Reader r{link::RecvStream(std::make_shared<FakeRecv>(shared)), std::move(buffered), false};
    watch(std::move(r), co_await asio::this_coro::executor,
          [&](link::Result<std::optional<proto::Envelope>> m) {
            // Checked before `over` is updated, so the final call itself passes and only a further
            // one fails.
            EXPECT_FALSE(over) << "a call after the last";
            if (!m)
              out.error = m.error().text();
            else if (*m)
              out.got.push_back(**m);
            // Both an error and an empty optional are final; a message leaves the watch running.
            over = over || !m || !*m;
          });
    // watch() is not awaited and its callback refers to locals of this function, so the loop is
    // kept running until the last call has come.
    co_await test::until([&] { return over; });
  });
  EXPECT_TRUE(over);
  out.reads = shared->reads;
  return out;
}

// Reads until the clean end or the first failure; watching gives the same.
Outcome read_all(std::deque<Bytes> pieces, bool end = true) {
  // The pieces are copied for the watch here and moved into the second run below, so both see the
  // same input.
  auto watched = watch_all(pieces, end);
  auto shared = std::make_shared<FakeRecv::Shared>();
  shared->pieces = std::move(pieces);
  shared->end = end;
  Outcome out;
  test::run_loop([&]() -> asio::awaitable<void> {
    Reader r{link::RecvStream(std::make_shared<FakeRecv>(shared)), {}, false};
    for (;;) {
      // Three outcomes: an error ends the loop, an empty optional is the clean end, and anything
      // else is a message.
      auto m = co_await recv(r);
      if (!m) {
        out.error = m.error().text();
        break;
      }
      if (!*m) {
        // The end stays the end.
        auto again = co_await recv(r);
        EXPECT_TRUE(again && !*again);
        break;
      }
      out.got.push_back(**m);
    }
  });
  out.reads = shared->reads;
  EXPECT_EQ(watched.got, out.got);
  EXPECT_EQ(watched.error, out.error);
  return out;
}

TEST(ControlStream, WatchStartsWithWhatTheReaderHolds) {
  Bytes f1 = frame_of(ping(1)), f2 = frame_of(ping(2)), f3 = frame_of(ping(3));
  Bytes buffered = f1;
  // The reader starts with one whole frame and two bytes of the next, so the watch has to deliver
  // the first from its buffer and join the second with what the stream brings.
  buffered.insert(buffered.end(), f2.begin(), f2.begin() + 2);
  auto o = watch_all({Bytes(f2.begin() + 2, f2.end()), f3}, true, buffered);
  EXPECT_EQ(o.got, (std::vector<proto::Envelope>{ping(1), ping(2), ping(3)}));
  EXPECT_FALSE(o.error);
}

TEST(ControlStream, TwoFramesInOnePieceCostOneRead) {
  Bytes both = frame_of(ping(1));
  Bytes second = frame_of(ping(2));
  both.insert(both.end(), second.begin(), second.end());
  auto o = read_all({both});
  ASSERT_EQ(o.got.size(), 2u);
  EXPECT_EQ(o.got[0], ping(1));
  EXPECT_EQ(o.got[1], ping(2));
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.reads, 2);  // the piece, then the end
}

// The 300-byte text pushes the length past 63, the most a one-byte QUIC varint holds, so a cut at
// 1 falls inside the prefix and later cuts inside the body.
TEST(ControlStream, FrameSplitAtEveryByte) {
  proto::Envelope big = proto::Envelope::of(proto::Error{260, std::string(300, 'x')}, 9);
  Bytes f = frame_of(big);
  for (std::size_t cut = 1; cut < f.size(); ++cut) {
    auto o = read_all({Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(cut)),
                       Bytes(f.begin() + static_cast<std::ptrdiff_t>(cut), f.end())});
    ASSERT_EQ(o.got.size(), 1u) << cut;
    EXPECT_EQ(o.got[0], big) << cut;
    EXPECT_FALSE(o.error) << cut;
  }
  std::deque<Bytes> bytewise;
  for (auto b : f) bytewise.push_back(Bytes(1, b));
  auto o = read_all(bytewise);
  ASSERT_EQ(o.got.size(), 1u);
  // One read for each byte and one more that finds the end.
  EXPECT_EQ(o.reads, static_cast<int>(f.size()) + 1);
}

// An Envelope whose encoding is exactly n bytes.
proto::Envelope envelope_of_size(std::size_t n) {
  // Starts with a text as long as the wanted total and corrects it by the error of each try. If
  // 65536 letters encoded to 65544 bytes, the next try would take 65528. Several rounds are
  // allowed because the inner length fields can shrink along with the text.
  std::size_t text = n;
  for (int i = 0; i < 8; ++i) {
    auto e = proto::Envelope::of(proto::Error{1, std::string(text, 'a')}, 0);
    const auto len = e.encoded_len();
    if (len == n) return e;
    text = text + n - static_cast<std::size_t>(len);
  }
  ADD_FAILURE() << "no envelope of " << n << " bytes";
  return {};
}

Bytes prefix4(std::uint32_t n) {
  Bytes b;
  ByteWriter w(b);
  // The top bits 10 mark a four-byte QUIC varint, so 65537 is written as 0x80010001. It holds for
  // n below 2^30.
  w.u32(0x80000000u | n);
  return b;
}

TEST(ControlStream, LengthLimitIsDecidedFromThePrefix) {
  // 65536 bytes of Envelope: one Error whose message fills it.
  proto::Envelope e = envelope_of_size(65536);
  ASSERT_EQ(e.encoded_len(), 65536u);
  auto ok = read_all({frame_of(e)});
  ASSERT_EQ(ok.got.size(), 1u);
  auto big = read_all({prefix4(65537)});
  EXPECT_EQ(big.error, std::optional<std::string>("protocol error: message of 65537 bytes is larger than allowed"));
  // One read brought the prefix and the error followed from it alone; no second read was made for
  // the body.
  EXPECT_EQ(big.reads, 1);
}

TEST(ControlStream, EndsAndFailures) {
  Bytes f = frame_of(ping(3));
  // With `end` false the stream is reset after its pieces. The messages that came whole before a
  // failure still count, as in the last row: one message, then the error.
  struct Case {
    const char* what;
    std::deque<Bytes> pieces;
    bool end;
    std::size_t messages;
    std::optional<std::string> error;
  } cases[] = {
      {"clean end after a frame", {f}, true, 1, std::nullopt},
      {"empty stream", {}, true, 0, std::nullopt},
      {"end after the prefix", {Bytes(f.begin(), f.begin() + 1)}, true, 0,
       "protocol error: stream closed halfway through a message"},
      {"end inside the body", {Bytes(f.begin(), f.end() - 1)}, true, 0,
       "protocol error: stream closed halfway through a message"},
      {"end inside a 2-byte prefix", {Bytes{0x40}}, true, 0, "protocol error: stream closed halfway through a message"},
      {"undecodable envelope", {Bytes{0x02, 0xFF, 0xFF}}, true, 0, "protocol error: invalid message"},
      {"reset", {f}, false, 1, "connection: stream reset by peer: error 7"},
  };
  for (auto& c : cases) {
    auto o = read_all(c.pieces, c.end);
    EXPECT_EQ(o.got.size(), c.messages) << c.what;
    EXPECT_EQ(o.error, c.error) << c.what;
  }
}

TEST(ControlStream, TooLargeToSendWritesNothing) {
  auto send = std::make_shared<test::FakeSend>();
  link::SendStream s(send);
  test::run_loop([&]() -> asio::awaitable<void> {
    // One byte over the limit that the reading side accepts.
    proto::Envelope e = envelope_of_size(65537);
    auto r = co_await control::send(s, e);
    // The plain ASSERT macros leave with `return`, which a coroutine may not contain, hence the
    // coroutine form.
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("protocol error: message too large"));
    auto small = ping(4);
    auto ok = co_await control::send(s, small);
    EXPECT_TRUE(ok);
    auto fin = co_await control::finish(s);
    EXPECT_TRUE(fin);
  });
  // The refused envelope left no bytes behind, and the stream still carried the small one, prefix
  // and body in a single write.
  ASSERT_EQ(send->writes.size(), 1u);
  EXPECT_EQ(send->writes[0], frame_of(ping(4)));
  EXPECT_TRUE(send->finished);
}

}  // namespace
}  // namespace korvan::control
