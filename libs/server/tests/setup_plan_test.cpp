// Planning a setup import on a fixture server: the changes, the steps in
// their order and every row's message, for roles, channels, members and medals.
#include <gtest/gtest.h>

#include "korvan/base/encoding.hpp"
#include "korvan/server/records/text.hpp"
#include "setup_fixture.hpp"

namespace korvan::test {
namespace {

using exchange::ImportOp;
using exchange::ImportPlan;
using server::records::Setup;
using proto::Right;
using proto::Rights;

// A text that does not parse is recorded as a failure and becomes an empty Setup, so the test runs
// on and shows its other mismatches too. ASSERT_TRUE cannot be used here, because it returns
// without a value.
Setup doc(std::string_view json) {
  auto s = Setup::from_json_text(json);
  EXPECT_TRUE(s) << json << ": " << (s ? "" : s.error().text());
  return s ? *s : Setup{};
}

// Flattens a change to "action kind name | detail", so a whole plan compares as a list of lines
// and the order counts. The bar is left out when the detail is empty, as in "delete role Gone". A
// role without rights still has the detail "rights: ", which is why some expected lines end in a
// blank.
std::vector<std::string> changes(const ImportPlan& p) {
  std::vector<std::string> out;
  for (auto& c : p.changes) out.push_back(c.action + " " + c.kind + " " + c.name + (c.detail.empty() ? "" : " | " + c.detail));
  return out;
}

using Lines = std::vector<std::string>;
using Ops = std::vector<ImportOp>;

// with() gives back a new set, so the result has to be assigned on every round.
Rights of(std::initializer_list<Right> rs) {
  Rights out;
  for (auto r : rs) out = out.with(r);
  return out;
}

// --- roles ---------------------------------------------------------------------------

TEST(SetupPlan, RoleRowFaults) {
  // Each faulty row adds its own message and planning goes on, so one import reports them
  // together, in row order.
  SetupServer f;
  auto p = exchange::plan(f.s(), doc(R"({"roles": [
    {"kind": "custom", "name": "  ", "row": 2},
    {"kind": "custom", "name": "a/b", "row": 3},
    {"kind": "custom", "name": "Red", "color": "#12345g", "row": 4},
    {"kind": "custom", "name": "Mods", "row": 5},
    {"kind": "rank", "name": "MODS", "id": 1, "row": 6},
    {"kind": "rank", "name": "Watcher", "row": 7},
    {"kind": "rank", "name": "Watcher2", "id": 4, "row": 8},
    {"kind": "Custom", "name": "Other", "row": 9},
    {"kind": "custom", "name": "Json", "color": "red"}
  ]})"));
  // The prefix "row N: " comes from the document's "row" field, and the last entry has none, so
  // its message starts without it. Colours are put in upper case before the check, hence "#12345G"
  // and "RED" in the texts. Ranks and custom roles share one set of names regardless of letter
  // case: the rank "MODS" collides with the custom role "Mods". The kind, in contrast, must match
  // exactly, so "Custom" is refused.
  EXPECT_EQ(p.errors, (Lines{"row 2: invalid role name \"\"", "row 3: invalid role name \"a/b\"",
                             "row 4: colour must be #RRGGBB, not \"#12345G\"", "row 6: role \"MODS\" appears twice",
                             "row 7: a rank needs id 0 to 3", "row 8: a rank needs id 0 to 3",
                             "row 9: kind must be rank or custom, not \"Custom\"", "colour must be #RRGGBB, not \"RED\""}));
}

TEST(SetupPlan, RanksAndCustomRoles) {
  // Custom roles get the ids 1, 2 and 3 in the order they are created here; the plan below refers
  // to them by these numbers.
  SetupServer f;
  f.must(R"({"cmd":"role.create","name":"Mods","color":"#112233","rights":["kick"]})");   // 1
  f.must(R"({"cmd":"role.create","name":"Helpers","color":"#445566","rights":["move"]})");  // 2
  f.must(R"({"cmd":"role.create","name":"Gone"})");                                         // 3
  auto p = exchange::plan(f.s(), doc(R"({"roles": [
    {"kind": "rank", "id": 0, "name": "Spectator", "color": "#9f9ba8", "rights": ["speak", "whisper"]},
    {"kind": "rank", "id": 1, "name": "Member", "color": "", "rights": ["switch_channel", "temp_channels", "images", "speak", "whisper"]},
    {"kind": "rank", "id": 2, "name": "Game Master", "rights": ["speak", "kick", "administer"]},
    {"kind": "rank", "id": 3, "name": "Host", "color": "#abcdef", "rights": ["speak"]},
    {"kind": "custom", "id": 99, "name": "mods", "color": "", "rights": ["kick"]},
    {"kind": "custom", "id": 2, "name": "Helpers", "color": "#445566", "rights": ["move", "administer"]},
    {"kind": "custom", "name": "DJ", "rights": ["priority_speaker", "administer"]}
  ]})"));
  EXPECT_TRUE(p.errors.empty()) << p.errors[0];
  // The row "mods" has id 99, which no role carries, so it is matched by name without regard to
  // letter case and updates role 1. Spectator plans nothing, since its colour differs only in
  // letter case. Helpers plans nothing either: "administer" is dropped from its rights, and what
  // is left is what the role already has. Gone is in no row, so it is deleted.
  EXPECT_EQ(changes(p), (Lines{"update role Member | name or colour",
                               "update role Game Master | rights: speak, kick",
                               "update role Host | name or colour",
                               "update role mods | rights: kick",
                               "create role DJ | rights: priority_speaker",
                               "delete role Gone"}));
  // An edit of a rank carries rights only when they change, and nullopt leaves them alone. The
  // rights listed for rank 3 plan no edit at all. An update of a custom role carries its full
  // rights even if only the name differs, as for "mods". An empty or absent colour keeps the
  // present one, so "mods" stays "#112233", while a new role without a colour gets "#7EE787".
  EXPECT_EQ(p.ops, (Ops{{ImportOp::RankEdit{1, "Member", "#4FC3F7", std::nullopt}},
                        {ImportOp::RankEdit{2, "Game Master", "#FFB000", of({Right::speak, Right::kick})}},
                        {ImportOp::RankEdit{3, "Host", "#ABCDEF", std::nullopt}},
                        {ImportOp::RoleUpdate{1, "mods", "#112233", of({Right::kick})}},
                        {ImportOp::RoleCreate{"DJ", "#7EE787", of({Right::priority_speaker})}},
                        {ImportOp::RoleDelete{3}}}));

  // A present empty list deletes every custom role; an absent one changes none.
  EXPECT_EQ(changes(exchange::plan(f.s(), doc(R"({"roles": []})"))),
            (Lines{"delete role Mods", "delete role Helpers", "delete role Gone"}));
  // A document that has only channels leaves the roles alone, although this one lists no role.
  EXPECT_TRUE(exchange::plan(f.s(), doc(R"({"channels": []})")).changes.empty());
}

// Both rows carry id 1. The first one takes the role, so the second falls back to its name, finds
// no "Mods copy" and creates a role. Were the id matched twice, the copied row would rename Mods
// instead.
TEST(SetupPlan, AnIdMatchedEarlierMatchesNoLaterRow) {
  SetupServer f;
  f.must(R"({"cmd":"role.create","name":"Mods","color":"#112233"})");
  auto p = exchange::plan(f.s(), doc(R"({"roles": [
    {"kind": "custom", "id": 1, "name": "Mods", "color": "#112233"},
    {"kind": "custom", "id": 1, "name": "Mods copy", "color": "#112233"}
  ]})"));
  EXPECT_EQ(changes(p), (Lines{"create role Mods copy | rights: "}));
  EXPECT_EQ(p.ops, (Ops{{ImportOp::RoleCreate{"Mods copy", "#112233", {}}}}));
}

// --- channels -----------------------------------------------------------------------

TEST(SetupPlan, ChannelRowFaults) {
  // Two channels share the last part "Team A" under different parents, so that row 8 can name one
  // by its id while its path points below the other parent.
  SetupServer f({"Games", "Games/Team A", "Other", "Other/Team A"});
  auto other = f.channel("Other/Team A");
  auto p = exchange::plan(f.s(), doc(R"({"channels": [
    {"path": " / ", "row": 2},
    {"path": "a\u0001b", "row": 3},
    {"path": "Games", "row": 4},
    {"path": " games/", "row": 5},
    {"path": "X", "min_role": "wizard", "row": 6},
    {"path": "Y", "only_for": ["Nobody"], "row": 7},
    {"path": "Games/Team B", "id": )" + std::to_string(other) + R"(, "row": 8},
    {"path": "New", "password": " Yes ", "row": 9}
  ]})"));
  EXPECT_EQ(p.errors, (Lines{"row 2: invalid channel path \" / \"", "row 3: invalid channel path \"a\u0001b\"",
                             "row 5: channel \"games\" appears twice", "row 6: unknown rank \"wizard\"",
                             "row 7: unknown role \"Nobody\" in only_for",
                             "row 8: moving \"Other/Team A\" to another parent is not supported; change only the last part of the path",
                             "row 9: \"New\" has no password yet: type the new password instead of yes"}));
}

TEST(SetupPlan, ChannelsRenameCreateDeleteAndSettings) {
  SetupServer f({"Games", "Games/Team A", "Old", "Old/Sub", "Quiet"});
  // Mods becomes role 1 and DJ role 2. Quiet is then given a password, a minimum rank and role 1,
  // so that emptying the three fields in the document has something to undo.
  f.must(R"({"cmd":"role.create","name":"Mods"})");
  f.must(R"({"cmd":"role.create","name":"DJ"})");
  // The ids are looked up before planning because deletes and renames are expected by id, while
  // creates and settings go by path.
  const auto games = f.channel("Games"), team = f.channel("Games/Team A"), old = f.channel("Old"), quiet = f.channel("Quiet");
  f.must(R"({"cmd":"channel.password","id":)" + std::to_string(games) + R"(,"password":"pw"})");
  f.must(R"({"cmd":"channel.password","id":)" + std::to_string(quiet) + R"(,"password":"pw"})");
  f.must(R"({"cmd":"channel.min_role","id":)" + std::to_string(quiet) + R"(,"role":2})");
  f.must(R"({"cmd":"channel.roles","id":)" + std::to_string(quiet) + R"(,"roles":[1]})");
  auto p = exchange::plan(f.s(), doc(R"({"channels": [
    {"path": "Games", "password": "YES"},
    {"path": " Games / Team B /", "id": )" + std::to_string(team) + R"(, "password": "NO"},
    {"path": "A/B/C", "password": "Secret ", "min_role": "Game Master", "only_for": ["mods", "DJ"]},
    {"path": "Quiet", "password": "", "min_role": "", "only_for": []}
  ]})"));
  ASSERT_TRUE(p.errors.empty()) << p.errors[0];
  // "YES" keeps the password of Games, and "NO" on a channel without one changes nothing, so
  // neither shows up. The list is for people: A/B/C is one create, though its parents A and A/B
  // are missing as well, and Old/Sub is named as deleted next to Old.
  EXPECT_EQ(changes(p), (Lines{"rename channel Games/Team A | to \"Team B\"", "create channel A/B/C",
                               "update channel A/B/C | new password", "update channel A/B/C | minimum rank 2",
                               "update channel A/B/C | only for mods, DJ", "update channel Quiet | password removed",
                               "update channel Quiet | minimum rank 0", "update channel Quiet | open to all roles",
                               "delete channel Old", "delete channel Old/Sub"}));
  // The steps differ from the changes in order and number. Deletes run first, and one for Old is
  // enough, since Old/Sub goes with it. Then come the renames, then the creates with each parent
  // before its child, then the settings. Settings name the channel by path, because A/B/C has no
  // id until its create has run. The blank after "Secret" is trimmed, and "Game Master" has become
  // rank 2.
  EXPECT_EQ(p.ops, (Ops{{ImportOp::ChannelDelete{old}},
                        {ImportOp::ChannelRename{team, "Team B"}},
                        {ImportOp::ChannelCreate{"A"}},
                        {ImportOp::ChannelCreate{"A/B"}},
                        {ImportOp::ChannelCreate{"A/B/C"}},
                        {ImportOp::ChannelPassword{"A/B/C", "Secret"}},
                        {ImportOp::ChannelMinRank{"A/B/C", 2}},
                        {ImportOp::ChannelRoles{"A/B/C", {"mods", "DJ"}}},
                        {ImportOp::ChannelPassword{"Quiet", std::nullopt}},
                        {ImportOp::ChannelMinRank{"Quiet", 0}},
                        {ImportOp::ChannelRoles{"Quiet", {}}}}));
}

TEST(SetupPlan, AListedChildKeepsItsUnlistedParent) {
  // A is in no row but stays because its child A/B is listed. In the previous test Old went, as
  // neither it nor its child was.
  SetupServer f({"A", "A/B", "C"});
  auto p = exchange::plan(f.s(), doc(R"({"channels": [{"path": "A/B"}, {"path": "c"}, {"path": "a/New"}]})"));
  ASSERT_TRUE(p.errors.empty()) << p.errors[0];
  // "c" finds C without regard to letter case, and the difference in case is then a rename.
  // "a/New" finds the parent A the same way, yet plans neither a rename of A nor a second parent:
  // the spelling of a parent inside a child's path does not count. The new channel's path is kept
  // as written.
  EXPECT_EQ(changes(p), (Lines{"rename channel C | to \"c\"", "create channel a/New"}));
  EXPECT_EQ(p.ops, (Ops{{ImportOp::ChannelRename{f.channel("C"), "c"}}, {ImportOp::ChannelCreate{"a/New"}}}));
}

TEST(SetupPlan, ACopiedChannelIdMatchesNoLaterRow) {
  SetupServer f({"Games"});
  auto id = std::to_string(f.channel("Games"));
  auto p = exchange::plan(f.s(), doc(R"({"channels": [{"id": )" + id + R"(, "path": "Games"}, {"id": )" + id +
                                     R"(, "path": "Games 2"}]})"));
  // The first row uses up the id, so the second is looked up by its path, "Games 2", which no
  // channel has. It becomes a create and not a second rename of Games.
  EXPECT_EQ(changes(p), (Lines{"create channel Games 2"}));
  EXPECT_EQ(p.ops, (Ops{{ImportOp::ChannelCreate{"Games 2"}}}));
}

TEST(SetupPlan, ADocumentEqualToTheServerPlansNothing) {
  // Exporting and importing again must change nothing, so the document below states the server's
  // present values in several spellings that have to count as equal.
  SetupServer f({"Games", "Games/Team A"});
  f.must(R"({"cmd":"role.create","name":"Mods","color":"#112233","rights":["kick"]})");
  f.must(R"({"cmd":"channel.password","id":)" + std::to_string(f.channel("Games")) + R"(,"password":"pw"})");
  f.must(R"({"cmd":"channel.roles","id":)" + std::to_string(f.channel("Games/Team A")) + R"(,"roles":[1]})");
  f.must(R"({"cmd":"channel.min_role","id":)" + std::to_string(f.channel("Games/Team A")) + R"(,"role":1})");
  auto p = exchange::plan(f.s(), doc(R"({"roles": [
    {"kind": "rank", "id": 0, "name": "Spectator", "color": "#9F9BA8", "rights": ["speak", "whisper"]},
    {"kind": "rank", "id": 1, "name": "Player", "color": "#4FC3F7", "rights": ["switch_channel", "temp_channels", "images", "speak", "whisper"]},
    {"kind": "rank", "id": 3, "name": "Final Boss", "color": "#FF3EA5", "rights": []},
    {"kind": "custom", "id": 1, "name": "Mods", "color": "#112233", "rights": ["kick"]}
  ], "channels": [
    {"id": 2, "path": "Games", "password": "yes", "min_role": ""},
    {"path": "Games/Team A", "password": "", "min_role": "Player", "only_for": ["MODS"]}
  ]})"));
  EXPECT_TRUE(p.errors.empty());
  // What counts as unchanged: "yes" for a password that is set, an empty password where there is
  // none, an empty min_role for rank 0, "Player" for rank 1 and "MODS" for Mods. Rank 2 is in no
  // row and still plans nothing: unlike custom roles and channels, a rank that is left out is not
  // deleted.
  EXPECT_EQ(changes(p), Lines{});
  EXPECT_TRUE(p.ops.empty());
}

// --- members -----------------------------------------------------------------------

TEST(SetupPlan, Members) {
  SetupServer f;
  f.must(R"({"cmd":"role.create","name":"Mods"})");    // 1
  f.must(R"({"cmd":"role.create","name":"Guests"})");  // 2
  f.must(R"({"cmd":"role.create","name":"Helpers"})");  // 3
  // Four cases: stored has a member record, online has only a session, nobody has neither, and
  // same has a record that its row leaves as it is. The fingerprints are then written with a blank
  // inside or in lower case, and both spellings must still find their person.
  Person stored, online, nobody, same;
  f.member(stored, "Ann", 1);
  f.hold(stored, 1);
  f.hold(stored, 2);
  f.member(same, "Sam", 2);
  f.connect(online, "Olly");
  auto spaced = stored.fp().substr(0, 8) + " " + stored.fp().substr(8);
  auto lower_case = text::lower(same.fp());
  auto p = exchange::plan(f.s(), doc(R"({"members": [
    {"fingerprint": ")" + nobody.fp() + R"(", "name": "Nobody", "rank": "wizard", "custom_roles": ["Unknown"]},
    {"fingerprint": ")" + spaced + R"(", "name": "Ann", "rank": " Player ", "custom_roles": ["Mods", "Helpers"]},
    {"fingerprint": ")" + online.fp() + R"(", "name": "Olly", "rank": "0"},
    {"fingerprint": ")" + lower_case + R"(", "name": "Sam", "rank": "", "custom_roles": []}
  ]})"));
  ASSERT_TRUE(p.errors.empty()) << p.errors[0];
  // An unknown fingerprint is skipped before the rest of its row is read, so the rank "wizard" and
  // the role "Unknown" raise no error. Ann keeps Mods, gets Helpers and loses Guests, because a
  // present custom_roles list is the complete set. An empty rank leaves Sam at rank 2. Olly has no
  // record yet, so even rank 0 is planned.
  EXPECT_EQ(changes(p), (Lines{"skip member Nobody | unknown fingerprint " + nobody.fp(), "update member Ann | gets helpers",
                               "update member Ann | loses guests", "update member Olly | rank 0"}));
  // Role steps name the member by fingerprint; the rank step carries the key in hex and the name,
  // which is enough to make a record for someone known only from a session.
  EXPECT_EQ(p.ops, (Ops{{ImportOp::MemberRole{stored.fp(), "helpers", true}},
                        {ImportOp::MemberRole{stored.fp(), "guests", false}},
                        {ImportOp::MemberRank{to_hex(online.key()), "Olly", 0}}}));

  // Members drop only blanks from a fingerprint; a tab stays and finds nobody.
  auto tab = exchange::plan(f.s(), doc(R"({"members": [{"fingerprint": ")" + stored.fp().substr(0, 4) + "\\t" +
                                       stored.fp().substr(4) + R"(", "name": "Ann", "rank": "2", "row": 3}]})"));
  // In a medal row the same tab is dropped and the person is found; see the Medals test.
  EXPECT_EQ(tab.changes.size(), 1u);
  EXPECT_EQ(tab.changes[0].action, "skip");

  // For a known member, an unknown rank or role is an error instead of a skip. The name is quoted
  // as it was typed, and the entry without "row" gets no prefix.
  auto bad = exchange::plan(f.s(), doc(R"({"members": [
    {"fingerprint": ")" + stored.fp() + R"(", "name": "Ann", "custom_roles": ["Nope"], "row": 2},
    {"fingerprint": ")" + stored.fp() + R"(", "name": "Ann", "rank": "Owner", "row": 3},
    {"fingerprint": ")" + stored.fp() + R"(", "name": "Ann", "rank": "Wizard"}
  ]})"));
  EXPECT_EQ(bad.errors, (Lines{"row 2: unknown role \"Nope\"", "row 3: unknown rank \"Owner\"", "unknown rank \"Wizard\""}));
}

// --- medals ------------------------------------------------------------------------

std::string medal_rows(const Person& p, int n, std::string title = "Cup") {
  // The index makes each title different, "Cup0", "Cup1" and so on, so no row equals another. The
  // title and the icon "star" are what MedalLimitsAndFaults gives its holder, so the first rows
  // match medals already held.
  std::string out;
  for (int i = 0; i < n; ++i)
    out += std::string(out.empty() ? "" : ",") + R"({"fingerprint": ")" + p.fp() + R"(", "name": "P", "title": ")" + title +
           std::to_string(i) + R"(", "icon": "star"})";
  return out;
}

TEST(SetupPlan, Medals) {
  SetupServer f;
  Person a, b, c;
  // This one must survive. Its row below agrees in title, icon and event once blanks and letter
  // case are cleaned up; the other date, and the name "Ann" in place of "Holder", must not make it
  // a new medal.
  const auto kept = f.give(a, "Winner", "trophy", "Cup");
  const auto lost1 = f.give(a, "Second", "star", "", "Ann");
  const auto lost2 = f.give(a, "Third", "star", "", "Ann");
  // The document lists this medal twice for b, who holds it once. The first row uses up the held
  // one and the second becomes a create, so equal medals are counted and not merged.
  f.give(b, "Winner");
  auto p = exchange::plan(f.s(), doc(R"({"medals": [
    {"fingerprint": " )" + a.fp().substr(0, 5) + "\\t" + a.fp().substr(5) + R"( ", "name": "Ann", "title": " Winner ", "icon": " TROPHY ", "event": "Cup", "date": "1999-01-01"},
    {"fingerprint": ")" + b.fp() + R"(", "name": "Bo", "title": "Winner", "icon": "trophy"},
    {"fingerprint": ")" + b.fp() + R"(", "name": "Bo", "title": "Winner", "icon": "trophy", "given_by": "Me", "date": "2024-05-01"},
    {"fingerprint": ")" + c.fp() + R"(", "name": "Cy", "title": "Best  in   show", "icon": "heart", "date": "1714521600000"}
  ]})"));
  ASSERT_TRUE(p.errors.empty()) << p.errors[0];
  // People in byte order of their fingerprints: each one's creates, then deletes.
  std::vector<std::pair<std::string, Lines>> people = {
      {a.fp(), {"delete medal Ann | Second", "delete medal Ann | Third"}},
      {b.fp(), {"create medal Bo | Winner"}},
      {c.fp(), {"create medal Cy | Best in show"}}};
  // Identities are generated anew on each run, so the order of the three fingerprints changes from
  // run to run. The expected lines have to be sorted the same way instead of being written down in
  // a fixed order.
  std::sort(people.begin(), people.end());
  Lines want;
  for (auto& [fp, lines] : people) want.insert(want.end(), lines.begin(), lines.end());
  EXPECT_EQ(changes(p), want);
  (void)kept;
  // The steps follow the same order of people. Takes go by medal id; gives carry the full medal.
  Ops ops;
  for (auto& [fp, lines] : people) {
    if (fp == a.fp()) {
      ops.push_back({ImportOp::MedalTake{lost1}});
      ops.push_back({ImportOp::MedalTake{lost2}});
    } else if (fp == b.fp()) {
      // The date "2024-05-01" is midnight UTC in milliseconds: 19,844 days after 1970-01-01 times
      // 86,400,000 is 1,714,521,600,000. The row for c gives that number as text and must come to
      // the same time.
      ops.push_back({ImportOp::MedalGive{b.fp(), "Bo", "Winner", "trophy", "", 1714521600000ull, "Me"}});
    } else {
      // Runs of blanks inside a title shrink to one, so "Best  in   show" is given as "Best in
      // show".
      ops.push_back({ImportOp::MedalGive{c.fp(), "Cy", "Best in show", "heart", "", 1714521600000ull, ""}});
    }
  }
  EXPECT_EQ(p.ops, ops);
}

TEST(SetupPlan, MedalLimitsAndFaults) {
  SetupServer f;
  Person p20, q;
  // The holder starts with Cup0 to Cup19. Listing 25 is one more than the limit of 24 and is
  // refused for the person as a whole, so the message starts with the fingerprint and not with a
  // row. Listing 24 matches the 20 held and leaves four gives, Cup20 to Cup23.
  for (int i = 0; i < 20; ++i) f.give(p20, "Cup" + std::to_string(i), "star");
  auto over = exchange::plan(f.s(), doc(R"({"medals": [)" + medal_rows(p20, 25) + "]}"));
  EXPECT_EQ(over.errors, (Lines{p20.fp() + ": more than 24 medals"}));
  auto fits = exchange::plan(f.s(), doc(R"({"medals": [)" + medal_rows(p20, 24) + "]}"));
  EXPECT_TRUE(fits.errors.empty());
  EXPECT_EQ(fits.ops.size(), 4u);

  auto bad = exchange::plan(f.s(), doc(R"({"medals": [
    {"fingerprint": " \t ", "title": "x", "row": 2},
    {"fingerprint": ")" + q.fp() + R"(", "title": "x", "date": "soon"},
    {"fingerprint": ")" + q.fp() + R"(", "title": "", "row": 4},
    {"fingerprint": ")" + q.fp() + R"(", "title": ")" + std::string(41, 't') + R"(", "row": 5},
    {"fingerprint": ")" + q.fp() + R"(", "title": "x", "event": ")" + std::string(41, 'e') + R"(", "row": 6},
    {"fingerprint": ")" + q.fp() + R"(", "title": "x", "icon": "cat", "row": 7}
  ]})"));
  // A medal row without a number is reported as "row 0", where roles and members leave the prefix
  // out. The texts of 41 characters are one past the limit of 40. A fingerprint of blanks and a
  // tab is empty once cleaned.
  EXPECT_EQ(bad.errors,
            (Lines{"row 2: no fingerprint", "row 0: date soon is not YYYY-MM-DD", "row 4: a medal needs a title",
                   "row 5: the title is longer than 40 characters", "row 6: the event is longer than 40 characters",
                   "row 7: unknown icon; use one of trophy, star, medal, crown, heart, flag, sword, shield, controller, "
                   "rocket, fire, skull"}));
}

TEST(SetupPlan, PartsInTheirOrderWhateverTheKeys) {
  // The keys stand in the reverse of the order in which they must be planned. Planned as written,
  // "Crew" and "djs" would not be known yet and the rows would fail.
  SetupServer f({"Old"});
  Person m;
  f.member(m, "Mia", 0);
  f.give(m, "Gone");
  // The later parts see the names the earlier ones planned: "Crew" is rank 1
  // by its new name, "DJs" a custom role still to be created.
  auto ok = exchange::plan(f.s(), doc(R"({
    "medals": [{"fingerprint": ")" + m.fp() + R"(", "name": "Mia", "title": "New", "icon": "star"}],
    "members": [{"fingerprint": ")" + m.fp() + R"(", "name": "Mia", "rank": "Crew", "custom_roles": ["DJs"]}],
    "channels": [{"path": "New", "only_for": ["djs"]}],
    "roles": [{"kind": "rank", "id": 1, "name": "Crew", "color": "#4FC3F7", "rights": ["switch_channel", "temp_channels", "images", "speak", "whisper"]},
              {"kind": "custom", "name": "DJs"}]
  })"));
  ASSERT_TRUE(ok.errors.empty()) << ok.errors[0];
  EXPECT_EQ(changes(ok), (Lines{"update role Crew | name or colour", "create role DJs | rights: ", "create channel New",
                                "update channel New | only for djs", "delete channel Old", "update member Mia | rank 1",
                                "update member Mia | gets djs", "create medal Mia | New", "delete medal Holder | Gone"}));
  // Within channels and medals the steps turn the order of the changes round: the delete or take
  // comes before the create or give. For medals this keeps the count down on the way: a holder of
  // 24 who swaps one goes to 23 and back to 24, never to 25.
  ASSERT_EQ(ok.ops.size(), 9u);
  EXPECT_TRUE(std::holds_alternative<ImportOp::RankEdit>(ok.ops[0].step));
  EXPECT_TRUE(std::holds_alternative<ImportOp::RoleCreate>(ok.ops[1].step));
  EXPECT_TRUE(std::holds_alternative<ImportOp::ChannelDelete>(ok.ops[2].step));
  EXPECT_TRUE(std::holds_alternative<ImportOp::ChannelCreate>(ok.ops[3].step));
  EXPECT_TRUE(std::holds_alternative<ImportOp::ChannelRoles>(ok.ops[4].step));
  EXPECT_TRUE(std::holds_alternative<ImportOp::MemberRank>(ok.ops[5].step));
  EXPECT_TRUE(std::holds_alternative<ImportOp::MemberRole>(ok.ops[6].step));
  EXPECT_TRUE(std::holds_alternative<ImportOp::MedalTake>(ok.ops[7].step));
  EXPECT_TRUE(std::holds_alternative<ImportOp::MedalGive>(ok.ops[8].step));
}

}  // namespace
}  // namespace korvan::test
