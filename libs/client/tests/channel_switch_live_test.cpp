// Who may leave the channel they arrived in, through the real client against
// a real korvan-server on loopback: a Join needs switch_channel, a move of
// oneself and a temporary channel need only their own rights, and the join
// the program sends on its own after login is left out for a rank that may
// not switch.
#include <gtest/gtest.h>

#include "korvan/server/store/store.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/testing/live_server.hpp"
#include "korvan/testing/temp_dir.hpp"

using namespace korvan;
using namespace korvan::client;
using namespace std::chrono_literals;
using korvan::test::config_for;
using korvan::test::log_in;
using korvan::test::LoopbackServer;
using korvan::test::Recorder;

namespace {

constexpr std::uint32_t kLobby = 1;
constexpr std::uint32_t kGeneral = 2;

std::uint64_t bit(proto::Right r) { return std::uint64_t{1} << static_cast<unsigned>(r); }

// A default server's channels, its Spectators given `spectator_rights`.
std::unique_ptr<LoopbackServer> server_with(std::uint64_t spectator_rights,
                                            std::optional<std::uint32_t> newcomers = std::nullopt) {
  server::StartConfig c;
  c.name = "Switch";
  c.channels = {"General"};
  c.newcomer_role = newcomers;
  return std::make_unique<LoopbackServer>(c, identity::Identity::generate(),
                                          [spectator_rights](asio::io_context&, server::ServerHandle& h) {
                                            h.server->with_store([&](store::Store& st) {
                                              for (auto& r : st.ranks)
                                                if (r.id == 0) r.rights = spectator_rights;
                                            });
                                          });
}

// The channel the view shows the session in; none before the tree came.
std::optional<std::uint32_t> own_channel(const SessionView& v) {
  for (const auto& c : v.channels)
    for (const auto& u : c.users)
      if (u.session == v.session) return c.id;
  return std::nullopt;
}

bool ever_outside(Recorder& r, std::uint32_t channel) {
  for (const auto& v : r.all<SessionView>())
    if (auto at = own_channel(v); at && *at != channel) return true;
  return false;
}

std::vector<std::string> server_errors(Recorder& r) {
  std::vector<std::string> out;
  for (const auto& n : r.all<ev::Notice>())
    if (n.kind == NoticeKind::server_error) out.push_back(n.detail);
  return out;
}

struct SwitchCase {
  const char* name;
  std::uint64_t rights;  // the Spectators'
  std::function<Command(std::uint32_t own)> command;
  const char* refusal;  // nullptr: the person is moved to General
};

bool moved_or_refused(Recorder& r) {
  return !server_errors(r).empty() || ever_outside(r, kLobby);
}

void run_case(const SwitchCase& c, const std::filesystem::path& dir) {
  auto server = server_with(c.rights);
  ASSERT_TRUE(server->handle);
  Recorder events;
  auto ann = SessionHandle::spawn(config_for(server->address(), dir / c.name, "Ann"), {}, events.sink());
  ASSERT_TRUE(log_in(ann, events));
  ASSERT_TRUE(events.wait_until<SessionView>([](const SessionView& v) { return own_channel(v) == kLobby; }));
  ann.send(c.command(events.all<SessionView>().back().session));
  ASSERT_TRUE(test::eventually([&] { return moved_or_refused(events); }, 20s));
  if (c.refusal) {
    ASSERT_FALSE(ever_outside(events, kLobby)) << "moved";
    // The refusal comes after whatever the server did with the message.
    ASSERT_TRUE(events.wait_until<ev::Notice>([](const ev::Notice& n) { return n.kind == NoticeKind::server_error; }));
    EXPECT_EQ(server_errors(events), std::vector<std::string>{c.refusal});
    EXPECT_FALSE(ever_outside(events, kLobby));
  } else {
    EXPECT_TRUE(server_errors(events).empty());
  }
  ann.disconnect();
}

TEST(ChannelSwitchLive, AJoinNeedsTheSwitchRightAndOtherMovesTheirOwn) {
  test::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  using proto::Right;
  const std::uint64_t spectator = bit(Right::speak) | bit(Right::whisper);
  const std::uint64_t sw = bit(Right::switch_channel);
  const SwitchCase cases[] = {
      {"join", spectator, [](std::uint32_t) { return Command{cmd::Join{kGeneral, std::nullopt}}; },
       "your role cannot switch channels"},
      {"join with the right", spectator | sw, [](std::uint32_t) { return Command{cmd::Join{kGeneral, std::nullopt}}; },
       nullptr},
      {"move of oneself", spectator | bit(Right::move),
       [](std::uint32_t own) { return Command{cmd::MoveUser{own, kGeneral}}; }, nullptr},
      {"temporary channel", spectator | bit(Right::temp_channels),
       [](std::uint32_t) { return Command{cmd::CreateChannel{0, "Mine"}}; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_case(c, dir.path());
  }
}

// The desktop and the browser ask to join General after login; a rank that
// may not switch is left in the Lobby without an error to show.
TEST(ChannelSwitchLive, TheJoinAfterLoginWaitsForTheRankAndIsLeftOutWithoutTheRight) {
  test::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  struct Row {
    const char* name;
    std::optional<std::uint32_t> newcomers;
    std::uint32_t lands;
  };
  const Row rows[] = {{"Spectator", 0, kLobby}, {"Player", 1, kGeneral}};
  const std::uint64_t spectator = bit(proto::Right::speak) | bit(proto::Right::whisper);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto server = server_with(spectator, r.newcomers);
    ASSERT_TRUE(server->handle);
    Recorder events;
    auto config = config_for(server->address(), dir.path() / r.name, "Ann");
    config.join_channel = kGeneral;
    auto ann = SessionHandle::spawn(config, {}, events.sink());
    ASSERT_TRUE(log_in(ann, events));
    ASSERT_TRUE(events.wait_until<SessionView>([&](const SessionView& v) {
      return v.current == r.lands && v.secured && own_channel(v) == r.lands;
    }));
    // The server answers in order: once a later request's refusal is here,
    // no answer to the join is still under way.
    ann.send(cmd::Join{99, std::nullopt});
    ASSERT_TRUE(events.wait_until<ev::Notice>([](const ev::Notice& n) { return n.kind == NoticeKind::server_error; }));
    EXPECT_EQ(server_errors(events), std::vector<std::string>{"channel does not exist"});
    if (r.lands == kLobby) {
      EXPECT_FALSE(ever_outside(events, kLobby));
    }
    ann.disconnect();
  }
}

}  // namespace
