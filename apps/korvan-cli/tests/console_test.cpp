/*
 * Drives the console's text side without a terminal: handle_line turns a typed line into output, a
 * command or both, and show_event turns a client event into the text to print. Both work on a
 * ConsoleState, which carries what events reported over to later lines, so /users and /stats are
 * checked after a view or a measurement was fed in. The order of calls within such a test
 * therefore matters. end_text and trust_answer take no state and are checked from plain lists.
 */
#include <gtest/gtest.h>

#include "console.hpp"

namespace korvan::cli {
namespace {

using namespace client;

// A view in which oneself is session 7, in General together with Ann (8), while the Lobby is
// empty. members is just the number reported and need not match the two users listed. current is
// not set, so a test that depends on it must set it.
SessionView view_of(bool secured, std::uint64_t members) {
  SessionView v;
  v.session = 7;
  v.secured = secured;
  v.members = members;
  ChannelView lobby;
  lobby.id = 1;
  lobby.name = "Lobby";
  ChannelView general;
  general.id = 2;
  general.name = "General";
  UserView me, ann;
  me.session = 7;
  me.name = "Me";
  me.short_ = "AAAAAAAAAA";
  ann.session = 8;
  ann.name = "Ann";
  ann.short_ = "BBBBBBBBBB";
  // The assignment copies, so both users must be filled in by now; the same goes for the two
  // channels on the next line.
  general.users = {me, ann};
  v.channels = {lobby, general};
  return v;
}

TEST(SlashCommands, Table) {
  struct Case {
    std::string line;
    // Empty when the line leads to no command, as with /users, /stats, blank lines and mistakes.
    std::optional<Command> command;
    std::string output;
  };
  const std::string usage = "Usage: /join <channel number>\n";
  const std::string list = "Commands: /join <nr>, /users, /mute, /deaf, /stats, /quit\n";
  // Blanks around the line are dropped and the first word must match a command exactly: /Quit and
  // /joinx are unknown and give the list, while /quit ignores the words after it. A channel number
  // has to fit 32 bits, so 4294967295 joins and 4294967296 gives the usage line. A line that does
  // not begin with a slash is chat, even if a command stands further on in it.
  const Case cases[] = {
      {"/q", cmd::Disconnect{}, ""},
      {"/quit", cmd::Disconnect{}, ""},
      {"/quit now please", cmd::Disconnect{}, ""},
      {"  /quit  ", cmd::Disconnect{}, ""},
      {"/Quit", std::nullopt, list},
      {"/help", std::nullopt, list},
      {"/join", std::nullopt, usage},
      {"/join abc", std::nullopt, usage},
      {"/join -1", std::nullopt, usage},
      {"/join 4294967296", std::nullopt, usage},
      {"/join +7", cmd::Join{7, std::nullopt}, ""},
      {"/join    3   ", cmd::Join{3, std::nullopt}, ""},
      {"/join 4294967295", cmd::Join{4294967295u, std::nullopt}, ""},
      {"/stats", std::nullopt, "Ping: -\n"},
      {"/users", std::nullopt, ""},
      {"   ", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"  hello  ", cmd::Chat{"hello", std::nullopt}, ""},
      {"hello /join 3", cmd::Chat{"hello /join 3", std::nullopt}, ""},
      {"/joinx 3", std::nullopt, list},
  };
  for (const auto& c : cases) {
    // A fresh state for each row: no view has arrived, so /users prints nothing, and no
    // measurement, so /stats has just a dash.
    ConsoleState state;
    auto r = handle_line(c.line, state);
    EXPECT_EQ(r.output, c.output) << "[" << c.line << "]";
    // ASSERT and not EXPECT, because the lines below dereference r.command, which must not happen
    // when it is empty.
    ASSERT_EQ(r.command.has_value(), c.command.has_value()) << "[" << c.line << "]";
    if (c.command) {
      // The index tells the kind of command. EXPECT lets the test run on after a mismatch;
      // std::get on the other kind would then throw, which gtest reports as a failure too.
      EXPECT_EQ(r.command->index(), c.command->index()) << c.line;
      if (auto* j = std::get_if<cmd::Join>(&*r.command)) {
        EXPECT_EQ(j->channel, std::get<cmd::Join>(*c.command).channel);
      }
      if (auto* ch = std::get_if<cmd::Chat>(&*r.command)) {
        EXPECT_EQ(ch->text, std::get<cmd::Chat>(*c.command).text);
        // A typed line has no way to quote a message, so the quote must stay empty.
        EXPECT_FALSE(ch->quote);
      }
    }
  }
}

TEST(SlashCommands, MuteAndDeafFlipTheirFlags) {
  // One state for all the calls: the second /mute has to reverse the first. Text and command both
  // give the new setting, so "Microphone off" goes with on == true for the mute.
  ConsoleState state;
  auto first = handle_line("/mute", state);
  EXPECT_EQ(first.output, "Microphone off\n");
  EXPECT_TRUE(std::get<cmd::SetMute>(*first.command).on);
  auto second = handle_line("/mute", state);
  EXPECT_EQ(second.output, "Microphone on\n");
  EXPECT_FALSE(std::get<cmd::SetMute>(*second.command).on);
  // /deaf has a flag of its own and starts from sound on, whatever /mute did before.
  auto deaf = handle_line("/deaf", state);
  EXPECT_EQ(deaf.output, "Sound off\n");
  EXPECT_TRUE(std::get<cmd::SetDeaf>(*deaf.command).on);
}

TEST(SlashCommands, UsersAndStatsFollowTheEvents) {
  ConsoleState state;
  // A view prints nothing by itself; it is kept in the state for a later /users.
  EXPECT_EQ(show_event(view_of(false, 1), state), "");
  EXPECT_EQ(handle_line("/users", state).output,
            "1 Lobby\n2 General\n    Me (AAAAAAAAAA)\n    Ann (BBBBBBBBBB)\n");
  // A sub-channel stands under its parent, its people under it.
  auto nested = view_of(false, 1);
  ChannelView quake;
  quake.id = 5;
  quake.name = "Quake";
  quake.parent = 2;
  // The depth sets the indent: at depth 1 the channel begins two spaces in and its people six,
  // against none and four at depth 0.
  quake.depth = 1;
  // Ann is copied before the next line removes her from General; the other way round, users[1]
  // would no longer exist.
  quake.users = {nested.channels[1].users[1]};
  nested.channels[1].users.pop_back();
  nested.channels.push_back(quake);
  show_event(nested, state);
  EXPECT_EQ(handle_line("/users", state).output, "1 Lobby\n2 General\n    Me (AAAAAAAAAA)\n  5 Quake\n      Ann (BBBBBBBBBB)\n");
  // Without a round trip time the ping stays a dash, but loss and jitter are shown as soon as one
  // Stats event has come. Loss keeps one decimal, so 0 reads "0.0%".
  EXPECT_EQ(show_event(ev::Stats{std::nullopt, 2.5f, 4, false}, state), "");
  EXPECT_EQ(handle_line("/stats", state).output, "Ping: -, loss 2.5%, jitter 4 ms\n");
  show_event(ev::Stats{12, 0.0f, 0, false}, state);
  EXPECT_EQ(handle_line("/stats", state).output, "Ping: 12 ms, loss 0.0%, jitter 0 ms\n");
}

TEST(ConsoleEvents, SecuredIsShownOnTheChangeOnly) {
  ConsoleState state;
  EXPECT_EQ(show_event(view_of(true, 2), state), "");  // the first view never says it
  EXPECT_EQ(show_event(view_of(true, 2), state), "");
  EXPECT_EQ(show_event(view_of(false, 2), state), "");
  // The message needs a step from unsecured to secured after the first view. A repeated secured
  // view and the step back to unsecured are silent. One member takes the singular, 0 and 3 the
  // plural.
  EXPECT_EQ(show_event(view_of(true, 1), state), "Channel secured (1 member).\n");
  // Back to unsecured first, or the next secured view would be no change and print nothing.
  show_event(view_of(false, 0), state);
  EXPECT_EQ(show_event(view_of(true, 0), state), "Channel secured (0 members).\n");
  show_event(view_of(false, 3), state);
  EXPECT_EQ(show_event(view_of(true, 3), state), "Channel secured (3 members).\n");
}

// Arrived in the Lobby with channel 2 asked for: a rank that may not switch
// is told once why it stays, the others nothing.
TEST(ConsoleEvents, AJoinTheRankMayNotMakeIsExplainedOnce) {
  // Builds a view whose current channel is the Lobby. With me_shown false the tree lists oneself
  // nowhere, the moment between arriving and being shown.
  auto in_lobby = [](std::vector<std::string_view> rights, bool me_shown) {
    SessionView v = view_of(false, 1);
    v.current = 1;
    v.my_rights = std::move(rights);
    // view_of puts oneself first in General, so this takes out "Me" and leaves Ann.
    v.channels[1].users.erase(v.channels[1].users.begin());
    if (me_shown) {
      UserView me;
      me.session = 7;
      me.name = "Me";
      v.channels[0].users.push_back(me);
    }
    return v;
  };
  // Only the first row has both conditions: a wanted channel other than the Lobby and no
  // switch_channel right. The second may switch, and the third asked for the channel it is already
  // in.
  const struct {
    std::uint32_t wanted;
    std::vector<std::string_view> rights;
    const char* said;
  } cases[] = {
      {2, {"speak"}, "Staying in Lobby: your role cannot switch channels\n"},
      {2, {"switch_channel", "speak"}, ""},
      {1, {"speak"}, ""},
  };
  for (const auto& c : cases) {
    ConsoleState state;
    // The wanted channel is set before the first view comes in. The complete view is then shown
    // twice, to prove that the sentence is not repeated.
    state.join_channel = c.wanted;
    EXPECT_EQ(show_event(in_lobby(c.rights, false), state), "");  // the tree does not show oneself yet
    EXPECT_EQ(show_event(in_lobby(c.rights, true), state), c.said) << c.wanted;
    EXPECT_EQ(show_event(in_lobby(c.rights, true), state), "");
  }
}

TEST(ConsoleEvents, TalkingPrintsNewSpeakersOnly) {
  ConsoleState state;
  EXPECT_EQ(show_event(ev::Talking{{8}, {}}, state), "");  // no view yet
  EXPECT_EQ(state.talking, std::vector<std::uint32_t>{8});
  // The speaker was remembered although no view could give a name. Without this clear, 8 would
  // count as already talking and the next event would not name Ann.
  state.talking.clear();
  show_event(view_of(true, 2), state);
  // 7 is oneself and 99 is in no channel, so Ann is the only one announced.
  EXPECT_EQ(show_event(ev::Talking{{7, 8, 99}, {}}, state), "  > Ann is talking\n");
  EXPECT_EQ(show_event(ev::Talking{{8}, {}}, state), "");
  // An event replaces the whole list of speakers. The empty one makes Ann a new speaker again, so
  // the next event names her a second time.
  EXPECT_EQ(show_event(ev::Talking{{}, {}}, state), "");
  EXPECT_EQ(show_event(ev::Talking{{8}, {}}, state), "  > Ann is talking\n");
}

// These three helpers set just the fields that the printed line needs and leave the others at
// their defaults, so that a table row can build its event in one expression.
ev::Chat chat(std::string from, std::string text) {
  ev::Chat c;
  c.from = std::move(from);
  c.text = std::move(text);
  return c;
}
// With me set the line names the peer, as in "[private -> Bob]"; without it the sender, as in
// "[private Bob]".
ev::Private private_chat(std::string peer, std::string from, std::string text, bool me) {
  ev::Private p;
  p.peer_name = std::move(peer);
  p.from = std::move(from);
  p.text = std::move(text);
  p.me = me;
  return p;
}
ev::Image image(std::string from, std::uint32_t w, std::uint32_t h) {
  ev::Image i;
  i.from = std::move(from);
  i.width = w;
  i.height = h;
  return i;
}

TEST(ConsoleEvents, Texts) {
  // The rows share one state and no view is fed in, so each text must come from its event alone.
  ConsoleState s;
  struct Case {
    UiEvent event;
    std::string text;
  };
  // Empty fields drop their part of the text. An announcement with version 1.7.0, 5 seconds, "Bye"
  // and "Boss" gives the update line first and then "*** Boss: Bye"; without a version only the
  // message is left, and without a sender the name and colon go. An invite without a browser link
  // is one line. The trust question ends in a blank and not a line break, so the answer is typed
  // behind it; a file name in its third field puts the warning in front.
  const Case cases[] = {
      {ev::WebCert{}, ""},
      {ev::Announcement{"", "", "1.7.0", 60}, "*** Server updates to 1.7.0 in 60 s\n"},
      {ev::Announcement{"", "Bye", "", 0}, "*** Bye\n"},
      {ev::Announcement{"Boss", "Bye", "1.7.0", 5}, "*** Server updates to 1.7.0 in 5 s\n*** Boss: Bye\n"},
      {ev::Invite{"c", "", "korvan://x", "", ""}, "Invite for the app: korvan://x\n"},
      {ev::Invite{"c", "https://b", "korvan://x", "", ""},
       "Invite for the app: korvan://x\nInvite for a browser: https://b\n"},
      {ev::Phase{Phase::resolving, "host"}, "Looking up address host ...\n"},
      {ev::Phase{Phase::connecting, "1.2.3.4:5"}, "Connecting to 1.2.3.4:5 ...\n"},
      {ev::Phase{Phase::logging_in, ""}, "Logging in ...\n"},
      {ev::Phase{Phase::securing, ""}, "Agreeing on channel keys ...\n"},
      {ev::Trust{"h", "FP", ""}, "Trust this server? Its fingerprint is FP [y/N] "},
      {ev::Trust{"h", "FP", "/d/known_servers.txt.bad"},
       "WARNING: /d/known_servers.txt.bad cannot be read, so the keys of the servers you know cannot be checked.\nThis "
       "may not be the server you expect. Nothing is remembered until that file is repaired or removed.\nTrust this "
       "server? Its fingerprint is FP [y/N] "},
      {ev::KeyChanged{"h:1", "OLD", "NEW"},
       "WARNING: the key of h:1 has changed!\n  known:   OLD\n  now:     NEW\nSomeone may be in between. If the "
       "server really was set up again, remove\nthe line for h:1 from known_servers.txt in the data folder.\n"},
      {ev::LoggedIn{"Party", "MYID", "SRV"}, "Logged in to \"Party\". Your identity: MYID\n"},
      {ev::Waiting{}, "Waiting for a moderator to let you in ...\n"},
      {ev::DirectLink{"x"}, ""},
      {chat("Ann", "hi"), "[Ann] hi\n"},
      {private_chat("Bob", "Me", "psst", true), "[private -> Bob] psst\n"},
      {private_chat("Me", "Bob", "psst", false), "[private Bob] psst\n"},
      {image("Ann", 640, 480), "[Ann] (image 640x480; only visible in the app)\n"},
      {ev::Notice{NoticeKind::connected, "Ann", "General", ""}, "Ann connected (General)\n"},
      {ev::Notice{NoticeKind::arrived, "Ann", "", ""}, "Ann joined this channel\n"},
      {ev::Notice{NoticeKind::moved, "Ann", "AFK", ""}, "Ann moved to AFK\n"},
      {ev::Notice{NoticeKind::left, "Ann", "", ""}, "Ann left\n"},
      {ev::Notice{NoticeKind::server_error, "", "", "no"}, "Server: no\n"},
      {ev::Notice{NoticeKind::not_sent, "", "", "too big"}, "Not sent: too big\n"},
      {ev::Notice{NoticeKind::image_refused, "Ann", "", "bad"}, "Image from Ann not shown: bad\n"},
      {ev::Notice{NoticeKind::role_changed, "", "", "Mod"}, "Your role is now Mod\n"},
      {ev::Notice{NoticeKind::waiting, "Ann", "", ""}, "Ann is waiting to be admitted\n"},
      {ev::Level{}, ""},
      {ev::AudioError{AudioDevice::input, "audio: no microphone found"}, "Microphone: audio: no microphone found\n"},
      {ev::AudioError{AudioDevice::output, "gone"}, "Speaker: gone\n"},
  };
  // All rows fail on this one line, so the event's name is added to tell which it was.
  for (const auto& c : cases) EXPECT_EQ(show_event(c.event, s), c.text) << event_name(c.event);
}

TEST(ConsoleEvents, EndTexts) {
  // Reason, detail and expected text. What the detail holds depends on the reason: the address for
  // a timeout, the server's words for a refusal or a kick, the entire text for failed. The timeout
  // text takes the port from the address: "[::1]:40000" gives 40000, since the colons within the
  // brackets belong to the host, and "relay" has none and gives 33700. A kick without detail also
  // loses its colon.
  const std::tuple<EndReason, std::string, std::string> cases[] = {
      {EndReason::disconnected, "", "Disconnected"},
      {EndReason::cancelled, "", "Connecting cancelled"},
      {EndReason::untrusted, "", "Server not trusted"},
      // The port asked about is the one the server was looked for on.
      {EndReason::timeout, "h:1", "no answer from h:1. Is the server running, and is UDP port 1 open?"},
      {EndReason::timeout, "[::1]:40000", "no answer from [::1]:40000. Is the server running, and is UDP port 40000 open?"},
      {EndReason::timeout, "relay", "no answer from relay. Is the server running, and is UDP port 33700 open?"},
      {EndReason::key_changed, "h", "connection refused: server key changed"},
      {EndReason::password_wrong, "", "Wrong password"},
      {EndReason::rejected, "full", "refused by the server: full"},
      {EndReason::kicked, "", "Kicked by an admin"},
      {EndReason::kicked, "spam", "Kicked by an admin: spam"},
      {EndReason::replaced, "", "Connected again elsewhere with this identity"},
      {EndReason::lost, "(timed out)", "connection to the server lost (timed out)"},
      {EndReason::failed, "it broke", "it broke"},
  };
  for (const auto& [reason, detail, text] : cases) EXPECT_EQ(end_text(reason, detail), text);
}

TEST(TrustQuestion, OnlyYesTrusts) {
  // Case and blanks around the word do not matter.
  for (const char* yes : {"y", "Y", "yes", " YES "}) EXPECT_TRUE(trust_answer(yes)) << yes;
  // The whole word has to match, so "yy" is a no, and so is an empty line: pressing Enter never
  // trusts a server.
  for (const char* no : {"", "n", "no", "yy", "ja", "sure"}) EXPECT_FALSE(trust_answer(no)) << no;
}

}  // namespace
}  // namespace korvan::cli
