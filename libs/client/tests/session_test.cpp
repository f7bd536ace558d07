/*
 * Drives client sessions through to their end and checks the reason, the detail text, the pin file
 * and the close that the server saw. The harness tests share one path: prepare the server or
 * transport, `start()`, wait for a question or the login where one is due, act, then `wait_done()`
 * before the recorded events are judged. Table rows each get a new `Harness`, so no pin or event
 * carries over between them. Putting the server's own key in `config.server_key` skips the trust
 * question for tests about later stages. The last two tests call `SessionHandle` and
 * `end_reason_from_close` without the harness.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <thread>

#include "korvan/base/encoding.hpp"
#include "session_harness.hpp"

using namespace korvan;
using namespace korvan::client;
using korvan::test::Harness;

namespace {

struct TrustCase {
  std::string_view name;
  std::optional<Command> answer;  // none: the front end lets go of its queue
  // Also steers the test: `disconnected` marks the trusted row, which waits for the login, checks
  // the pin and then hangs up itself. The `untrusted` rows must end from the answer alone.
  EndReason end;
};

// The trust question for a server reached by address, and each way it ends.
TEST(ClientSession, TrustOutcomes) {
  const TrustCase cases[] = {
      {"yes", Command{cmd::Trust{true}}, EndReason::disconnected},
      {"no", Command{cmd::Trust{false}}, EndReason::untrusted},
      {"disconnect", Command{cmd::Disconnect{}}, EndReason::untrusted},
      {"queue closed", std::nullopt, EndReason::untrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    test::run_loop([&]() -> asio::awaitable<void> {
      co_await h.start();
      CO_ASSERT_TRUE(co_await h.wait_for<ev::Trust>());
      const auto fp = identity::fingerprint(h.server().id.public_key());
      // The third field names a pin file that could not be read; it is empty here because the new
      // data folder has none.
      EXPECT_EQ(h.all<ev::Trust>()[0], (ev::Trust{"127.0.0.1:33700", fp, ""}));
      // Commands other than the answer are dropped while the question is open.
      h.send(cmd::Join{2, std::nullopt});
      if (c.answer) h.send(*c.answer);
      else h.queue->close_sending();
      // Only a yes leads to a login, and by then the pin must be on disk. The Join sent during the
      // question must not turn up at the server afterwards, which would show that it had been
      // queued instead of dropped.
      if (c.end == EndReason::disconnected) {
        CO_ASSERT_TRUE(co_await h.wait_for<ev::LoggedIn>());
        EXPECT_EQ(h.known_servers(), "127.0.0.1:33700 " + fp + "\n");
        EXPECT_TRUE(h.server().got<proto::Join>().empty());
        h.send(cmd::Disconnect{});
      }
      CO_ASSERT_TRUE(co_await h.wait_done());
    });
    ASSERT_TRUE(h.ended_last_and_once());
    EXPECT_EQ(h.ended()->reason, c.end);
    EXPECT_EQ(h.ended()->detail, "");
    EXPECT_FALSE(h.ended()->error);
    if (c.end == EndReason::untrusted) {
      // The refusal is told to the server in one close with code 0, and no pin file may appear, or
      // a later run would take the server as known.
      EXPECT_EQ(h.server().closes, (std::vector<std::pair<std::uint32_t, std::string>>{{0, "not trusted"}}));
      EXPECT_FALSE(std::filesystem::exists(h.config.data_dir / "known_servers.txt"));
    } else {
      EXPECT_EQ(h.server().closes, (std::vector<std::pair<std::uint32_t, std::string>>{{0, "goodbye"}}));
    }
  }
}

// A key given in the config takes the place of the question. If the server shows that key it is
// pinned at once; if it shows another, the session ends with `key_changed` and writes no pin.
TEST(ClientSession, InviteKeyPinsWithoutAskingOrRefusesAnotherServer) {
  for (bool matching : {true, false}) {
    SCOPED_TRACE(matching);
    Harness h;
    // In the second round the config names this identity's key, so the scripted server is the
    // wrong one although nothing about it changed.
    const auto other = identity::Identity::generate();
    h.config.server_key = to_base64url(matching ? h.server().id.public_key() : other.public_key());
    test::run_loop([&]() -> asio::awaitable<void> {
      co_await h.start();
      if (matching) {
        CO_ASSERT_TRUE(co_await h.wait_for<ev::LoggedIn>());
        h.send(cmd::Disconnect{});
      }
      CO_ASSERT_TRUE(co_await h.wait_done());
    });
    EXPECT_EQ(h.count<ev::Trust>(), 0u);
    ASSERT_TRUE(h.ended_last_and_once());
    const auto fp = identity::fingerprint(h.server().id.public_key());
    if (matching) {
      EXPECT_EQ(h.known_servers(), "127.0.0.1:33700 " + fp + "\n");
      EXPECT_EQ(h.ended()->reason, EndReason::disconnected);
    } else {
      // The order is address, expected fingerprint, met fingerprint: the expected one comes from
      // the config here, since there is no pin file.
      const std::vector<ev::KeyChanged> want{{"127.0.0.1:33700", identity::fingerprint(other.public_key()), fp}};
      EXPECT_EQ(h.all<ev::KeyChanged>(), want);
      EXPECT_EQ(h.ended()->reason, EndReason::key_changed);
      EXPECT_EQ(h.ended()->detail, "127.0.0.1:33700");
      EXPECT_EQ(h.server().closes, (std::vector<std::pair<std::uint32_t, std::string>>{{0, "key changed"}}));
      EXPECT_FALSE(std::filesystem::exists(h.config.data_dir / "known_servers.txt"));
    }
  }
}

// Here the transport finds the mismatch, not the session. The pin from the file goes down as the
// expected fingerprint, and the transport's error comes back up as `KeyChanged` followed by the
// end.
TEST(ClientSession, PinnedServerIsExpectedAndAChangedKeyEnds) {
  Harness h;
  std::filesystem::create_directories(h.config.data_dir);
  test::write(h.config.data_dir / "known_servers.txt", "127.0.0.1:33700 PINNEDFP\n");
  // The fake fails with this error whatever key the server has, so the two fingerprints can be
  // plain words, and the test can tell which one lands in which field.
  h.transport->fail = LinkError::server_key_changed("PINNEDFP", "NEWFP");
  test::run_loop([&]() -> asio::awaitable<void> {
    co_await h.start();
    CO_ASSERT_TRUE(co_await h.wait_done());
  });
  // A single element shows that the pin was read and handed over for one attempt.
  EXPECT_EQ(h.transport->expected_seen, (std::vector<std::optional<std::string>>{"PINNEDFP"}));
  const std::vector<ev::KeyChanged> want{{"127.0.0.1:33700", "PINNEDFP", "NEWFP"}};
  EXPECT_EQ(h.all<ev::KeyChanged>(), want);
  ASSERT_TRUE(h.ended_last_and_once());
  EXPECT_EQ(h.ended()->reason, EndReason::key_changed);
  EXPECT_TRUE(h.ended()->error);
  // A changed key must not replace the pin, or the next run would accept the new server without a
  // word.
  EXPECT_EQ(h.known_servers(), "127.0.0.1:33700 PINNEDFP\n") << "the old pin stays";
}

struct DamagedPins {
  std::string_view name;
  bool relayed;
  bool copy_only;  // the damaged file is gone and only its ".bad" copy is left
};

// While the pin file cannot be read, each run asks about the server it meets,
// naming that file, and pins nothing: not the first server, and not the other
// key that the next run meets at the same address.
TEST(ClientSession, ADamagedPinFileIsNamedAndKeptOverTwoRuns) {
  const DamagedPins cases[] = {
      {"typed, unreadable file", false, false},
      {"typed, only the copy left", false, true},
      {"relayed, unreadable file", true, false},
      {"relayed, only the copy left", true, true},
  };
  // The first line has the normal form of address and fingerprint. The byte 0xFF never occurs in
  // valid UTF-8, so the second line spoils the file as a whole.
  const std::string damaged = "other:1 X\n\xFF\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness first;
    const auto folder = first.config.data_dir;
    // With only the ".bad" copy left there is no pin file, which looks like a first run. The copy
    // must still count as lost pins, so the session names it in the question and does not start a
    // new file.
    const auto file = folder / (c.copy_only ? "known_servers.txt.bad" : "known_servers.txt");
    std::filesystem::create_directories(folder);
    test::write(file, damaged);
    const std::string address =
        c.relayed ? "relay:" + identity::short_fingerprint(first.server().id.public_key()) : "127.0.0.1:33700";
    // Its constructor points XDG_DATA_HOME at its own folder, so the variable is set back to the
    // first harness's folder right after. Both runs then share one data home as well as one
    // `data_dir`.
    Harness second;  // another server, and so another key
    ::setenv("XDG_DATA_HOME", (first.dir.path() / "xdg").c_str(), 1);
    second.config.data_dir = folder;
    for (Harness* h : {&first, &second}) {
      h->config.address = address;
      test::run_loop([&]() -> asio::awaitable<void> {
        co_await h->start();
        CO_ASSERT_TRUE(co_await h->wait_for<ev::Trust>());
        h->send(cmd::Trust{true});
        CO_ASSERT_TRUE(co_await h->wait_for<ev::LoggedIn>());
        h->send(cmd::Disconnect{});
        CO_ASSERT_TRUE(co_await h->wait_done());
      });
      const auto fp = identity::fingerprint(h->server().id.public_key());
      // Exactly one question in each run, with the damaged file's path in the third field. Had the
      // first run stored its yes, the second would have had a pin to compare with.
      EXPECT_EQ(h->all<ev::Trust>(), (std::vector<ev::Trust>{{address, fp, file.string()}}));
      ASSERT_TRUE(h->ended_last_and_once());
      EXPECT_EQ(h->ended()->reason, EndReason::disconnected);
      EXPECT_EQ(test::read(file), damaged) << "the damaged pins are kept";
      if (c.copy_only) {
        EXPECT_FALSE(std::filesystem::exists(folder / "known_servers.txt")) << "nothing was pinned";
      }
    }
  }
}

// Each row fills one of the two hooks. `before` serves the rows that fail on the way to the login,
// `after_login` those that need a running session; the test waits for `LoggedIn` only when the
// second is set.
struct EndCase {
  std::string_view name;
  std::function<void(Harness&)> before;          // set-up before the session starts
  std::function<void(test::ScriptedServer&)> after_login;  // what the server does then
  EndReason reason;
  std::string detail;
};

// Every way a session ends gives exactly one `ended`, and it is the last event.
TEST(ClientSession, ExactlyOneEndedInEveryPath) {
  using S = test::ScriptedServer;
  // Leaves the `text` field empty, so a row whose detail comes from the reason bytes cannot pass
  // by way of the text.
  auto app_close = [](std::uint64_t code, std::string reason) {
    return link::CloseInfo{link::CloseInfo::Kind::ApplicationClosed, code, Bytes(reason.begin(), reason.end()), ""};
  };
  const EndCase cases[] = {
      {"lost link", nullptr,
       [](S& s) {
         // Set before the stream ends, so the reason is there when the session looks for it. The
         // next row leaves it out and gets `lost` with an empty detail.
         s.close_as = link::CloseInfo{link::CloseInfo::Kind::TimedOut, 0, {}, "timed out"};
         s.end_stream();
       },
       EndReason::lost, "timed out"},
      {"stream ends without a reason", nullptr, [](S& s) { s.end_stream(); }, EndReason::lost, ""},
      {"kick announced", nullptr,
       [](S& s) {
         // The reason arrives as a message before the stream ends, with no close to read it from.
         // With `true` as the last field, as in the "replaced" row, the same message gives
         // `replaced` and its text is dropped.
         s.send(proto::Kick{7, "spamming", false});
         s.end_stream();
       },
       EndReason::kicked, "spamming"},
      {"kick by close", nullptr,
       [=](S& s) {
         // Code 4 means removed by the server. The "kicked:" prefix and the outer spaces are cut,
         // so "kicked: too loud " becomes "too loud"; the ban text in the next row has no such
         // prefix and only loses its leading space.
         s.close_as = app_close(4, "kicked: too loud ");
         s.end_stream();
       },
       EndReason::kicked, "too loud"},
      {"ban", nullptr,
       [=](S& s) {
         s.close_as = app_close(4, " banned until tomorrow");
         s.end_stream();
       },
       EndReason::kicked, "banned until tomorrow"},
      {"replaced", nullptr,
       [](S& s) {
         s.send(proto::Kick{7, "another login", true});
         s.end_stream();
       },
       EndReason::replaced, ""},
      {"replaced by close", nullptr,
       [=](S& s) {
         // Code 5 alone decides here: the reason text does not reach the detail.
         s.close_as = app_close(5, "whatever");
         s.end_stream();
       },
       EndReason::replaced, ""},
      {"other application close", nullptr,
       [=](S& s) {
         // Code 9 has no meaning of its own to the client, so the end is `lost`, and the detail is
         // taken from `text`, not from the reason "x".
         auto c = app_close(9, "x");
         c.text = "closed by peer: x";
         s.close_as = c;
         s.end_stream();
       },
       EndReason::lost, "closed by peer: x"},
      {"wrong password",
       [](Harness& h) {
         // Catches only the `Auth` message and answers it under its own request id; for anything
         // else the hook returns false.
         h.server().on_client = [](S& s, const proto::Envelope& e) {
           if (!e.get<proto::Auth>()) return false;
           s.send(proto::Error{514, "wrong password"}, e.request_id);
           return true;
         };
       },
       nullptr, EndReason::password_wrong, "wrong password"},
      {"refused stream", [](Harness& h) { h.server().refuse_stream = true; }, nullptr, EndReason::failed,
       "connection: opening stream refused"},
      {"connect fails", [](Harness& h) { h.transport->fail = LinkError::connect("no route"); }, nullptr,
       EndReason::failed, "connecting failed: no route"},
      {"relay",
       [](Harness& h) {
         // The "relay:" address is what sends the session down the relay path. The expected detail
         // is built up from the layers: "relay: ", then "TURN: " for the kind, then the message.
         h.transport->relay_fail = RelayConnectError{RelayConnectError::Kind::Turn, "no usable TURN server", {}};
         h.config.address = "relay:abcde12345";
       },
       nullptr, EndReason::failed, "relay: TURN: no usable TURN server"},
      {"server breaks the protocol", nullptr,
       [](S& s) {
         // A hello belongs before the login, so a second one now is out of order and must end the
         // session, not restart the handshake.
         proto::ServerHello again;
         again.challenge = Bytes(32, 1);
         s.send(again);
       },
       EndReason::failed, "unexpected ServerHello"},
      {"flood of messages",
       nullptr,
       [](S& s) {
         // All frames go out in one push, ten more than `kMaxQueued`, so the limit is passed in
         // one go. Sent one by one, they could be drained in between and the session would live
         // on.
         Bytes many;
         for (std::size_t i = 0; i < kMaxQueued + 10; ++i) {
           auto f = control::encode_frame(proto::Envelope::of(proto::Pong{i}));
           many.insert(many.end(), f->begin(), f->end());
         }
         s.push_bytes(std::move(many));
       },
       EndReason::failed, "the server sent more than the client can hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.before) c.before(h);
    h.config.server_key = to_base64url(h.server().id.public_key());  // no trust question
    test::run_loop([&]() -> asio::awaitable<void> {
      co_await h.start();
      if (c.after_login) {
        CO_ASSERT_TRUE(co_await h.wait_for<ev::LoggedIn>());
        c.after_login(h.server());
      }
      CO_ASSERT_TRUE(co_await h.wait_done());
    });
    ASSERT_TRUE(h.ended_last_and_once());
    EXPECT_EQ(h.ended()->reason, c.reason);
    EXPECT_EQ(h.ended()->detail, c.detail);
    EXPECT_EQ(h.ended()->error, end_reason_is_error(c.reason));
    // Here the server ends nothing, so the close must come from the client. The rows are picked by
    // name: renaming one quietly drops this check for it.
    if (c.name == "flood of messages" || c.name == "server breaks the protocol") {
      EXPECT_EQ(h.server().closes.size(), 1u) << "the client closes the link it gives up";
    }
  }
}

TEST(ClientSession, CancelAndTimeoutWhileConnecting) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "timeout");
    Harness h;
    // Keeps the connect attempt parked until `wait_done()` clears the flag, so only the command or
    // the clock can end the session.
    h.transport->hang = true;
    test::run_loop([&]() -> asio::awaitable<void> {
      co_await h.start();
      h.send(cmd::SetMute{true});  // dropped: not connected yet
      co_await test::settle();
      EXPECT_FALSE(h.done);
      // The clock is manual: advancing it by 10 s reaches the connect deadline without waiting in
      // real time.
      if (cancel) h.send(cmd::Disconnect{});
      else h.clock->advance(std::chrono::seconds(10));
      CO_ASSERT_TRUE(co_await h.wait_done());
    });
    ASSERT_TRUE(h.ended_last_and_once());
    EXPECT_EQ(h.ended()->reason, cancel ? EndReason::cancelled : EndReason::timeout);
    EXPECT_EQ(h.ended()->detail, cancel ? "" : "127.0.0.1:33700");
    const auto phases = h.all<ev::Phase>();
    // Exactly two phases: neither the dropped mute nor the way of ending adds another.
    ASSERT_EQ(phases.size(), 2u);
    EXPECT_EQ(phases[0], (ev::Phase{Phase::resolving, "127.0.0.1:33700"}));
    EXPECT_EQ(phases[1], (ev::Phase{Phase::connecting, "127.0.0.1:33700"}));
  }
}

// A port where nothing answers: the session's deadline ends the attempt with
// `timeout` (the console's "no answer from ..."), never the handshake's own
// limit with a failure, even as time runs through both limits in steps.
TEST(ClientSession, ASilentPortEndsWithTheSessionsTimeout) {
  // Port 0 lets the system pick a free port. The socket stays bound and is never read, so packets
  // vanish in silence; on an unbound port the system could report it as unreachable, which is
  // another kind of failure.
  asio::io_context side;
  asio::ip::udp::socket silent(side, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string where = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  Harness h;
  h.real_quic = true;
  h.config.address = where;
  test::run_loop([&]() -> asio::awaitable<void> {
    co_await h.start();
    // Steps of one second with a settle in between give each timer the chance to fire at its own
    // time. `done` is checked before the clock moves, so the session must still run after 9 s and
    // end with the tenth step; one jump of 10 s would hide which limit came first.
    for (int s = 0; s < 10; ++s) {
      EXPECT_FALSE(h.done) << s << " s";
      h.clock->advance(std::chrono::seconds(1));
      co_await test::settle();
    }
    CO_ASSERT_TRUE(co_await h.wait_done());
    // The attempt left behind gives up at its own limit, and the loop empties.
    h.clock->advance(std::chrono::seconds(10));
    co_await test::settle();
  });
  ASSERT_TRUE(h.ended_last_and_once());
  EXPECT_EQ(h.ended()->reason, EndReason::timeout) << h.ended()->detail;
  EXPECT_EQ(h.ended()->detail, where);
}

// The thread that cannot start, and the real thread's one `ended`.
TEST(ClientSession, HandleDeliversOneEndedFromEveryThreadOutcome) {
  std::vector<UiEvent> events;
  // The starter returns an error without running the function it is given, so no session code
  // runs. The `Ended` must be there as soon as `spawn_with` returns, since no thread is left to
  // deliver it.
  auto h = SessionHandle::spawn_with({}, {}, [&](UiEvent e) { events.push_back(std::move(e)); }, {},
                                     [](std::function<void()>) { return std::make_error_code(std::errc::resource_unavailable_try_again); });
  ASSERT_EQ(events.size(), 1u);
  auto* e = std::get_if<ev::Ended>(&events[0]);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->reason, EndReason::failed);
  EXPECT_TRUE(e->error);
  // A handle without a thread still takes calls: both are without effect and must not add a second
  // `Ended`.
  h.send(cmd::Join{1, std::nullopt});
  h.disconnect();
  EXPECT_EQ(events.size(), 1u);

  // A real thread: disconnect while connecting or asking ends it.
  test::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  auto transport = std::make_shared<test::FakeTransport>();
  // The callback runs on the session's thread, so `seen` is guarded by this mutex. Both are
  // declared before `live` and therefore destroyed after it.
  std::mutex m;
  std::vector<UiEvent> seen;
  SessionConfig cfg;
  cfg.address = "127.0.0.1:1";
  cfg.data_dir = dir.path() / "client";
  cfg.with_audio = false;
  auto live = SessionHandle::spawn(cfg, {}, [&](UiEvent ev) {
    std::lock_guard lock(m);
    seen.push_back(std::move(ev));
  }, SessionOptions{transport, std::make_shared<korvan::ManualClock>(), nullptr, nullptr, nullptr});
  // The list is judged right after this, with no further wait, so the call may return only once
  // `Ended` has been delivered.
  live.disconnect();
  live.send(cmd::SetMute{true});  // after the end: dropped, no block
  std::lock_guard lock(m);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& x) { return std::holds_alternative<ev::Ended>(x); }), 1);
  const auto reason = std::get<ev::Ended>(seen.back()).reason;
  // Which of the two comes depends on how far the thread got: still connecting gives `cancelled`,
  // already at the trust question gives `untrusted`.
  EXPECT_TRUE(reason == EndReason::cancelled || reason == EndReason::untrusted) << end_reason_name(reason);
}

// Checks the mapping from a close to a reason by itself, for inputs that are awkward to produce
// through a whole session.
TEST(ClientSession, EndReasonFromClose) {
  using K = link::CloseInfo::Kind;
  auto info = [](K k, std::uint64_t code, std::string reason, std::string text) {
    return std::optional<link::CloseInfo>(link::CloseInfo{k, code, Bytes(reason.begin(), reason.end()), text});
  };
  struct Case {
    std::optional<link::CloseInfo> close;
    EndReason reason;
    std::string detail;
  };
  // For code 4 the word "kicked" and a colon are each optional: "kicked" leaves nothing and
  // ":word" leaves "word". In "kicked\xFF" the invalid byte that remains becomes U+FFFD, the bytes
  // EF BF BD, so the detail stays valid UTF-8. "busy" with code 0 counts only in an
  // `ApplicationClosed`; the same reason in a `ConnectionClosed` is a lost link.
  const Case cases[] = {
      {std::nullopt, EndReason::lost, ""},
      {info(K::ApplicationClosed, 4, "kicked", ""), EndReason::kicked, ""},
      {info(K::ApplicationClosed, 4, ":word", ""), EndReason::kicked, "word"},
      {info(K::ApplicationClosed, 4, "kicked\xFF", ""), EndReason::kicked, "\xEF\xBF\xBD"},
      {info(K::ApplicationClosed, 5, "kicked: x", ""), EndReason::replaced, ""},
      {info(K::ApplicationClosed, 3, "bye", "closed by peer: bye"), EndReason::lost, "closed by peer: bye"},
      {info(K::Reset, 0, "", "reset by peer"), EndReason::lost, "reset by peer"},
      // A server without room before the login says so; the client can show it and ask again.
      {info(K::ApplicationClosed, 0, "busy", "closed by peer: 0 (busy)"), EndReason::rejected,
       "the server is busy, try again in a moment"},
      {info(K::ConnectionClosed, 0, "busy", "aborted by peer: error 0: busy"), EndReason::lost,
       "aborted by peer: error 0: busy"},
  };
  for (const auto& c : cases) {
    auto e = end_reason_from_close(c.close);
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.detail, c.detail);
  }
}

}  // namespace
