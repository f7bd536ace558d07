// The command channel over scripted links: the per-request checks in their
// order, the rate and concurrency limits on a manual clock, the answers'
// pieces, and commands that outlive their channel. Real commands run on the
// administration's pool and record the remote actor.
#include "korvan/server/store/store.hpp"
#include <gtest/gtest.h>

#include "remote_fixture.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;
using Closes = std::vector<std::pair<std::uint32_t, std::string>>;

// What one case works with. The members are references into the coroutine that run_rig drives, and
// they stay valid because that coroutine awaits `play` before its locals go away.
struct Scene {
  RemoteRig& r;
  Client& c;
  HeldRunner& held;
};

struct ChannelCase {
  const char* name;
  std::function<asio::awaitable<void>(Scene)> play;
};

// The refused answers as "error message" strings, in the order the answers were completed. Answers
// with ok true are skipped, so an empty result can also mean that nothing has been answered yet.
std::vector<std::string> errors_in(const Client& c) {
  std::vector<std::string> out;
  for (auto& [rid, a] : RemoteRig::answers(c))
    if (!a.find("ok")->as_bool()) out.push_back(error_of(a));
  return out;
}

TEST(RemoteChannel, EdgeCases) {
  const ChannelCase cases[] = {
      {"another message is answered 260 and the channel stays", [](Scene s) -> asio::awaitable<void> {
         auto rid = s.c.send(proto::Ping{});
         co_await settle();
         auto e = s.c.link->received();
         CO_ASSERT_TRUE(e.size() == 1 && e[0].get<proto::Error>());
         EXPECT_EQ(e[0].request_id, rid);
         EXPECT_EQ(e[0].get<proto::Error>()->code, 260u);
         EXPECT_EQ(e[0].get<proto::Error>()->message, "only admin requests on this connection");
         // The refusal must not end the session: a command sent afterwards on the same link still
         // reaches the runner.
         RemoteRig::request(s.c, R"({"cmd":"status"})");
         co_await settle();
         EXPECT_EQ(s.held.held->size(), 1u);
         EXPECT_TRUE(s.c.link->closes.empty());
       }},
      {"61 requests within 50 ms, then one more passes 50 ms later", [](Scene s) -> asio::awaitable<void> {
         for (int i = 0; i < 61; ++i) RemoteRig::request(s.c, R"({"cmd":"status"})");
         co_await settle(512);
         auto errors = errors_in(s.c);
         // The manual clock stands still, so no token comes back during the burst. Of 61 requests
         // 8 start and stay held, the next 52 have a token but no free slot, and the last finds
         // the 60 tokens spent: 52 + 1 = 53 errors.
         CO_ASSERT_TRUE(errors.size() == 53);
         EXPECT_EQ(s.held.held->size(), 8u);
         for (int i = 0; i < 52; ++i) EXPECT_EQ(errors[i], "rate_limited too many commands at once") << i;
         EXPECT_EQ(errors[52], "rate_limited too many commands, slow down");
         s.held.finish_all();
         co_await settle();
         // All 8 slots are free again here, so this refusal can come only from the empty token
         // budget.
         RemoteRig::request(s.c, R"({"cmd":"status"})");
         co_await settle();
         EXPECT_EQ(errors_in(s.c).back(), "rate_limited too many commands, slow down");
         // 50 ms on the manual clock is enough for one token, and the next request gets through.
         s.r.h.clock->advance(50ms);
         RemoteRig::request(s.c, R"({"cmd":"status"})");
         co_await settle();
         // finish_all leaves finished entries in the list, so the count is the 8 from the burst
         // plus the new one.
         EXPECT_EQ(s.held.held->size(), 9u);
       }},
      {"the 9th concurrent command is refused and spends a token", [](Scene s) -> asio::awaitable<void> {
         for (int i = 0; i < 9; ++i) RemoteRig::request(s.c, R"({"cmd":"status"})");
         co_await settle();
         EXPECT_EQ(errors_in(s.c), (std::vector<std::string>{"rate_limited too many commands at once"}));
         s.held.finish_all();
         co_await settle();
         // The 9 above and 51 more spend the 60 tokens; the next is slowed down.
         for (int i = 0; i < 52; ++i) RemoteRig::request(s.c, R"({"cmd":"status"})");
         co_await settle(512);
         auto errors = errors_in(s.c);
         // After the first 9 requests 51 tokens are left for 52 more: 8 start, 43 are refused for
         // want of a slot and the last for want of a token. With the earlier refusal that makes
         // 45.
         EXPECT_EQ(errors.size(), 1u + 43 + 1);
         CO_ASSERT_TRUE(errors.size() >= 2);
         EXPECT_EQ(errors[errors.size() - 2], "rate_limited too many commands at once");
         EXPECT_EQ(errors.back(), "rate_limited too many commands, slow down");
       }},
      {"a request in pieces: an import may be longer than 64 KiB, nothing else", [](Scene s) -> asio::awaitable<void> {
         // Sends straight through the link because the pieces of one request must share a request
         // id chosen here, and only the last one has `more` false.
         auto piece = [&](std::string text, bool more, std::uint32_t rid) {
           s.c.link->send(proto::Envelope::of(proto::AdminRequest{std::move(text), more}, rid));
         };
         // Trailing blanks are valid JSON whitespace, so they change the length and not the
         // command. The import is 100033 bytes and goes out as 60000 and 40033; the status is
         // 70016 bytes, above 65536, and is the one refused.
         const std::string import = R"({"cmd":"setup.import","setup":{}})" + std::string(100'000, ' ');
         const std::string status = R"({"cmd":"status"})" + std::string(70'000, ' ');
         std::uint32_t rid = 500;
         for (const auto* text : {&import, &status}) {
           piece(text->substr(0, 60000), true, ++rid);
           piece(text->substr(60000), false, rid);
         }
         co_await settle();
         EXPECT_EQ(errors_in(s.c), (std::vector<std::string>{"invalid request too large"}));
         EXPECT_EQ(s.held.held->size(), 1u);
         // Past the import's own bound the pieces are dropped and the request
         // refused once it is whole.
         const std::string filler(60000, ' ');
         piece(R"({"cmd":"setup.import","setup":{}})", true, ++rid);
         // 140 pieces of 60000 bytes add 8400000 bytes to a request that began as a valid import.
         // One error is expected for the whole request, not one for each piece over the bound.
         for (int i = 0; i < 140; ++i) piece(filler, true, rid);
         piece(" ", false, rid);
         co_await settle(1024);
         EXPECT_EQ(errors_in(s.c), (std::vector<std::string>{"invalid request too large", "invalid request too large"}));
         EXPECT_EQ(s.held.held->size(), 1u);
       }},
      {"demoted while connected", [](Scene s) -> asio::awaitable<void> {
         RemoteRig::request(s.c, R"({"cmd":"status"})");
         co_await settle();
         // Writes the same key again with rank 2 while the first command is still held. The next
         // request is refused, which shows that the rank is looked up per request and not just at
         // login.
         s.r.make_boss(s.c, "Anna", 2);
         RemoteRig::request(s.c, R"({"cmd":"status"})");
         co_await settle(128);
         EXPECT_EQ(errors_in(s.c), (std::vector<std::string>{"refused you are no longer the Final Boss of this server"}));
         // The rig closes with "goodbye" after serve_session has returned, so this close shows
         // that the refusal ended the session. The error still arrived because the queue is
         // drained first.
         EXPECT_EQ(s.c.link->closes, (Closes{{0, "goodbye"}}));
         EXPECT_TRUE(logged("remote admin: no longer Final Boss fingerprint="));
         // The command already running still finishes; its answer has nowhere to go.
         const auto before = s.c.link->received().size();
         s.held.finish_all();
         co_await settle();
         EXPECT_EQ(s.c.link->received().size(), before);
       }},
      {"banned while connected", [](Scene s) -> asio::awaitable<void> {
         // The member keeps rank 3 here; the ban by key alone is enough to end the administration,
         // with the same text as a demotion.
         s.r.h.server->with_store([&](store::Store& st) { (void)store::add_ban(st, s.c.key(), std::nullopt, "A", "", 0); });
         RemoteRig::request(s.c, R"({"cmd":"status"})");
         co_await settle(128);
         EXPECT_EQ(errors_in(s.c), (std::vector<std::string>{"refused you are no longer the Final Boss of this server"}));
         EXPECT_EQ(s.c.link->closes, (Closes{{0, "goodbye"}}));
         EXPECT_TRUE(s.held.held->empty());
       }},
      {"server.key_import is refused; a malformed one reads first", [](Scene s) -> asio::awaitable<void> {
         // The complete command is refused as local only, while the one without its seed is
         // reported as invalid. Parsing therefore comes before the check on where a command may be
         // used, and neither reaches the runner.
         RemoteRig::request(s.c, R"({"cmd":"server.key_import","seed":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
         RemoteRig::request(s.c, R"({"cmd":"server.key_import"})");
         co_await settle();
         EXPECT_EQ(errors_in(s.c), (std::vector<std::string>{"refused this command only works on the server's own PC",
                                                             "invalid missing field `seed`"}));
         EXPECT_TRUE(s.held.held->empty());
       }},
      {"{} is invalid and [\"status\"] runs", [](Scene s) -> asio::awaitable<void> {
         RemoteRig::request(s.c, "{}");
         // A bare array is accepted as another spelling of {"cmd":"status"}, so the runner sees
         // the same method name.
         RemoteRig::request(s.c, R"(["status"])");
         co_await settle();
         EXPECT_EQ(errors_in(s.c), (std::vector<std::string>{"invalid missing field `cmd` at line 1 column 2"}));
         CO_ASSERT_TRUE(s.held.held->size() == 1);
         EXPECT_EQ(s.held.held->at(0).method, "status");
         EXPECT_EQ(s.held.held->at(0).actor, "Anna (remote)");
         EXPECT_TRUE(s.c.link->closes.empty());
       }},
      {"two commands with one request id", [](Scene s) -> asio::awaitable<void> {
         // Request ids need not be unique among running commands: both run, and both answers carry
         // 77. The fixture can tell them apart because an answer's last piece ends its buffer.
         s.c.link->send(proto::Envelope::of(proto::AdminRequest{R"({"cmd":"status"})"}, 77));
         s.c.link->send(proto::Envelope::of(proto::AdminRequest{R"({"cmd":"users.list"})"}, 77));
         co_await settle();
         s.held.finish_all();
         co_await settle();
         auto answers = RemoteRig::answers(s.c);
         CO_ASSERT_TRUE(answers.size() == 2);
         for (auto& [rid, a] : answers) {
           EXPECT_EQ(rid, 77u);
           EXPECT_EQ(json::compact(a), R"({"data":"done","ok":true})");
         }
       }},
      {"a close while setup.import runs", [](Scene s) -> asio::awaitable<void> {
         RemoteRig::request(s.c, R"({"cmd":"setup.import","setup":{"roles":[]}})");
         co_await settle();
         // Ends the control stream from the client's side while the import is still held by the
         // runner.
         s.c.link->end_control();
         co_await settle(128);
         EXPECT_EQ(s.c.link->closes, (Closes{{0, "goodbye"}}));
         EXPECT_TRUE(logged("remote admin disconnected ip=10.0.0.1"));
         const auto before = s.c.link->received().size();
         // A `done` that is still set means the command was neither finished nor dropped by the
         // disconnect. Calling it later must be harmless and send nothing.
         CO_ASSERT_TRUE(s.held.held->size() == 1 && s.held.held->at(0).done);
         EXPECT_EQ(s.held.held->at(0).method, "setup.import");
         s.held.finish_all();
         co_await settle();
         EXPECT_EQ(s.c.link->received().size(), before);
       }},
  };
  // Has to come before the cases, since logged() searches the tail that this call fills.
  log_tail::feed_from_log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_rig([&](RemoteRig& r) -> asio::awaitable<void> {
      HeldRunner held;
      Client pre;
      r.make_boss(pre);
      const auto anna = fields("Anna");
      const auto runner = held.runner();
      auto client = co_await r.channel(pre, anna, runner);
      co_await c.play(Scene{r, client, held});
      // Completes whatever the case left held, so no command is still waiting when run_rig ends
      // the connections.
      held.finish_all();
    });
  }
}

TEST(RemoteChannel, AnswerPieces) {
  const struct {
    std::size_t size;
    std::vector<std::size_t> pieces;  // empty: replaced by "answer too large"
  } cases[] = {
      {2, {2}},
      {60000, {60000}},
      {60001, {60000, 1}},
      {4194304, {}},  // 69 full pieces and 54304 bytes
      {4194305, {}},
  };
  for (const auto& c : cases) {
    auto pieces = remote::answer_pieces(std::string(c.size, 'x'));
    std::string joined;
    // `more` has to be true on all pieces but the last, because that flag is how a reader finds
    // the end of an answer.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].more, i + 1 < pieces.size()) << c.size;
      joined.append(pieces[i].json.begin(), pieces[i].json.end());
    }
    // The two largest sizes are checked here and not against `pieces`. 69 * 60000 + 54304 =
    // 4194304 is the largest answer that is sent; one byte more and the short error takes its
    // place.
    if (c.size == 4194304) {
      EXPECT_EQ(pieces.size(), 70u);
      EXPECT_EQ(pieces.back().json.size(), 54304u);
      EXPECT_EQ(joined.size(), c.size);
    } else if (c.size == 4194305) {
      EXPECT_EQ(joined, R"({"error":"failed","message":"answer too large","ok":false})");
    } else {
      std::vector<std::size_t> sizes;
      for (auto& p : pieces) sizes.push_back(p.json.size());
      EXPECT_EQ(sizes, c.pieces) << c.size;
    }
  }
  // A full piece stays inside the control frame limit.
  auto frame = control::encode_frame(proto::Envelope::of(remote::answer_pieces(std::string(60001, 'x'))[0], 0xFFFFFFFFu));
  // A text of 60001 bytes splits into 60000 and 1, so this is a full piece. Together with the
  // largest 32-bit request id it leaves 5536 bytes for everything else in the frame.
  ASSERT_TRUE(frame);
  EXPECT_LE(frame->size(), 65536u);
}

TEST(RemoteChannel, RealCommandsRecordTheRemoteActorBesideAnotherRoad) {
  run_rig([](RemoteRig& r) -> asio::awaitable<void> {
    Client anna;
    r.make_boss(anna, "Anna");
    const auto f = fields("Anna");
    // `r.pool` is an empty runner, which sends the commands to the administration's own threads
    // instead of holding them.
    auto c = co_await r.channel(anna, f, r.pool);
    for (int i = 0; i < 4; ++i) RemoteRig::request(c, R"({"cmd":"channel.create","name":"Remote )" + std::to_string(i) + R"(","parent":0})");
    // The AI's road on this thread at the same time.
    admin::ServerAccess steward(r.h.server);
    for (int i = 0; i < 4; ++i) {
      auto cmd = *json::parse(R"({"cmd":"channel.create","name":"Local )" + std::to_string(i) + R"(","parent":0})");
      EXPECT_TRUE(steward.run_command("AI steward", cmd));
    }
    // The pool's threads finish in their own time, so this waits for a condition and not for a
    // fixed number of turns.
    CO_ASSERT_TRUE(co_await until([&] { return RemoteRig::answers(c).size() == 4; }));
    for (auto& [rid, a] : RemoteRig::answers(c)) EXPECT_EQ(a.find("ok")->as_bool(), true) << json::compact(a);
    // An entry counts only if the actor fits the road its channel name tells of. A mixed-up actor
    // would leave one of the sums below 4.
    int remote = 0, local = 0;
    for (auto& e : r.black_box()) {
      if (e.action != "channel.create") continue;
      const auto name = json::compact(e.detail);
      if (name.find("Remote") != std::string::npos) remote += e.who == "Anna (remote)";
      if (name.find("Local") != std::string::npos) local += e.who == "AI steward";
    }
    EXPECT_EQ(remote, 4);
    EXPECT_EQ(local, 4);
  });
}

TEST(RemoteChannel, EndsAtOnceWithoutTheAdministration) {
  run_rig([](RemoteRig& r) -> asio::awaitable<void> {
    // The server holds just a weak reference, so dropping the rig's pointer takes the
    // administration away before the session starts.
    r.context.reset();
    Client anna;
    r.make_boss(anna);
    const auto f = fields("Anna");
    auto c = co_await r.channel(anna, f, r.pool);
    co_await settle(64);
    // The session ends by itself without any request, and the client gets no error message, only
    // the close.
    EXPECT_EQ(c.link->closes, (Closes{{0, "goodbye"}}));
    EXPECT_TRUE(c.link->received().empty());
  });
}

}  // namespace
}  // namespace korvan::test
