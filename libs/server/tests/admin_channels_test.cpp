// The channel commands: their refusals in order, what everybody is told and
// in which order, the black-box lines and the channel part of server.json.
#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

struct Case {
  const char* name;
  std::vector<const char*> before;  // commands run first, each must succeed
  const char* command;
  const char* answer;
  const char* line;  // the black-box line it leaves, "" for none
};

TEST(AdminChannels, EachCommandAnswersAndRecordsAsItShould) {
  const std::string lobby_only =
      R"([{"chat_off":false,"has_password":false,"id":1,"min_role":0,"name":"Lobby","parent":0,"roles":[],"temporary":false,"users":0}])";
  const Case cases[] = {
      {"list on a fresh server", {}, R"({"cmd":"channels.list"})", nullptr, ""},
      {"create trims and takes the smallest id", {}, R"({"cmd":"channel.create","name":"  Raid  "})",
       R"({"data":{"id":2},"ok":true})", R"(admin channel.create {"id":2,"name":"Raid","parent":0})"},
      {"invalid name before the parent", {}, R"({"cmd":"channel.create","name":"a/b","parent":99})",
       R"({"error":"refused","message":"invalid channel name","ok":false})", ""},
      {"the lobby takes no children", {}, R"({"cmd":"channel.create","name":"x","parent":1})",
       R"({"error":"refused","message":"parent channel does not exist","ok":false})", ""},
      {"names of the lobby are taken at the top", {}, R"({"cmd":"channel.create","name":"Entrée"})",
       R"({"error":"refused","message":"name already exists","ok":false})", ""},
      {"a lobby below another channel is fine",
       {R"({"cmd":"channel.create","name":"A"})"},
       R"({"cmd":"channel.create","name":"Lobby","parent":2})", R"({"data":{"id":3},"ok":true})",
       R"(admin channel.create {"id":3,"name":"Lobby","parent":2})"},
      {"five levels are too deep",
       {R"({"cmd":"channel.create","name":"A"})", R"({"cmd":"channel.create","name":"B","parent":2})",
        R"({"cmd":"channel.create","name":"C","parent":3})", R"({"cmd":"channel.create","name":"D","parent":4})"},
       R"({"cmd":"channel.create","name":"E","parent":5})",
       R"({"error":"refused","message":"nested too deep","ok":false})", ""},
      {"rename of the lobby with a valid name", {}, R"({"cmd":"channel.rename","id":1,"name":"Hall"})",
       R"({"error":"refused","message":"the lobby cannot be renamed","ok":false})", ""},
      {"rename of the lobby with an invalid name", {}, R"({"cmd":"channel.rename","id":1,"name":" "})",
       R"({"error":"refused","message":"invalid channel name","ok":false})", ""},
      {"rename of an unknown id is refused", {}, R"({"cmd":"channel.rename","id":9,"name":"x"})",
       R"({"error":"refused","message":"channel does not exist","ok":false})", ""},
      {"rename to its own name in another case",
       {R"({"cmd":"channel.create","name":"Raid"})"}, R"({"cmd":"channel.rename","id":2,"name":"RAID"})",
       R"({"data":{},"ok":true})", R"(admin channel.rename {"id":2,"name":"RAID"})"},
      {"delete the lobby", {}, R"({"cmd":"channel.delete","id":1})",
       R"({"error":"refused","message":"the lobby cannot be deleted","ok":false})", ""},
      {"delete an unknown id", {}, R"({"cmd":"channel.delete","id":9})",
       R"({"error":"not_found","message":"channel does not exist","ok":false})", ""},
      {"a password of blanks is a password", {}, R"({"cmd":"channel.password","id":1,"password":"  "})",
       R"({"data":{},"ok":true})", R"(admin channel.password {"id":1,"name":"Lobby","on":true})"},
      {"an empty password removes it", {R"({"cmd":"channel.password","id":1,"password":"x"})"},
       R"({"cmd":"channel.password","id":1,"password":""})", R"({"data":{},"ok":true})",
       R"(admin channel.password {"id":1,"name":"Lobby","on":false})"},
      {"password of an unknown channel", {}, R"({"cmd":"channel.password","id":7})",
       R"({"error":"not_found","message":"no such permanent channel","ok":false})", ""},
      {"min_role above 3 before the lookup", {}, R"({"cmd":"channel.min_role","id":7,"role":4})",
       R"({"error":"invalid","message":"role must be 0 to 3","ok":false})", ""},
      {"min_role of the lobby", {}, R"({"cmd":"channel.min_role","id":1,"role":2})", R"({"data":{},"ok":true})",
       R"(admin channel.min_role {"id":1,"name":"Lobby","role":2})"},
      {"chat off", {}, R"({"cmd":"channel.chat","id":1,"on":false})", R"({"data":{},"ok":true})",
       R"(admin channel.chat {"id":1,"name":"Lobby","on":false})"},
      {"roles sorted without repeats",
       {R"({"cmd":"role.create","name":"Red"})", R"({"cmd":"role.create","name":"Blue"})"},
       R"({"cmd":"channel.roles","id":1,"roles":[2,1,2]})", R"({"data":{},"ok":true})",
       R"(admin channel.roles {"id":1,"name":"Lobby","roles":[1,2]})"},
      {"a role that does not exist", {R"({"cmd":"role.create","name":"Red"})"},
       R"({"cmd":"channel.roles","id":1,"roles":[5,1]})",
       R"({"error":"not_found","message":"no such role","ok":false})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_loop([&]() -> asio::awaitable<void> {
      Harness h(co_await asio::this_coro::executor);
      for (auto b : c.before) EXPECT_TRUE(run(*h.server, b)) << b;
      auto from = box_size(*h.server);
      auto got = answer(run(*h.server, c.command));
      EXPECT_EQ(got, c.answer ? std::string(c.answer) : R"({"data":)" + lobby_only + R"(,"ok":true})");
      auto lines = lines_since(*h.server, from);
      if (*c.line)
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
      else
        EXPECT_TRUE(lines.empty());
      co_return;
    });
  }
}

TEST(AdminChannels, TooManyChannelsCountsEveryChannel) {
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    for (int i = 2; i <= 256; ++i) h.add_channel("c" + std::to_string(i), {}, 0);
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"channel.create","name":"one more"})")),
              R"({"error":"refused","message":"too many channels","ok":false})");
    co_return;
  });
}

TEST(AdminChannels, DeleteMovesPeopleThenRemovesTheDeepestFirst) {
  TempDir dir;
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, {}, dir.path());
    keep_settings(*h.server, dir.path());
    for (auto t : {R"({"cmd":"channel.create","name":"A"})", R"({"cmd":"channel.create","name":"B","parent":2})",
                   R"({"cmd":"channel.create","name":"C","parent":3})", R"({"cmd":"channel.create","name":"B2","parent":2})",
                   R"({"cmd":"channel.create","name":"Keep"})"})
      EXPECT_TRUE(run(*h.server, t));
    EXPECT_EQ(saved_settings(dir.path()).channels, (std::vector<std::string>{"A", "A/B", "A/B/C", "A/B2", "Keep"}));
    const auto fa = fields("Ann"), fb = fields("Bob", "10.0.0.2"), fw = fields("Watcher", "10.0.0.3");
    auto ann = co_await h.connect(fa);
    auto bob = co_await h.connect(fb);
    auto watcher = co_await h.connect(fw);
    EXPECT_TRUE(run(*h.server, R"({"cmd":"user.move","session":)" + std::to_string(ann.session) + R"(,"channel":4})"));
    EXPECT_TRUE(run(*h.server, R"({"cmd":"user.move","session":)" + std::to_string(bob.session) + R"(,"channel":2})"));
    co_await settle();
    watcher.clear();
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"channel.delete","id":2})")), R"({"data":{},"ok":true})");
    co_await settle();
    std::vector<std::string> seen;
    for (auto& e : watcher.link->received()) {
      if (auto* u = e.get<proto::UserState>()) seen.push_back("moved " + u->display_name + " to " + std::to_string(u->channel));
      if (auto* r = e.get<proto::ChannelRemove>()) seen.push_back("removed " + std::to_string(r->id));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"moved Ann to 1", "moved Bob to 1", "removed 4", "removed 5",
                                              "removed 3", "removed 2"}));
    EXPECT_EQ(saved_settings(dir.path()).channels, std::vector<std::string>{"Keep"});
    EXPECT_EQ(lines_since(*h.server, box_size(*h.server) - 1),
              std::vector<std::string>{R"(admin channel.delete {"id":2})"});
  });
}

TEST(AdminChannels, OptionsOfTheLobbyAreSavedUnderItsPath) {
  TempDir dir;
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, {}, dir.path());
    keep_settings(*h.server, dir.path());
    EXPECT_TRUE(run(*h.server, R"({"cmd":"channel.min_role","id":1,"role":1})"));
    EXPECT_TRUE(run(*h.server, R"({"cmd":"channel.chat","id":1,"on":false})"));
    auto saved = saved_settings(dir.path());
    CO_ASSERT_TRUE(saved.channel_options.contains("Lobby"));
    EXPECT_EQ(saved.channel_options["Lobby"].min_role, 1u);
    EXPECT_TRUE(saved.channel_options["Lobby"].chat_off);
    // A temporary channel carries no options.
    auto temp = h.server->with_state([](server::State& s) { return state::add_channel(s, 0, "Temp", true); });
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"channel.chat","on":true,"id":)" + std::to_string(temp) + "}")),
              R"({"error":"not_found","message":"no such permanent channel","ok":false})");
  });
}

TEST(AdminChannels, AFailedSaveKeepsTheChangeTellsEverybodyAndALaterSaveWritesIt) {
  TempDir dir;
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, {}, dir.path());
    keep_settings(*h.server, dir.path());
    const auto fa = fields("Ann");
    auto ann = co_await h.connect(fa);
    ann.clear();
    break_settings_file(dir.path());
    auto got = answer(run(*h.server, R"({"cmd":"channel.create","name":"Raid"})"));
    EXPECT_TRUE(got.starts_with(R"({"error":"failed","message":"change applied but not saved: )")) << got;
    co_await settle();
    EXPECT_EQ(ann.got<proto::ChannelUpsert>().size(), 1u);
    EXPECT_EQ(entries(*h.server).back().action, "channel.create");
    mend_settings_file(dir.path());
    EXPECT_TRUE(run(*h.server, R"({"cmd":"channel.create","name":"Later"})"));
    EXPECT_EQ(saved_settings(dir.path()).channels, (std::vector<std::string>{"Raid", "Later"}));
  });
}

TEST(AdminChannels, WithoutADataFolderEveryChangeSucceedsAndNothingIsWritten) {
  TempDir dir;
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    for (auto t : {R"({"cmd":"channel.create","name":"A"})", R"({"cmd":"channel.rename","id":2,"name":"B"})",
                   R"({"cmd":"channel.password","id":2,"password":"pw"})", R"({"cmd":"channel.delete","id":2})"})
      EXPECT_TRUE(answer(run(*h.server, t)).starts_with(R"({"data":)")) << t;
    co_return;
  });
}

}  // namespace
}  // namespace korvan::test
