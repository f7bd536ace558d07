/*
 * Plays scripted exchanges against a TurnClient without sockets or waiting, the test being both
 * the server and the clock. A scenario drains the client's requests, builds answers from them and
 * feeds these back, then looks at the client's state, events and next packets. A request has to be
 * drained before it can be answered, because the answer repeats its transaction id. Time stands
 * still until a scenario changes now, and a deadline takes effect when handle_timeout is called.
 */
#include <gtest/gtest.h>

#include <functional>

#include "korvan/turn/client.hpp"

namespace korvan::turn {
namespace {

using namespace std::chrono_literals;
using stun::Attribute;
namespace attr = stun::attr;

const Address kRelayed(asio::ip::make_address("198.51.100.7"), 50000);
const Address kPeer(asio::ip::make_address("203.0.113.9"), 4000);
// The realm has to match the one in challenge(), or answers signed with this key would not fit the
// key the client derives.
const stun::Key kKey = stun::long_term_key(as_bytes("user"), as_bytes("realm"), as_bytes("pass"));

// A TurnClient with a hand-driven server side.
struct Fixture {
  // Declared ahead of now and c, which are initialised from it in declaration order.
  Instant t0 = Instant(1000h);
  Instant now = t0;
  TurnClient c{"user", "pass", t0};
  // Raw bytes of all packets so far, across drains. verify_integrity needs them, as a decoded
  // message no longer holds them.
  std::vector<Bytes> sent;

  // Returns just the packets queued since the last call, so a scenario can call it to discard
  // earlier traffic before counting.
  std::vector<stun::Decoded> drain() {
    std::vector<stun::Decoded> out;
    while (auto b = c.poll_transmit()) {
      sent.push_back(*b);
      out.push_back(*stun::decode(*b));
    }
    return out;
  }
  // Without a key the answer carries no integrity, which is how the scenarios send their error
  // answers.
  Bytes answer(const stun::Message& req, stun::Class cls, std::vector<Attribute> attrs,
               std::optional<stun::Key> key = std::nullopt) {
    stun::Message m;
    m.method = req.method;
    m.cls = cls;
    m.transaction_id = req.transaction_id;
    m.attributes = std::move(attrs);
    return stun::encode(m, key);
  }
  Bytes challenge(const stun::Message& req, std::string nonce = "n1") {
    return answer(req, stun::Class::Error,
                  {Attribute::error_code(401, "Unauthorized"), Attribute::with_text(attr::Realm, "realm"),
                   Attribute::with_text(attr::Nonce, nonce)});
  }
  // Drops the returned TurnInput; scenarios that check it call handle_input themselves.
  void feed(const Bytes& b) { (void)c.handle_input(b, now); }
  // Runs the Allocate through a 401 to success.
  void allocate(std::optional<std::uint32_t> lifetime = 600) {
    auto first = drain();
    feed(challenge(first.at(0).message));
    auto second = drain();
    std::vector<Attribute> a{Attribute::with_address(attr::XorRelayedAddress, kRelayed)};
    if (lifetime) a.push_back(Attribute::with_number(attr::Lifetime, *lifetime));
    feed(answer(second.at(0).message, stun::Class::Success, a, kKey));
  }
  // Throws away events of other kinds on the way to the wanted one, so look for events in the
  // order they arise. After nullopt the queue is empty.
  std::optional<TurnEvent> event_of(TurnEvent::Kind k) {
    while (auto e = c.poll_event())
      if (e->kind == k) return e;
    return std::nullopt;
  }
};

TEST(TurnClient, Scenarios) {
  struct Scenario {
    const char* name;
    // Returns void because the ASSERT macros leave by a plain return. A failed one ends its own
    // scenario, and the loop goes on to the next.
    std::function<void(Fixture&)> run;
  };
  const Scenario scenarios[] = {
      {"first Allocate carries no credentials",
       [](Fixture& f) {
         auto out = f.drain();
         ASSERT_EQ(out.size(), 1u);
         const auto& m = out[0].message;
         EXPECT_EQ(m.method, stun::Method::Allocate);
         EXPECT_EQ(m.find(attr::RequestedTransport)->number, 17u);
         EXPECT_EQ(m.find(attr::Lifetime)->number, 600u);
         EXPECT_EQ(m.find(attr::Software)->text, "Korvan 1.6.0");
         EXPECT_EQ(m.find(attr::Username), nullptr);
         EXPECT_FALSE(out[0].integrity_offset);
         EXPECT_EQ(f.c.poll_timeout(), f.t0 + 500ms);
       }},
      {"401 brings a signed Allocate; a second 401 fails",
       [](Fixture& f) {
         auto first = f.drain();
         f.feed(f.challenge(first[0].message));
         auto second = f.drain();
         ASSERT_EQ(second.size(), 1u);
         const auto& m = second[0].message;
         // A new request with new content needs a new id; a mere retransmission keeps the old one,
         // as a later scenario checks.
         EXPECT_NE(m.transaction_id, first[0].message.transaction_id);
         EXPECT_EQ(m.find(attr::Username)->text, "user");
         EXPECT_EQ(m.find(attr::Realm)->text, "realm");
         EXPECT_EQ(m.find(attr::Nonce)->text, "n1");
         ASSERT_TRUE(second[0].integrity_offset);
         // sent.back() is the raw form of second[0], since that drain returned exactly one packet.
         EXPECT_TRUE(stun::verify_integrity(f.sent.back(), *second[0].integrity_offset, kKey));
         // This 401 answers a signed request, so it means the credentials were refused and closes
         // the client instead of starting another round.
         f.feed(f.challenge(m));
         auto e = f.event_of(TurnEvent::Kind::Failed);
         ASSERT_TRUE(e);
         EXPECT_EQ(e->reason, "TURN error 401");
         EXPECT_TRUE(f.c.is_closed());
       }},
      {"401 without realm fails",
       [](Fixture& f) {
         auto first = f.drain();
         // Without a realm the key cannot be derived, and without a nonce the request cannot be
         // repeated.
         f.feed(f.answer(first[0].message, stun::Class::Error, {Attribute::error_code(401, "")}));
         EXPECT_EQ(f.event_of(TurnEvent::Kind::Failed)->reason, "401 without realm or nonce");
       }},
      {"no answer: six sends, then failure at 31.5 s",
       [](Fixture& f) {
         // Each pass collects what is due, then jumps straight to the next deadline. Draining
         // inside the loop is what makes sent count the sends.
         while (!f.c.is_closed()) {
           f.drain();
           auto at = f.c.poll_timeout();
           ASSERT_TRUE(at);
           f.now = *at;
           f.c.handle_timeout(f.now);
         }
         EXPECT_EQ(f.sent.size(), 6u);
         // A wait of 500 ms that doubles after each send adds up to 0.5 + 1 + 2 + 4 + 8 + 16 =
         // 31.5 s.
         EXPECT_EQ(f.now - f.t0, 31500ms);
         EXPECT_EQ(f.event_of(TurnEvent::Kind::Failed)->reason, "TURN server does not answer");
       }},
      {"refresh times follow the lifetime",
       [](Fixture& f) {
         // The expected times fit half the lifetime, but no less than 30 s: 3600 gives 1800, and
         // 30 gives 30, not 15. An answer without a lifetime counts like the 600 that was asked
         // for, giving 300.
         for (auto [life, after] : {std::pair<std::optional<std::uint32_t>, std::chrono::seconds>{std::nullopt, 300s},
                                    {30u, 30s}, {3600u, 1800s}}) {
           // Each lifetime needs an allocation of its own, so the scenario's fixture f stays
           // unused.
           Fixture g;
           g.allocate(life);
           ASSERT_EQ(g.c.state(), AllocationState::Allocated);
           EXPECT_EQ(g.c.poll_timeout(), g.t0 + after);
           g.now = g.t0 + after;
           g.c.handle_timeout(g.now);
           auto out = g.drain();
           ASSERT_EQ(out.size(), 1u);
           EXPECT_EQ(out[0].message.method, stun::Method::Refresh);
         }
         (void)f;
       }},
      {"a success with a wrong integrity is ignored and retransmitted",
       [](Fixture& f) {
         auto first = f.drain();
         f.feed(f.challenge(first[0].message));
         auto second = f.drain();
         f.feed(f.answer(second[0].message, stun::Class::Success,
                         {Attribute::with_address(attr::XorRelayedAddress, kRelayed)}, stun::Key{}));
         // The answer is dropped without failing the client, so the request stays pending and its
         // timer keeps running.
         EXPECT_EQ(f.c.state(), AllocationState::Allocating);
         // The signed Allocate went out while the clock still stood at t0, so its first
         // retransmission is due 500 ms from there.
         f.now += 500ms;
         f.c.handle_timeout(f.now);
         auto again = f.drain();
         ASSERT_EQ(again.size(), 1u);
         EXPECT_EQ(again[0].message.transaction_id, second[0].message.transaction_id);
       }},
      {"peers added while allocating are permitted once allocated",
       [](Fixture& f) {
         auto first = f.drain();
         f.c.add_peer(kPeer, f.now);
         // The peer is only remembered here; there is no allocation yet to permit it on.
         EXPECT_TRUE(f.drain().empty());
         f.feed(f.challenge(first[0].message));
         auto second = f.drain();
         f.feed(f.answer(second[0].message, stun::Class::Success,
                         {Attribute::with_address(attr::XorRelayedAddress, kRelayed)}, kKey));
         auto out = f.drain();
         ASSERT_EQ(out.size(), 2u);
         // The permission comes before the channel bind. The next scenario relies on this order
         // when it answers reqs[1].
         EXPECT_EQ(out[0].message.method, stun::Method::CreatePermission);
         EXPECT_EQ(out[0].message.find(attr::XorPeerAddress)->address, kPeer);
         EXPECT_EQ(out[1].message.method, stun::Method::ChannelBind);
         EXPECT_EQ(out[1].message.find(attr::ChannelNumber)->number, 0x4000u);
       }},
      {"Send indication until bound, ChannelData after",
       [](Fixture& f) {
         f.allocate();
         // Clears leftovers, so that reqs below holds only what send_to causes.
         f.drain();
         // send_to returns the datagram for the caller to send. For an unknown peer it also queues
         // the permission and bind requests, which drain() picks up below.
         Bytes before = f.c.send_to(kPeer, as_bytes("hi"), f.now);
         auto ind = stun::decode(before);
         ASSERT_TRUE(ind);
         EXPECT_EQ(ind->message.method, stun::Method::Send);
         EXPECT_EQ(ind->message.cls, stun::Class::Indication);
         // Indications get no answer and are not signed, unlike the requests.
         EXPECT_FALSE(ind->integrity_offset);
         auto reqs = f.drain();
         ASSERT_EQ(reqs.size(), 2u);
         // A ChannelData on the peer's channel is the peer's before the bind succeeded.
         auto in = f.c.handle_input(stun::channel_data(0x4000, as_bytes("abc")), f.now);
         EXPECT_EQ(in.kind, TurnInput::Kind::ChannelData);
         EXPECT_EQ(in.peer, kPeer);
         EXPECT_EQ(in.length, 3u);
         // 0x4001 has been given to no peer, so the frame is well formed but yields nothing.
         EXPECT_EQ(f.c.handle_input(stun::channel_data(0x4001, as_bytes("abc")), f.now).kind, TurnInput::Kind::None);
         // Only the bind is answered. The permission request is still open, and that does not hold
         // back ChannelData.
         f.feed(f.answer(reqs[1].message, stun::Class::Success, {}, kKey));
         EXPECT_EQ(f.event_of(TurnEvent::Kind::ChannelBound)->peer, kPeer);
         EXPECT_EQ(f.c.send_to(kPeer, as_bytes("hi"), f.now), stun::channel_data(0x4000, as_bytes("hi")));
       }},
      {"a refresh asked for before the allocation is refused at once",
       [](Fixture& f) {
         f.drain();
         f.c.refresh_now(f.now);
         EXPECT_TRUE(f.drain().empty());
         // The outcome is ready without any traffic, and it is read through take_renewal_result,
         // not as an event.
         auto r = f.c.take_renewal_result();
         EXPECT_EQ(r.state, RenewalResult::State::Failure);
         EXPECT_EQ(r.text, "no allocation");
       }},
      {"a refresh asked for goes under the allocation's user and key; 438 retries, 401 is its outcome",
       [](Fixture& f) {
         f.allocate();
         f.drain();
         f.c.refresh_now(f.now);
         auto r1 = f.drain();
         ASSERT_EQ(r1.size(), 1u);
         EXPECT_EQ(r1[0].message.method, stun::Method::Refresh);
         EXPECT_EQ(r1[0].message.find(attr::Lifetime)->number, 600u);
         EXPECT_EQ(r1[0].message.find(attr::Username)->text, "user");
         EXPECT_TRUE(stun::verify_integrity(f.sent.back(), *r1[0].integrity_offset, kKey));
         f.feed(f.answer(r1[0].message, stun::Class::Error,
                         {Attribute::error_code(438, "Stale Nonce"), Attribute::with_text(attr::Nonce, "n2")}));
         auto r2 = f.drain();
         ASSERT_EQ(r2.size(), 1u);
         // The retry takes the nonce from the 438 answer and keeps the user; no outcome is read
         // until the retry is answered.
         EXPECT_EQ(r2[0].message.find(attr::Nonce)->text, "n2");
         EXPECT_EQ(r2[0].message.find(attr::Username)->text, "user");
         f.feed(f.answer(r2[0].message, stun::Class::Error, {Attribute::error_code(401, "")}));
         auto r = f.c.take_renewal_result();
         EXPECT_EQ(r.text, "TURN error 401");
         // Unlike a 401 to a signed Allocate, this one ends just the renewal and leaves the
         // allocation standing.
         EXPECT_EQ(f.c.state(), AllocationState::Allocated);
         // Accepted the next time: the refresh moves with the new lifetime.
         f.c.refresh_now(f.now);
         auto r3 = f.drain();
         ASSERT_EQ(r3.size(), 1u);
         f.feed(f.answer(r3[0].message, stun::Class::Success, {Attribute::with_number(attr::Lifetime, 600)}, kKey));
         EXPECT_EQ(f.c.take_renewal_result().state, RenewalResult::State::Success);
         // Half of the 600 granted, counted from the moment of the answer.
         EXPECT_EQ(f.c.poll_timeout(), f.now + 300s);
       }},
      {"all channel numbers taken: no peer, Send indication",
       [](Fixture& f) {
         f.allocate();
         // 4096 distinct addresses use up every number from 0x4000 to 0x4FFF, the range
         // read_channel_data accepts.
         for (int i = 0; i < 4096; ++i)
           f.c.add_peer(Address(asio::ip::address_v4(0x0A000000u + static_cast<unsigned>(i)), 1), f.now);
         f.drain();
         EXPECT_EQ(f.c.peer_count(), 4096u);
         f.c.add_peer(kPeer, f.now);
         // The extra peer is turned away quietly; the count is the only sign of it.
         EXPECT_EQ(f.c.peer_count(), 4096u);
         auto d = stun::decode(f.c.send_to(kPeer, as_bytes("x"), f.now));
         ASSERT_TRUE(d);
         EXPECT_EQ(d->message.method, stun::Method::Send);
       }},
      {"close sends one Refresh with lifetime 0, once",
       [](Fixture& f) {
         f.allocate();
         f.drain();
         // Takes the event left over from allocate(), so that the final poll_event check speaks
         // for close() alone.
         ASSERT_TRUE(f.event_of(TurnEvent::Kind::Allocated));
         f.c.close(f.now);
         auto out = f.drain();
         ASSERT_EQ(out.size(), 1u);
         EXPECT_EQ(out[0].message.method, stun::Method::Refresh);
         // In a Refresh, lifetime 0 asks the server to delete the allocation.
         EXPECT_EQ(out[0].message.find(attr::Lifetime)->number, 0u);
         f.c.close(f.now);
         EXPECT_TRUE(f.drain().empty());
         EXPECT_FALSE(f.c.poll_event());
       }},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // A new fixture per scenario keeps the clock, the sent packets and the client's state from
    // carrying over.
    Fixture f;
    s.run(f);
  }
}

}  // namespace
}  // namespace korvan::turn
