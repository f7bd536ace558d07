/*
 * Checks the server's in-memory state: session ids, send queues, statistics, kicks, the channel
 * tree, access, whisper targets, groups and timed priority. A test builds a fresh State, attaches
 * fake clients with connect(), calls the operations and compares the state or what was queued for
 * the clients. sent() takes messages out of a queue, so a later call sees just the newer ones, and
 * some calls serve merely to empty the queue before the step under test. Where time matters, a
 * ManualClock is moved by hand, so limits can be checked to the second.
 */
#include <gtest/gtest.h>

#include "korvan/server/core/state.hpp"
#include "korvan/testing/fake_link.hpp"

namespace korvan::state {
namespace {

using server::State;
using test::connect;
using test::queue_of;
using test::sent;
using test::user_of;

constexpr std::uint32_t kLobbyId = server::kLobby;

// Without paths the tree holds just the Lobby, id 1. Configured paths take ids from 2 up, so
// make({"Room"}) puts Room at 2, a number that tests below use directly.
State make(std::vector<std::string> paths = {}) { return State("Test", paths); }

// An epoch of a group as an upload or a commit describes it; `tree` tells trees apart.
mls::EpochTree at(std::uint64_t epoch, std::uint8_t tree = 0) { return {Bytes{7}, epoch, Bytes{tree}}; }

// next_session_id moves a counter forward and does not reserve the id it returns; an id is in use
// once connect() has taken it. That is why 3 can come back after the wrap although it was handed
// out before.
TEST(SessionIds, WrapToOneAndSkipIdsInUse) {
  auto s = make();
  EXPECT_EQ(next_session_id(s), 1u);
  connect(s, 1);
  connect(s, 2);
  connect(s, 0x3fffffe);
  // Hand out every id up to the top of the 26-bit range.
  struct Step {
    std::uint32_t upto;  // ids handed out before the checked one
    std::uint32_t expected;
  } steps[] = {
      {0, 3},                // 1 and 2 are in use
      {0x3fffffd - 4, 0x3fffffd},
      {0, 0x3ffffff},        // 0x3fffffe is in use
      {0, 3},                // wraps past 0 and the ids in use
  };
  for (auto& step : steps) {
    // By the second row 1 and 3 have been handed out and 2 skipped, so 0x3fffff9 calls give 4 to
    // 0x3fffffc and the checked call gives 0x3fffffd. This row makes about 67 million calls.
    for (std::uint32_t i = 0; i < step.upto; ++i) next_session_id(s);
    EXPECT_EQ(next_session_id(s), step.expected);
  }
  // The call before gave 3, so the counter has passed 0 without handing it out.
  EXPECT_NE(next_session_id(s), 0u);
}

// connect() returns null when it refuses an id. Accepted are free ids from 1 to 0x3ffffff;
// 0x4000000 is one past the 26 bits. The three sessions at the end are 7, 0x3ffffff and 8.
TEST(SessionIds, AnIdIsNeverHeldTwice) {
  auto s = make();
  ASSERT_TRUE(connect(s, 7));
  struct Case {
    std::uint32_t id;
    bool accepted;
  } cases[] = {{7, false}, {0, false}, {0x4000000, false}, {0x3ffffff, true}, {8, true}};
  for (auto& c : cases) EXPECT_EQ(connect(s, c.id) != nullptr, c.accepted) << c.id;
  EXPECT_EQ(s.sessions().size(), 3u);
  EXPECT_EQ(user_of(s, 7).display_name, "p7");  // the first holder stays
}

// A queue holds 1024 items. The broadcast is the 1025th for client 1 and the first for client 2,
// so one slow client must not cost the others their message.
TEST(SendQueue, The1025thItemClosesOnlyThatClient) {
  auto s = make();
  auto slow = connect(s, 1);
  auto other = connect(s, 2);
  for (int i = 0; i < 1024; ++i) send(s, 1, 0, proto::Pong{});
  EXPECT_TRUE(slow->closes.empty());
  broadcast(s, proto::Pong{});
  ASSERT_EQ(slow->closes.size(), 1u);
  EXPECT_EQ(slow->closes[0], std::make_pair(1u, std::string("queue full or connection gone")));
  EXPECT_TRUE(other->closes.empty());
  EXPECT_EQ(queue_of(s, 2).size(), 1u);
  // The item that did not fit is dropped; what was queued before stays.
  EXPECT_EQ(queue_of(s, 1).size(), 1024u);
  EXPECT_TRUE(s.sessions().contains(1));  // the session task removes it
  // A closed queue is treated like a full one: the next send closes the link. The reason text
  // covers both cases.
  queue_of(s, 2).close();
  send(s, 2, 0, proto::Pong{});
  EXPECT_EQ(other->closes.size(), 1u);
}

TEST(Broadcast, SkipFlagLeavesOutExactlyOne) {
  auto s = make();
  connect(s, 1);
  connect(s, 2);
  // The id in the last argument counts only while the flag before it is true. The second broadcast
  // names 1 again with the flag false, and 1 receives it.
  broadcast(s, proto::Pong{}, true, 1);
  EXPECT_EQ(sent<proto::Pong>(s, 1).size(), 0u);
  EXPECT_EQ(sent<proto::Pong>(s, 2).size(), 1u);
  broadcast(s, proto::Pong{}, false, 1);
  EXPECT_EQ(sent<proto::Pong>(s, 1).size(), 1u);
}

// One tick's statistics, measured and sent to everybody at once.
void send_stats(State& s) { state::send_stats(s, measure_stats(s), s.sessions().ids()); }

// Loss is in permille of what was sent: 5 lost of 10 gives 500. With nothing sent the result is 0,
// so there is no division by zero.
TEST(Stats, LossAndJitterTable) {
  auto s = make();
  auto link = connect(s, 1);
  link->round_trip = std::chrono::milliseconds(40);
  send_stats(s);
  auto first = sent<proto::Stats>(s, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].loss_permille, 0u);  // nothing sent
  EXPECT_EQ(first[0].jitter_ms, 0u);      // first pass
  EXPECT_EQ(first[0].rtt_ms, 40u);
  link->stats = {5, 10, 0, 0};
  link->round_trip = std::chrono::milliseconds(48);
  send_stats(s);
  // The first pass's message was already taken out by sent(), so index 0 is the one from this
  // pass.
  auto second = sent<proto::Stats>(s, 1);
  EXPECT_EQ(second[0].loss_permille, 500u);
  EXPECT_EQ(second[0].jitter_ms, 1u);  // (8 + 0) / 8
  // More lost than sent: taken as totals (25 of 20) or as the change since the last pass (20 of
  // 10), the ratio exceeds 1000 and is held there.
  link->stats = {25, 20, 0, 0};
  send_stats(s);
  EXPECT_EQ(sent<proto::Stats>(s, 1)[0].loss_permille, 1000u);
}

// A kick counts for 86,400 seconds, with the end excluded: at 86,399 it still holds, one second
// later it does not.
TEST(Kicked, TwentyFourHours) {
  auto clock = std::make_shared<korvan::ManualClock>();
  State s("t", {}, clock);
  connect(s, 1, kLobbyId, Bytes(32, 7));
  note_kicked(s, 1);
  clock->advance(std::chrono::seconds(86399));
  EXPECT_TRUE(was_kicked_recently(s, 1));
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(was_kicked_recently(s, 1));
  // These bytes differ from those of session 1, so a size of 1 below cannot come from two kicks
  // sharing one entry.
  connect(s, 2, kLobbyId, Bytes(32, 8));
  note_kicked(s, 2);
  EXPECT_EQ(s.kicked().size(), 1u);  // the old one was pruned
}

TEST(ReplaceSession, KickThenCloseWithReplaced) {
  auto s = make();
  std::vector<std::function<void()>> later;
  // Stands in for the timer: the delayed step is stored and run by hand, which lets the test look
  // at the state between the Kick and the close. The client has the Kick queued while its link is
  // still open.
  s.set_replace_delay([&](std::function<void()> f) { later.push_back(std::move(f)); });
  auto link = connect(s, 1);
  replace_session(s, 1);
  auto kicks = sent<proto::Kick>(s, 1);
  ASSERT_EQ(kicks.size(), 1u);
  EXPECT_TRUE(kicks[0].replaced);
  EXPECT_TRUE(link->closes.empty());
  ASSERT_EQ(later.size(), 1u);
  later[0]();
  EXPECT_EQ(link->closes.at(0), std::make_pair(5u, std::string("replaced")));
  replace_session(s, 99);  // absent: ignored
  EXPECT_EQ(later.size(), 1u);
}

// ---- channels ----

TEST(ChannelTree, StartsWithLobbyAndConfiguredPaths) {
  // A path is taken or skipped as a whole, and its names are compared without regard to case.
  // Blanks around a slash are trimmed, so "Games / Team A" is found as "Games/Team A".
  auto s = make({"General", "Lobby/Below", "A/B/C/D/E", "Bad/n\x01me", "Games / Team A", "general"});
  EXPECT_EQ(s.channels().find(1)->info.name, "Lobby");
  EXPECT_EQ(find_by_path(s, "General"), 2u);
  EXPECT_EQ(find_by_path(s, "Lobby/Below"), 3u);
  EXPECT_FALSE(find_by_path(s, "A"));  // five parts: skipped
  EXPECT_TRUE(find_by_path(s, "Games/Team A"));
  // Lobby, General, Lobby/Below, Games and Games/Team A. Skipped paths leave no half-built parents
  // such as A or Bad, while Games is made on the way to Team A.
  EXPECT_EQ(s.channels().size(), 5u);  // "general" resolves to General
  EXPECT_EQ(permanent_paths(s), (std::vector<std::string>{"General", "Lobby/Below", "Games", "Games/Team A"}));
}

// A to D fill the four allowed levels, so a child of D is refused. Parent 1, the Lobby, gets the
// same answer as the absent 77, although a configured path may lie below the Lobby. "Entrée" and
// "entrada" are refused at the top level even though no channel there shows such a name.
TEST(ChannelTree, CreateRefusalsTable) {
  auto s = make();
  auto a = create_channel(s, 0, "A")->id;
  auto b = create_channel(s, a, "B")->id;
  auto c = create_channel(s, b, "C")->id;
  auto d = create_channel(s, c, "D");
  ASSERT_TRUE(d);
  struct Case {
    std::uint32_t parent;
    std::string name;
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {0, std::string(65, 'x'), 260, "invalid channel name"},
      {0, "", 260, "invalid channel name"},
      {0, "a/b", 260, "invalid channel name"},
      {0, "a\tb", 260, "invalid channel name"},
      {0, "LOBBY", 517, "name already exists"},
      {0, "Entr\xc3\xa9" "e", 517, "name already exists"},
      {0, "entrada", 517, "name already exists"},
      {0, "a", 517, "name already exists"},
      {1, "x", 520, "parent channel does not exist"},
      {77, "x", 520, "parent channel does not exist"},
      {d->id, "x", 517, "nested too deep"},
  };
  for (auto& k : cases) {
    auto r = create_channel(s, k.parent, k.name);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().code, k.code) << k.name;
    EXPECT_EQ(r.error().message, k.text) << k.name;
  }
  EXPECT_TRUE(create_channel(s, a, "Lobby"));  // fine below another channel
  // Blanks are trimmed before the length is checked: these 67 characters are accepted as 64.
  auto padded = create_channel(s, 0, "  " + std::string(64, 'y') + " ");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->name, std::string(64, 'y'));
}

TEST(ChannelTree, At256ChannelsTheNextIsRefused) {
  auto s = make();
  // The Lobby counts towards the limit, so 255 new channels bring the tree to 256.
  for (int i = 2; i <= 256; ++i) ASSERT_TRUE(create_channel(s, 0, "c" + std::to_string(i))) << i;
  auto r = create_channel(s, 0, "one more");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "too many channels");
  EXPECT_EQ(create_temp_channel(s, 1, 0, "t").error().message, "too many channels");
}

// The limit counts a session's temporary channels wherever they hang in the tree. Nobody has
// entered these, yet they stay and count: a new temporary channel is not removed just for being
// empty. Session 10 has an allowance of its own.
TEST(ChannelTree, ThreeTemporaryChannelsPerSession) {
  auto s = make();
  auto a = create_channel(s, 0, "A")->id;
  ASSERT_TRUE(create_temp_channel(s, 9, 0, "t1"));
  ASSERT_TRUE(create_temp_channel(s, 9, a, "t2"));
  ASSERT_TRUE(create_temp_channel(s, 9, a, "t3"));
  EXPECT_EQ(create_temp_channel(s, 9, 0, "t4").error().message, "too many temporary channels");
  EXPECT_TRUE(create_temp_channel(s, 10, 0, "t4"));
}

TEST(ChannelTree, RenameTable) {
  auto s = make();
  auto a = create_channel(s, 0, "Alpha")->id;
  ASSERT_TRUE(create_channel(s, 0, "Beta"));
  EXPECT_EQ(rename_channel(s, 1, "X").error().message, "the lobby cannot be renamed");
  EXPECT_EQ(rename_channel(s, 99, "X").error().message, "channel does not exist");
  EXPECT_EQ(rename_channel(s, a, "beta").error().message, "name already exists");
  EXPECT_EQ(rename_channel(s, a, "").error().code, 260u);
  // A channel may change the case of its own name, so the duplicate check has to leave out the
  // channel being renamed.
  EXPECT_EQ(rename_channel(s, a, "ALPHA")->name, "ALPHA");
}

// When person 1 leaves Inner, it is empty and goes; Outer then has neither people nor children and
// goes too. The child is announced before its parent, so a client does not hold a channel whose
// parent is already gone.
TEST(ChannelTree, EmptyTemporaryChannelsGoDeepestFirst) {
  auto s = make();
  auto perm = create_channel(s, 0, "Perm")->id;
  auto outer = create_temp_channel(s, 1, perm, "Outer")->id;
  auto inner = create_temp_channel(s, 1, outer, "Inner")->id;
  connect(s, 1, inner);
  connect(s, 2, 1);
  // Gives Perm a group, so that its end can be seen after the move.
  ASSERT_EQ(group::upload(s, perm, at(0), Bytes{1}, true), group::Upload::accepted);
  move_person(s, 1, 1);
  auto removes = sent<proto::ChannelRemove>(s, 2);
  ASSERT_EQ(removes.size(), 2u);
  EXPECT_EQ(removes[0].id, inner);
  EXPECT_EQ(removes[1].id, outer);
  EXPECT_TRUE(s.channels().contains(perm));
  EXPECT_FALSE(group::of(s, perm)->exists());  // a permanent parent only loses its group
}

// The mover first learns that it is somewhere else and then that its old channel is gone. In the
// other order its client would for a moment sit in a channel that no longer exists.
TEST(ChannelTree, MoverStateComesBeforeTheRemove) {
  auto s = make();
  auto t = create_temp_channel(s, 1, 0, "Mine")->id;
  connect(s, 1, t);
  move_person(s, 1, 1);
  auto items = queue_of(s, 1).take_all();
  ASSERT_GE(items.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<proto::UserState>(items[0].body()));
  EXPECT_TRUE(std::holds_alternative<proto::ChannelRemove>(items[1].body()));
}

TEST(ChannelTree, RemoveSubtreeFromTheEndAndFreedIdsInheritNothing) {
  auto s = make();
  auto a = create_channel(s, 0, "A")->id;
  auto b = create_channel(s, a, "B")->id;
  auto c = create_channel(s, b, "C")->id;
  connect(s, 1);
  // The target names C and the Lobby. Removing C must take it out of this list, because the freed
  // id can later belong to another channel.
  ASSERT_TRUE(set_whisper_target(s, 1, proto::WhisperTarget{1, {c, 1}, {}}));
  EXPECT_EQ(subtree(s, a), (std::vector<std::uint32_t>{a, b, c}));
  // subtree() lists parents first and the removal works from the end, so children go before
  // parents. The Lobby's id in the list is passed over.
  EXPECT_EQ(remove_channels(s, {a, b, c, 1}), (std::vector<std::uint32_t>{c, b, a}));
  EXPECT_EQ(s.whispers().find(whisper_key(1, 1))->channels, std::vector<std::uint32_t>{1});
  EXPECT_EQ(create_channel(s, 0, "New")->id, a);  // ids are reused
}

// Tries the Lobby against direct removal, removal through its own subtree, becoming empty and a
// rename.
TEST(ChannelTree, TheLobbyAlwaysExists) {
  auto s = make({"General"});
  connect(s, 1, kLobbyId);
  EXPECT_TRUE(remove_channels(s, {kLobbyId}).empty());
  EXPECT_TRUE(remove_channels(s, subtree(s, kLobbyId)).empty());
  move_person(s, 1, 2);  // the Lobby empties
  EXPECT_TRUE(sent<proto::ChannelRemove>(s, 1).empty());
  EXPECT_FALSE(rename_channel(s, kLobbyId, "Hall"));
  ASSERT_TRUE(s.channels().contains(kLobbyId));
  EXPECT_EQ(channel_tree(s).channels.at(0).name, "Lobby");
}

// Channels go by two ways, an explicit removal and a temporary channel running empty, and both
// must clean the whisper targets. Keep has id 2, Gone 3 and Temp 4. A target whose channel list
// becomes empty stays in place while it still names people.
TEST(ChannelTree, ARemovedChannelLeavesEveryWhisperTarget) {
  auto s = make({"Keep"});
  auto keep = *find_by_path(s, "Keep");
  auto gone = create_channel(s, 0, "Gone")->id;
  auto temp = create_temp_channel(s, 3, 0, "Temp")->id;
  connect(s, 1);
  connect(s, 2);
  connect(s, 3, temp);
  ASSERT_TRUE(set_whisper_target(s, 1, proto::WhisperTarget{1, {gone, keep, temp}, {}}));
  ASSERT_TRUE(set_whisper_target(s, 1, proto::WhisperTarget{2, {temp}, {2}}));
  ASSERT_TRUE(set_whisper_target(s, 2, proto::WhisperTarget{5, {gone}, {1}}));
  EXPECT_EQ(remove_channels(s, {gone}), std::vector<std::uint32_t>{gone});
  move_person(s, 3, keep);  // the temporary channel empties and goes
  ASSERT_FALSE(s.channels().contains(temp));
  struct Case {
    std::uint32_t key;
    std::vector<std::uint32_t> channels;
  } cases[] = {{whisper_key(1, 1), {keep}}, {whisper_key(1, 2), {}}, {whisper_key(2, 5), {}}};
  for (auto& c : cases) EXPECT_EQ(s.whispers().find(c.key)->channels, c.channels) << c.key;
  // A new channel that reuses an old id is reached by nobody's whisper.
  auto reused = create_channel(s, 0, "Reused")->id;
  // 3 and 4 are both free and the smallest is taken. Had target 5 of session 2 kept the 3, session
  // 3 would now be one of its recipients.
  EXPECT_EQ(reused, gone);
  move_person(s, 3, reused);
  EXPECT_FALSE(s.whispers().find(whisper_key(2, 5))->recipients.contains(3));
  EXPECT_FALSE(s.whispers().find(whisper_key(1, 1))->recipients.contains(3));
}

// The ids saved with the paths come back at the next start; a path without
// a usable one takes the smallest id that no saved path keeps.
TEST(ChannelTree, SavedIdsComeBackWithTheirPaths) {
  // Usable saved ids are settled before any new one is given: 2, 4, 9 and 5 are kept and Gone's 3
  // is set aside. New has no saved id, Lobby/Below asks for the Lobby's 1, Twin repeats Echo's 4
  // and Big's 300 is not accepted. In list order they get 6, 7, 8 and, since 9 is taken, 10.
  const std::vector<std::string> paths = {"General", "Echo", "Echo/Deep", "Fox", "New", "Lobby/Below", "Twin", "Big"};
  const server::ChannelIds saved = {{"General", 2}, {"Echo", 4},        {"Echo/Deep", 9}, {"Fox", 5},
                                    {"Gone", 3},    {"Lobby/Below", 1}, {"Twin", 4},      {"Big", 300}};
  State s("Test", paths, korvan::system_clock(), saved);
  const server::ChannelIds want = {{"General", 2}, {"Echo", 4},        {"Echo/Deep", 9}, {"Fox", 5},
                                   {"New", 6},     {"Lobby/Below", 7}, {"Twin", 8},      {"Big", 10}};
  EXPECT_EQ(permanent_ids(s), want);
  EXPECT_EQ(permanent_paths(s), paths) << "the order stays that of the list";
  // Gone's 3 stays its own while this run leaves it out, until the run's
  // channels are saved over it; then it is free like any other.
  EXPECT_EQ(create_channel(s, 0, "Later")->id, 11u) << "the smallest id neither used nor set aside";
  release_set_aside(s);
  EXPECT_EQ(create_channel(s, 0, "Later still")->id, 3u) << "once released, the smallest free id";
}

// Options are reported by path, and a channel left at its defaults, such as Game 1 here, is not
// listed. An unknown id has an empty path.
TEST(ChannelTree, PathsAndOptions) {
  auto s = make({"Game 1/Team A"});
  auto team = *find_by_path(s, "Game 1/Team A");
  EXPECT_EQ(channel_path(s, team), "Game 1/Team A");
  EXPECT_EQ(channel_path(s, 99), "");
  ASSERT_TRUE(set_channel_options(s, team, {std::nullopt, 1, {}, false}));
  auto opts = channel_options(s);
  ASSERT_EQ(opts.size(), 1u);
  EXPECT_EQ(opts.at("Game 1/Team A").min_role, 1u);
}

// Bit 6 of the rights passes whatever the other values are (code 0). Next the rank must reach
// min_role, or the code is 3; the last row shows that holding an allowed role does not make up for
// a low rank. With an empty allowed list the rank is enough (2); otherwise a held role must be on
// the list (1), or the code is 4.
TEST(Access, Table) {
  struct Case {
    std::uint64_t rights;
    std::uint32_t rank;
    std::vector<std::uint32_t> held;
    std::uint32_t min_role;
    std::vector<std::uint32_t> allowed;
    int code;
  } cases[] = {
      {1u << 6, 0, {}, 3, {5}, 0}, {0, 1, {5}, 1, {4, 5}, 1}, {0, 1, {6}, 0, {5}, 4},
      {0, 1, {}, 1, {}, 2},        {0, 0, {}, 1, {}, 3},      {0, 0, {5}, 1, {5}, 3},
  };
  for (auto& c : cases) EXPECT_EQ(access::check(c.rights, c.rank, c.held, c.min_role, c.allowed).code, c.code);
  // Of the allowed 4 and 5 only the held 5 is reported.
  EXPECT_EQ(access::check(0, 1, {5}, 1, {4, 5}).matching, std::vector<std::uint32_t>{5});
}

// ---- whisper targets ----

TEST(Whisper, BoundsTable) {
  // Both ends of 1 to 31 and the full 32 channels and 64 people are accepted. The lists repeat one
  // id, so the limits count entries, not distinct ids. Neither the whisperer nor those ids exist
  // here, and that alone is no error.
  auto s = make();
  struct Case {
    std::uint32_t id;
    std::size_t channels, sessions;
    const char* error;
  } cases[] = {{0, 1, 0, "whisper target must be 1-31"},
               {32, 1, 0, "whisper target must be 1-31"},
               {31, 32, 64, nullptr},
               {1, 33, 0, "too many channels or people"},
               {1, 0, 65, "too many channels or people"}};
  for (auto& c : cases) {
    auto r = set_whisper_target(s, 1, proto::WhisperTarget{c.id, std::vector<std::uint32_t>(c.channels, 2),
                                                           std::vector<std::uint32_t>(c.sessions, 3)});
    if (c.error)
      EXPECT_EQ(r.error().message, c.error);
    else
      EXPECT_TRUE(r);
  }
}

// Follows one target through its life: recipients gathered from a channel and from names, a group
// keyed by the whisper key, people leaving and joining, and the final drop. Someone no longer
// reached gets an upload with empty group info; someone newly reached gets the current info.
TEST(Whisper, RecipientsFollowPeopleAndChannels) {
  auto s = make({"Room"});
  connect(s, 1, 2);  // the whisperer is in Room
  connect(s, 2, 2);
  connect(s, 3, 1);
  ASSERT_TRUE(set_whisper_target(s, 1, proto::WhisperTarget{4, {2}, {2, 3}}));
  refresh_whisper_routes(s);
  auto key = whisper_key(1, 4);
  EXPECT_EQ(s.whispers().find(key)->recipients, (std::set<std::uint32_t>{2, 3}));  // no self, no duplicates
  set_self(s, 3, false, true);
  // Session 3 is still among the stored recipients, but after set_self with the last flag on,
  // whisper_recipients leaves it out.
  EXPECT_EQ(whisper_recipients(s, 1, 4).size(), 1u);
  ASSERT_EQ(group::upload(s, key, at(0), Bytes{1, 2}, true), group::Upload::accepted);
  // Empties the queue, so that what is read after the move was caused by the changes below.
  sent<proto::GroupInfoUpload>(s, 2);
  // 2 leaves the whisper's channel but stays named in sessions; drop that name.
  ASSERT_TRUE(set_whisper_target(s, 1, proto::WhisperTarget{4, {2}, {3}}));
  move_person(s, 2, 1);
  auto gone = sent<proto::GroupInfoUpload>(s, 2);
  ASSERT_FALSE(gone.empty());
  EXPECT_TRUE(gone.back().group_info.empty());
  connect(s, 4, 1);
  move_person(s, 4, 2);
  auto info = sent<proto::GroupInfoUpload>(s, 4);
  bool got_info = std::any_of(info.begin(), info.end(), [&](auto& m) { return m.channel == key && !m.group_info.empty(); });
  EXPECT_TRUE(got_info);
  drop_whisper_targets(s, 1);
  EXPECT_TRUE(s.whispers().empty());
  EXPECT_TRUE(sent<proto::GroupInfoUpload>(s, 3).back().group_info.empty());
}

// Empty lists mean removal. Removing a target that was never set succeeds and must stay silent.
TEST(Whisper, EmptyListsRemoveAndMissingRemoveSendsNothing) {
  auto s = make();
  connect(s, 1);
  connect(s, 2);
  ASSERT_TRUE(set_whisper_target(s, 1, proto::WhisperTarget{2, {}, {}}));
  EXPECT_EQ(queue_of(s, 2).size(), 0u);
  ASSERT_TRUE(set_whisper_target(s, 1, proto::WhisperTarget{2, {}, {2}}));
  refresh_whisper_routes(s);
  ASSERT_TRUE(set_whisper_target(s, 1, proto::WhisperTarget{2, {}, {}}));
  EXPECT_EQ(sent<proto::GroupInfoUpload>(s, 2).size(), 1u);
}

// ---- groups ----

TEST(Groups, OneCommitPerEpochAndWaitersGetTheNextUpload) {
  // A group starts with a create upload at epoch 0. An accepted commit moves it on by one epoch
  // and leaves it without group info until a member uploads the info of that epoch. accept_commit
  // returns something that tests true when the commit is refused.
  auto s = make();
  connect(s, 1);
  connect(s, 2);
  group::request(s, 1, 1);
  EXPECT_TRUE(sent<proto::GroupInfoUpload>(s, 1).at(0).group_info.empty());  // no group yet
  EXPECT_EQ(group::upload(s, 1, at(1), Bytes{9}, true), group::Upload::refused);  // create at epoch 1
  ASSERT_EQ(group::upload(s, 1, at(0), Bytes{9}, true), group::Upload::accepted);
  EXPECT_EQ(group::upload(s, 1, at(0), Bytes{9}, true), group::Upload::refused);  // exists already
  for (std::uint64_t e = 0; e < 4; ++e) {
    ASSERT_FALSE(group::accept_commit(s, 1, at(e + 1)));
    ASSERT_EQ(group::upload(s, 1, at(e + 1), Bytes{9}, false), group::Upload::accepted);
  }
  EXPECT_FALSE(group::accept_commit(s, 1, at(5)));
  // The group is already at epoch 5, so the second of two competing commits loses.
  EXPECT_TRUE(group::accept_commit(s, 1, at(5)));
  group::request(s, 2, 1);  // no info after the commit: waits, 1 is asked
  EXPECT_EQ(sent<proto::GroupInfoRequest>(s, 1).size(), 1u);
  // Info of epoch 4 is stale and must not reach the waiting session 2, which would join an epoch
  // that has passed.
  EXPECT_EQ(group::upload(s, 1, at(4), Bytes{8}, false), group::Upload::refused);
  ASSERT_EQ(group::upload(s, 1, at(5), Bytes{7}, false), group::Upload::accepted);
  auto got = sent<proto::GroupInfoUpload>(s, 2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].epoch, 5u);
  // Another tree of the same epoch, or a commit of another group, changes nothing.
  EXPECT_EQ(group::upload(s, 1, at(5, 1), Bytes{6}, false), group::Upload::forged);
  EXPECT_EQ(group::of(s, 1)->group_info(), Bytes{7});
  // The epoch would fit, but the group id is 8 instead of 7.
  EXPECT_TRUE(group::accept_commit(s, 1, {Bytes{8}, 6, Bytes{0}}));
  EXPECT_EQ(group::of(s, 1)->epoch(), 5u);
}

// What a session was sent of the group messages, taken from its queue.
struct GroupMail {
  std::vector<proto::GroupInfoUpload> uploads;
  std::size_t requests = 0;
};
// Picks both kinds out of one take_all, so counting the requests does not cost the uploads.
GroupMail group_mail(State& s, std::uint32_t id) {
  GroupMail m;
  for (auto& item : queue_of(s, id).take_all()) {
    if (auto* u = std::get_if<proto::GroupInfoUpload>(&item.body())) m.uploads.push_back(*u);
    if (std::holds_alternative<proto::GroupInfoRequest>(item.body())) ++m.requests;
  }
  return m;
}

// Nobody else could upload it, so the lone requester would wait for ever.
TEST(Groups, ALoneRequesterWithoutGroupInfoStartsTheGroupAnew) {
  auto s = make();
  connect(s, 1);
  ASSERT_EQ(group::upload(s, 1, at(0), Bytes{9}, true), group::Upload::accepted);
  ASSERT_FALSE(group::accept_commit(s, 1, at(1)));  // no group info after the commit
  // The only member asks for info that it would itself have to supply. The answer is the same
  // empty upload as for a channel without a group, and the waiting list is cleared.
  group::request(s, 1, 1);
  const auto got = group_mail(s, 1);
  EXPECT_EQ(got.requests, 0u);
  ASSERT_EQ(got.uploads.size(), 1u);
  EXPECT_TRUE(got.uploads[0].group_info.empty());
  EXPECT_FALSE(group::of(s, 1)->exists());
  EXPECT_TRUE(group::of(s, 1)->waiting().empty());
}

// Those waiting hold no group and are never asked. When the member asked for
// the info leaves, the next one that could upload it is asked, or, with none,
// those waiting start the group anew.
TEST(Groups, WhenTheMemberAskedLeavesTheNextIsAskedOrTheWaitersStartAnew) {
  // Session 4 never asks for the info, so it counts as a member that may hold the group; 2 and 3
  // rule themselves out by asking.
  for (const bool holder_stays : {true, false}) {
    SCOPED_TRACE(holder_stays ? "another member stays" : "only waiters stay");
    auto s = make();
    for (std::uint32_t id : {1u, 2u, 3u}) connect(s, id);
    if (holder_stays) connect(s, 4);
    ASSERT_EQ(group::upload(s, 1, at(0), Bytes{9}, true), group::Upload::accepted);
    ASSERT_FALSE(group::accept_commit(s, 1, at(1)));
    group::request(s, 3, 1);
    group::request(s, 2, 1);
    EXPECT_EQ(group_mail(s, 1).requests, 2u);
    for (std::uint32_t id : {2u, 3u}) EXPECT_EQ(group_mail(s, id).requests, 0u) << id;
    // Session 1 is erased before leave_channel looks for somebody else to ask.
    erase_session(s, 1);
    leave_channel(s, 1, 1);
    for (std::uint32_t id : {2u, 3u}) {
      const auto got = group_mail(s, id);
      EXPECT_EQ(got.uploads.size(), holder_stays ? 0u : 1u) << id;
      for (auto& u : got.uploads) EXPECT_TRUE(u.group_info.empty()) << id;
      EXPECT_EQ(got.requests, 0u) << id;
    }
    EXPECT_EQ(group::of(s, 1)->exists(), holder_stays);
    if (holder_stays) {
      // Session 1 was asked once for each waiter; here a single request serves both.
      EXPECT_EQ(group_mail(s, 4).requests, 1u);
    }
  }
}

// ---- people ----

TEST(Priority, Table) {
  // The duration is in minutes: 5 gives 300 seconds, 5000 is cut to a day, and 0 stands for no
  // end. Switching off gives 0 whatever the duration. The clock stands still, so the end times can
  // be compared exactly.
  auto clock = std::make_shared<korvan::ManualClock>();
  server::SharedState shared("t", std::vector<std::string>{}, clock);
  shared.with([](State& s) { connect(s, 1); });
  auto now = clock->unix_seconds();
  EXPECT_EQ(set_priority(shared, 1, true, 5)->priority_until, now + 300);
  EXPECT_EQ(set_priority(shared, 1, true, 5000)->priority_until, now + 86400);
  EXPECT_EQ(set_priority(shared, 1, true, 0)->priority_until, server::kPriorityForever);
  EXPECT_EQ(set_priority(shared, 1, false, 5)->priority_until, 0u);
  EXPECT_FALSE(set_priority(shared, 2, true, 5));
}

// One minute is checked at 59 and at 60 seconds.
TEST(Priority, ExpiresAtItsSecondAndForeverNever) {
  auto clock = std::make_shared<korvan::ManualClock>();
  server::SharedState shared("t", std::vector<std::string>{}, clock);
  shared.with([](State& s) {
    connect(s, 1);
    connect(s, 2);
  });
  set_priority(shared, 1, true, 1);
  set_priority(shared, 2, true, 0);
  // Clears the messages that set_priority caused, so that those seen later come from the expiry.
  shared.with([](State& s) {
    sent<proto::UserState>(s, 1);
    sent<proto::UserState>(s, 2);
  });
  clock->advance(std::chrono::seconds(59));
  shared.with([](State& s) {
    expire_priority(s);
    EXPECT_TRUE(sent<proto::UserState>(s, 1).empty());  // a second early
  });
  clock->advance(std::chrono::seconds(1));
  shared.with([](State& s) {
    expire_priority(s);
    EXPECT_EQ(user_of(s, 1).priority_until, 0u);
    EXPECT_EQ(user_of(s, 2).priority_until, server::kPriorityForever);
    auto seen = sent<proto::UserState>(s, 1);
    // One message, about session 1: the endless priority of session 2 is not announced again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].session, 1u);
  });
}

}  // namespace
}  // namespace korvan::state
