// How the driver reaches a relayed server: the stored direct link first, then
// the relay, and whose key a relayed server must show.
#include <gtest/gtest.h>

#include "korvan/base/encoding.hpp"
#include "korvan/client/links.hpp"
#include "session_harness.hpp"

using namespace korvan;
using namespace korvan::client;
using korvan::test::Harness;

namespace {

// Runs whole sessions to `relay:` addresses and checks which way each went: over the link stored
// in direct_links.txt, through the relay, or one after the other. The table test prepares the data
// directory, runs one session per Case and compares both files, the connect counts and the
// reported keys with what the Case expects. Its texts hold placeholders, because the keys they
// stand for are generated at run time. Two more tests follow a stored link that hangs and one
// whose server refuses the login.
TEST(RelayAddress, WhichAddressesNameTheRelay) {
  // The prefix must be in lower case, while the id may be typed in either case and comes back in
  // upper case without the space. nullopt means that the address is not a relay address, which
  // differs from an empty id.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"relay:abcde12345", "ABCDE12345"},
      {"relay: abcdefghij", "ABCDEFGHIJ"},  // the driver trims the address first
      {"Relay:abcde12345", std::nullopt},
      {"RELAY:abcde12345", std::nullopt},
      {"relay", std::nullopt},
      {"relay:", "" /* six bytes: the relay, with an empty id */},
      {"relax:abcde12345", std::nullopt},
  };
  for (const auto& [address, id] : cases) EXPECT_EQ(relay_id_of(address), id) << address;
}

// Puts the whole public key into the link, whereas an entry in direct_links.txt starts with the
// short fingerprint. The two can therefore disagree, and some cases below make them do so.
std::string link_text(const std::string& address, const identity::Identity& key) {
  return "korvan://" + address + "/?k=" + to_base64url(key.public_key());
}

// The defaults describe a session that goes straight to the relay, logs in and is ended by the
// test; a case spells out what differs.
struct Case {
  std::string name;
  std::string address;  // "R" stands for the relay id of the server
  std::function<void(Harness&, const identity::Identity& other)> setup;
  std::vector<std::string> known;  // known_servers.txt at the end; "FP" and "R" are replaced
  // Only whether it is set matters: the text "keep" is not compared. When set, the file must be
  // just as the setup left it, otherwise empty.
  std::optional<std::string> link_after;  // direct_links.txt at the end; none: no entry
  EndReason end = EndReason::disconnected;
  // When this is false and the end is key_changed, the expected key is the text "STALEPIN".
  bool key_changed_other = false;  // key_changed with the other key as expected
  std::size_t direct_connects = 0;
  std::size_t relay_connects = 1;
};

TEST(RelayDriver, KeysAndStoredLinks) {
  const auto relay_text = [](Harness& h, const identity::Identity& other, const std::string& s) {
    // Each replacement scans on after what it put in: a fingerprint can
    // itself hold "FP".
    const auto replace_all = [](std::string& out, std::string_view from, const std::string& to) {
      for (std::size_t at = 0; (at = out.find(from, at)) != std::string::npos; at += to.size()) out.replace(at, from.size(), to);
    };
    std::string out = s;
    // Has to come before "FP", which would otherwise match the first two letters of "FPO" and
    // leave an O behind.
    replace_all(out, "FPO", identity::fingerprint(other.public_key()));
    replace_all(out, "FP", identity::fingerprint(h.server().id.public_key()));
    replace_all(out, "<R>", identity::short_fingerprint(h.server().id.public_key()));
    replace_all(out, "<O>", identity::short_fingerprint(other.public_key()));
    return out;
  };
  auto write_links = [](Harness& h, const std::string& text) {
    std::filesystem::create_directories(h.config.data_dir);
    test::write(h.config.data_dir / "direct_links.txt", text);
  };
  auto write_known = [](Harness& h, const std::string& text) {
    std::filesystem::create_directories(h.config.data_dir);
    test::write(h.config.data_dir / "known_servers.txt", text);
  };
  auto link_of = [](Harness& h) { return link_text("127.0.0.1:4000", h.server().id); };

  const Case cases[] = {
      {"first contact pins the address as typed", "relay:<R>", nullptr, {"relay:<R> FP"}, std::nullopt},
      {"typed with a space and lower case", "relay: <r> ", nullptr, {"relay: <r> FP"}, std::nullopt},
      {"the pin agrees", "relay:<R>", [&](Harness& h, auto&) { write_known(h, relay_text(h, h.server().id, "relay:<R> FP\n")); },
       {"relay:<R> FP"}, std::nullopt},
      {"the pin differs", "relay:<R>", [&](Harness& h, auto&) { write_known(h, relay_text(h, h.server().id, "relay:<R> STALEPIN\n")); },
       {"relay:<R> STALEPIN"}, std::nullopt, EndReason::key_changed},
      {"the invite key agrees", "relay:<R>",
       [](Harness& h, auto&) { h.config.server_key = to_base64url(h.server().id.public_key()); }, {"relay:<R> FP"},
       std::nullopt},
      {"the invite key is another server's", "relay:<R>",
       [](Harness& h, const identity::Identity& o) { h.config.server_key = to_base64url(o.public_key()); }, {},
       std::nullopt, EndReason::key_changed, true},
      {"a stored link that does not answer, then the link's key agrees", "relay:<R>",
       [&](Harness& h, auto&) {
         write_links(h, relay_text(h, h.server().id, "<R> ") + link_of(h) + "\n");
         // A link that cannot be reached stays stored: the failure says nothing against its key.
         // The relay is tried next.
         h.transport->fail = LinkError::connect("no route");
       },
       {"relay:<R> FP"}, "keep", EndReason::disconnected, false, 1},
      {"a stored link of another server under its id, which the relay's server does not match", "relay:<O>",
       [&](Harness& h, const identity::Identity& o) {
         // Id and link agree here, both being the other server's. The relay then shows this
         // server's key, which does not fit the id, so the session ends with nothing pinned.
         write_links(h, relay_text(h, o, "<O> ") + link_text("127.0.0.1:4000", o) + "\n");
         h.transport->fail = LinkError::connect("no route");
       },
       {}, "keep", EndReason::key_changed, true, 1},
      {"a stored link whose server shows another key", "relay:<R>",
       [&](Harness& h, auto&) {
         write_links(h, relay_text(h, h.server().id, "<R> ") + link_of(h) + "\n");
         // Unlike a failed connect, a wrong key removes the link. The session still goes on
         // through the relay, where the key fits the id.
         h.transport->fail = LinkError::server_key_changed("A", "B");
       },
       {"relay:<R> FP"}, std::nullopt, EndReason::disconnected, false, 1},
      {"a link stored under another id", "relay:<R>",
       [&](Harness& h, const identity::Identity& o) {
         // The id is this server's but the key inside the link is not, so the entry is dropped
         // without a direct attempt.
         write_links(h, relay_text(h, h.server().id, "<R> ") + link_text("127.0.0.1:4000", o) + "\n");
       },
       {"relay:<R> FP"}, std::nullopt},
      {"a link naming the relay", "relay:<R>",
       [&](Harness& h, auto&) {
         // The link's own address leads back to the relay, so it is no direct way and is removed
         // untried.
         write_links(h, relay_text(h, h.server().id, "<R> ") + link_text(relay_text(h, h.server().id, "relay/<R>"), h.server().id) + "\n");
       },
       {"relay:<R> FP"}, std::nullopt},
      {"a link other than the invite's server is not used", "relay:<R>",
       [&](Harness& h, const identity::Identity& o) {
         write_links(h, relay_text(h, h.server().id, "<R> ") + link_of(h) + "\n");
         // The stored link is sound in itself but does not lead to the invited server. It is not
         // tried, and the relay's server then fails against the same invite key.
         h.config.server_key = to_base64url(o.public_key());
       },
       {}, std::nullopt, EndReason::key_changed, true},
      {"a session over the link pins its key at login", "relay:<R>",
       [&](Harness& h, auto&) { write_links(h, relay_text(h, h.server().id, "<R> ") + link_of(h) + "\n"); },
       {"relay:<R> FP"}, "keep", EndReason::disconnected, false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each case, so no files, counters or events carry over.
    Harness h;
    const auto other = identity::Identity::generate();
    std::string address = relay_text(h, other, c.address);
    // relay_text does not know the lower-case placeholder, so it is filled in here. The spaces
    // around it stay, as the case is about an address typed that way.
    if (c.address.find("<r>") != std::string::npos) {
      std::string r = identity::short_fingerprint(h.server().id.public_key());
      for (auto& ch : r) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      address.replace(address.find("<r>"), 3, r);
    }
    h.config.address = address;
    if (c.setup) c.setup(h, other);
    // Read after the setup, so it holds what the session found at its start.
    const std::string links_before = test::read(h.config.data_dir / "direct_links.txt");
    test::run_loop([&]() -> asio::awaitable<void> {
      co_await h.start();
      // In the other cases the session ends by itself on the key, so there is no login to wait
      // for.
      if (c.end == EndReason::disconnected) {
        CO_ASSERT_TRUE(co_await h.wait_for<ev::LoggedIn>());
        h.send(cmd::Disconnect{});
      }
      CO_ASSERT_TRUE(co_await h.wait_done());
    });
    ASSERT_TRUE(h.ended_last_and_once());
    EXPECT_EQ(h.ended()->reason, c.end) << h.ended()->detail;
    // Holds even on first contact with nothing pinned: the id in the address already says which
    // key to expect.
    EXPECT_EQ(h.count<ev::Trust>(), 0u);
    std::string known;
    for (const auto& k : c.known) {
      std::string line = relay_text(h, other, k);
      // The pin is kept under the address without its trailing space, which is the one character
      // cut off here. The space after the colon stays.
      if (line.find("<r>") != std::string::npos) line = address.substr(0, address.size() - 1) + " " + relay_text(h, other, "FP");
      known += line + "\n";
    }
    EXPECT_EQ(h.known_servers(), known);
    if (c.link_after) EXPECT_EQ(test::read(h.config.data_dir / "direct_links.txt"), links_before);
    else EXPECT_EQ(test::read(h.config.data_dir / "direct_links.txt"), "");
    EXPECT_EQ(h.transport->expected_seen.size(), c.direct_connects);
    EXPECT_EQ(h.transport->relay_ids.size(), c.relay_connects);
    // The last case makes no relay connect, so there is no first entry to look at.
    if (c.relay_connects) {
      // The id is in upper case here even if it was typed in lower case.
      EXPECT_EQ(h.transport->relay_ids[0], identity::short_fingerprint((c.address.find("<O>") != std::string::npos ? other : h.server().id).public_key()));
    }
    if (c.end == EndReason::key_changed) {
      EXPECT_EQ(h.ended()->detail, address);
      ASSERT_EQ(h.count<ev::KeyChanged>(), 1u);
      const auto k = h.all<ev::KeyChanged>()[0];
      // The key shown is the harness server's in each of these cases; what varies is the key it is
      // held against.
      EXPECT_EQ(k.actual, identity::fingerprint(h.server().id.public_key()));
      if (c.key_changed_other) EXPECT_EQ(k.expected, identity::fingerprint(other.public_key()));
      else EXPECT_EQ(k.expected, "STALEPIN");
      // One close with this reason: after a wrong key over the relay there is no further attempt.
      EXPECT_EQ(h.server().closes, (std::vector<std::pair<std::uint32_t, std::string>>{{0, "key changed"}}));
    }
  }
}

// The link's 4 s run out and the relay takes over; the link stays stored.
TEST(RelayDriver, AStoredLinkThatHangsLeadsToTheRelayWithin4s) {
  Harness h;
  const auto r = identity::short_fingerprint(h.server().id.public_key());
  h.config.address = "relay:" + r;
  std::filesystem::create_directories(h.config.data_dir);
  const std::string links = r + " " + link_text("127.0.0.1:4000", h.server().id) + "\n";
  test::write(h.config.data_dir / "direct_links.txt", links);
  // The direct connect does not finish by itself, so the clock alone decides when it is given up.
  h.transport->hang = true;
  test::run_loop([&]() -> asio::awaitable<void> {
    co_await h.start();
    EXPECT_TRUE(h.transport->relay_ids.empty());
    // Stops 1 ms short of 4 s and lets pending work run, so that a relay connect made too early
    // would show. The last millisecond then brings it.
    h.clock->advance(std::chrono::milliseconds(3999));
    co_await test::settle();
    EXPECT_TRUE(h.transport->relay_ids.empty());
    h.clock->advance(std::chrono::milliseconds(1));
    CO_ASSERT_TRUE(co_await h.wait_for<ev::LoggedIn>());
    h.send(cmd::Disconnect{});
    CO_ASSERT_TRUE(co_await h.wait_done());
  });
  ASSERT_TRUE(h.ended_last_and_once());
  EXPECT_EQ(h.ended()->reason, EndReason::disconnected);
  // Running out of time counts like an unreachable server: the entry is unchanged.
  EXPECT_EQ(test::read(h.config.data_dir / "direct_links.txt"), links);
  const auto phases = h.all<ev::Phase>();
  ASSERT_GE(phases.size(), 2u);
  // The first phase names the relay id although the direct link is being tried; the word "relay"
  // marks the change of route.
  EXPECT_EQ(phases[0], (ev::Phase{Phase::connecting, r}));
  EXPECT_EQ(phases[1], (ev::Phase{Phase::connecting, "relay"}));
}

// A link whose server refuses the login before it succeeded is removed, and
// the same session goes on through the relay with one `ended` in the end.
TEST(RelayDriver, ALinkRefusedBeforeLoginIsRemovedAndTheRelayTried) {
  Harness h;
  const auto r = identity::short_fingerprint(h.server().id.public_key());
  h.config.address = "relay:" + r;
  std::filesystem::create_directories(h.config.data_dir);
  test::write(h.config.data_dir / "direct_links.txt", r + " " + link_text("127.0.0.1:4000", h.server().id) + "\n");
  h.server().on_client = [](test::ScriptedServer& s, const proto::Envelope& e) {
    // Returning false leaves the message to the server's usual answers, so the Hello still gets
    // its reply and the login reaches Auth.
    if (!e.get<proto::Auth>()) return false;
    s.send(proto::Error{514, "wrong password"}, e.request_id);
    return true;
  };
  // The harness server refuses each login, so the relay needs a server of its own that accepts
  // one.
  h.transport->relay_server = std::make_shared<test::ScriptedServer>();
  // Same identity as the link's server: with another key the relay route would end in key_changed
  // instead of a login.
  h.transport->relay_server->id = h.server().id;
  test::run_loop([&]() -> asio::awaitable<void> {
    co_await h.start();
    CO_ASSERT_TRUE(co_await h.wait_for<ev::LoggedIn>());
    h.send(cmd::Disconnect{});
    CO_ASSERT_TRUE(co_await h.wait_done());
    // The test made this server itself, so it also shuts it down, while the loop still runs.
    h.transport->relay_server->shutdown();
  });
  ASSERT_TRUE(h.ended_last_and_once());
  EXPECT_EQ(h.ended()->reason, EndReason::disconnected);
  EXPECT_EQ(test::read(h.config.data_dir / "direct_links.txt"), "");
  EXPECT_EQ(h.transport->relay_ids.size(), 1u);
  const auto phases = h.all<ev::Phase>();
  // Other phases may lie between the two attempts, so the connecting ones are picked out before
  // they are counted.
  std::vector<ev::Phase> connecting;
  for (const auto& p : phases)
    if (p.step == Phase::connecting) connecting.push_back(p);
  ASSERT_EQ(connecting.size(), 2u);
  EXPECT_EQ(connecting[1].detail, "relay");
}

}  // namespace
