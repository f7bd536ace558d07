// Applying a setup import through the real executor: dry runs, the answer,
// the black-box lines, a step that fails half-way, lookups by new names,
// and imports running beside other commands.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "korvan/server/setup/files.hpp"
#include "korvan/server/setup/document.hpp"
#include "korvan/server/store/medals.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "setup_fixture.hpp"
#include "setup_tools.hpp"

namespace korvan::test {
namespace {

// Builds the command by splicing `setup` in unquoted, so it must be a complete JSON value: "{}"
// gives {"cmd":"setup.import","dry_run":false,"setup":{}}. `dry_run` is false unless asked for, so
// a plain call really changes the server. The result comes back as answer text, which lets tests
// compare refusals and plans word for word.
std::string import(SetupServer& f, std::string_view setup, bool dry_run = false, std::string_view actor = "owner") {
  auto c = command(std::string(R"({"cmd":"setup.import","dry_run":)") + (dry_run ? "true" : "false") +
                   R"(,"setup":)" + std::string(setup) + "}");
  return answer(admin::execute_as(actor, f.s(), std::move(c)));
}

// Reads the paths under the State lock and returns them by value. Tests compare the whole vector,
// so the order of the channels counts as well as their names.
std::vector<std::string> paths(SetupServer& f) {
  return f.server->with_state([](server::State& st) { return state::permanent_paths(st); });
}

// The document is the wanted end state of the sections it names: "roles" is there but empty, so
// Mods would be deleted, and Old would go because the channel list lacks it. Games is listed and
// present, so it gives no change. The expected text also fixes the order of the plan, roles before
// channels.
TEST(SetupApply, ADryRunChangesNothing) {
  SetupServer f({"Games", "Old"});
  f.must(R"({"cmd":"role.create","name":"Mods"})");
  const auto before = box_size(f.s());
  EXPECT_EQ(import(f, R"({"channels": [{"path": "Games"}, {"path": "New"}], "roles": []})", true),
            R"({"data":{"applied":false,"changes":[)"
            R"({"action":"delete","detail":"","kind":"role","name":"Mods"},)"
            R"({"action":"create","detail":"","kind":"channel","name":"New"},)"
            R"({"action":"delete","detail":"","kind":"channel","name":"Old"}]},"ok":true})");
  // A dry run leaves no line in the black box either, not even one for the import itself.
  EXPECT_EQ(box_size(f.s()), before);
  EXPECT_EQ(paths(f), (std::vector<std::string>{"Games", "Old"}));
  EXPECT_EQ(f.s().with_store([](store::Store& st) { return st.custom_roles.size(); }), 1u);
}

// The faults of all sections are gathered into one message, a line for each. The bad channel gives
// its own "row", 3; the medal has none and is reported as row 0. The valid channel New is not
// created, and the refused real import adds no black-box line, just like the refused dry run.
TEST(SetupApply, AFaultyDocumentIsRefusedWholeDryRunOrNot) {
  SetupServer f({"Games"});
  const auto before = box_size(f.s());
  for (bool dry : {true, false})
    EXPECT_EQ(import(f, R"({"channels": [{"path": "New"}, {"path": "", "row": 3}], "medals": [{"title": "x"}]})", dry),
              R"({"error":"invalid","message":"row 3: invalid channel path \"\"\nrow 0: no fingerprint","ok":false})");
  EXPECT_EQ(paths(f), (std::vector<std::string>{"Games"}));
  EXPECT_EQ(box_size(f.s()), before);
}

// An unknown fingerprint is skipped rather than refused, because `stranger` was never added to the
// server. The skip is still an entry in the plan, so the second import records "changes":1
// although nothing on the server changed.
TEST(SetupApply, AnImportWithoutStepsStillRecordsItself) {
  SetupServer f;
  Person stranger;
  const auto before = box_size(f.s());
  EXPECT_EQ(import(f, "{}"), R"({"data":{"applied":true,"changes":[]},"ok":true})");
  EXPECT_EQ(lines_since(f.s(), before), (std::vector<std::string>{R"(owner setup.import {"changes":0})"}));
  EXPECT_EQ(import(f, R"({"members": [{"fingerprint": ")" + stranger.fp() + R"(", "name": "S"}]})"),
            R"({"data":{"applied":true,"changes":[{"action":"skip","detail":"unknown fingerprint )" + stranger.fp() +
                R"(","kind":"member","name":"S"}]},"ok":true})");
  // The first import added exactly one line, so `before + 1` starts reading at the second import's
  // line.
  EXPECT_EQ(lines_since(f.s(), before + 1), (std::vector<std::string>{R"(owner setup.import {"changes":1})"}));
}

TEST(SetupApply, EveryStepRunsAsItsCommandUnderTheImportsActor) {
  SetupServer f({"Games", "Games/Team A", "Old"});
  f.must(R"({"cmd":"role.create","name":"Mods"})");
  Person ann;
  f.member(ann, "Ann", 1);
  // The id is taken before the import, so the checks below show that Games is still the same
  // channel, and not one deleted and made again under that name.
  const auto games = f.channel("Games");
  const auto before = box_size(f.s());
  // The role is renamed first, then a channel is opened to it by its new
  // name; a new channel goes under Games as it is found at that moment; the
  // parent's letter case differs from the server's.
  auto out = import(f, R"({
    "roles": [{"kind": "custom", "id": 1, "name": "Crew"}, {"kind": "rank", "id": 1, "name": "Player", "color": "#4FC3F7",
               "rights": ["switch_channel", "temp_channels", "images", "speak", "whisper"]}],
    "channels": [{"path": "Games", "only_for": ["crew"], "min_role": "Player"}, {"path": "games/Team A", "password": "pw"},
                 {"path": "Games/New"}],
    "members": [{"fingerprint": ")" + ann.fp() + R"(", "name": "Ann", "rank": "Game Master", "custom_roles": ["Crew"]}],
    "medals": [{"fingerprint": ")" + ann.fp() + R"(", "name": "Ann", "title": "Cup", "icon": "star", "date": "2024-05-01", "given_by": "Bo"}]
  })");
  EXPECT_NE(out.find(R"("applied":true)"), std::string::npos) << out;
  EXPECT_EQ(paths(f), (std::vector<std::string>{"Games", "Games/Team A", "Games/New"}));
  f.s().with_state([&](server::State& st) {
    auto* g = st.channels().find(games);
    // "crew" resolves to custom role 1, which was called Mods until the first step of this same
    // import. If roles were renamed after the channels were set, the name would not be found.
    EXPECT_EQ(g->info.allowed_roles, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(g->info.min_role, 1u);
    EXPECT_TRUE(st.channels().find(*state::find_by_path(st, "Games/Team A"))->password_hash);
    EXPECT_EQ(st.channels().find(*state::find_by_path(st, "Games/New"))->info.parent, games);
  });
  f.s().with_store([&](store::Store& st) {
    EXPECT_EQ(st.custom_roles[0].name, "Crew");
    // "Game Master" is rank 2 here; Ann started at rank 1.
    EXPECT_EQ(st.members.at(ann.key()).rank, 2u);
    EXPECT_EQ(store::custom_roles_of(st, ann.key()), (std::vector<std::uint32_t>{1}));
  });
  auto medals = f.s().with_medals([&](medals::MedalStore& m) { return medals::of(m, ann.fp()); });
  ASSERT_EQ(medals.size(), 1u);
  // The medal's date is read as midnight UTC: 2024-05-01 is 19844 days after 1970-01-01, and 19844
  // * 86400000 = 1714521600000.
  EXPECT_EQ(medals[0].date_ms, 1714521600000ull);
  EXPECT_EQ(medals[0].given_by, "Bo");

  auto lines = lines_since(f.s(), before);
  std::vector<std::string> actions;
  for (auto& l : lines) {
    EXPECT_TRUE(l.starts_with("owner ")) << l;
    // "owner " is six characters long, so the action runs from index 6 to the next space: "owner
    // role.update {...}" gives "role.update".
    actions.push_back(l.substr(6, l.find(' ', 6) - 6));
  }
  // The order matters: roles come first so that later steps can use their new names, deletes
  // precede renames and creates so that names and places are free, settings follow once the
  // channels exist, and members and medals come after that. The row for rank 1 adds no line. The
  // import's own line is written last.
  EXPECT_EQ(actions, (std::vector<std::string>{"role.update", "channel.delete", "channel.rename", "channel.create",
                                               "channel.min_role", "channel.roles", "channel.password", "user.role",
                                               "user.custom_role", "medal.give", "setup.import"}))
      << ::testing::PrintToString(lines);
  // Ten is the number of command lines above it; the import does not count itself.
  EXPECT_EQ(lines.back(), R"(owner setup.import {"changes":10})");

  // The same document again plans nothing new but the password it gives.
  out = import(f, R"({"channels": [{"path": "Games", "only_for": ["crew"], "min_role": "Player"},
                                    {"path": "Games/Team A", "password": "yes"}, {"path": "Games/New"}]})",
               true);
  // Team A already has a password, so "yes" asks for nothing, while a password given as text would
  // be planned again. The roles, members and medals are left out of this document, and a missing
  // section is left alone: Crew is not planned for deletion, as it would be with an empty "roles"
  // list.
  EXPECT_EQ(out, R"({"data":{"applied":false,"changes":[]},"ok":true})");
}

// An import is not rolled back. The rank edit succeeds and stays; creating the custom role then
// fails on the broken store, and the import stops before it reaches the channel. The expected
// result is one line for the finished step and no setup.import line.
TEST(SetupApply, AFailingStepKeepsTheStepsBeforeIt) {
  TempDir dir;
  ScopedDataHome home(dir.path());
  // The server is declared after the directory and the data home, so it is destroyed first, while
  // its files still exist.
  SetupServer f({}, dir.path());
  break_store(f.s(), {"custom_roles"});
  const auto before = box_size(f.s());
  auto out = import(f, R"({"roles": [{"kind": "rank", "id": 1, "name": "Crew"}, {"kind": "custom", "name": "New"}],
                           "channels": [{"path": "Later"}]})");
  EXPECT_TRUE(out.starts_with(R"({"error":"failed")")) << out;
  auto lines = lines_since(f.s(), before);
  // This has to be an ASSERT because `lines[0]` is read just below.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("owner role.edit ")) << lines[0];
  EXPECT_EQ(f.s().with_store([](store::Store& st) { return st.ranks[1].name; }), "Crew");
  EXPECT_TRUE(paths(f).empty());
}

TEST(SetupApply, LookupsOfTheSteps) {
  SetupServer f;
  f.must(R"({"cmd":"role.create","name":"Ünï Crew"})");
  // Member steps name roles in lower case; the dry run passed, so must the step.
  EXPECT_EQ(exchange::role_by_name(f.s(), "ünï crew").value().id, 1u);
  // Matching must fold letters beyond ASCII too: lowering just A to Z would leave Ü and Ï
  // different from ü and ï.
  EXPECT_EQ(exchange::role_by_name(f.s(), "ÜNÏ CREW").value().id, 1u);
  EXPECT_EQ(exchange::channel_by_path(f.s().state(), "Nowhere").error().detail, "no channel Nowhere");
  // A failed lookup repeats the name as it was asked for, so the message points at the text in the
  // document.
  EXPECT_EQ(exchange::role_by_name(f.s(), "Nobody").error().detail, "no role Nobody");
  EXPECT_EQ(exchange::channel_by_path(f.s().state(), "lobby").value(), server::kLobby);

  Person p;
  f.member(p, "P", 1);
  auto out = import(f, R"({"members": [{"fingerprint": ")" + p.fp() + R"(", "name": "P", "custom_roles": ["Ünï Crew"]}]})");
  EXPECT_NE(out.find(R"("applied":true)"), std::string::npos) << out;
  EXPECT_EQ(f.s().with_store([&](store::Store& st) { return store::custom_roles_of(st, p.key()); }),
            (std::vector<std::uint32_t>{1}));
}

// Whatever a dry run accepts, the import carries out, after which the same
// document plans nothing; whatever it refuses, the import refuses as well,
// with nothing changed.
TEST(SetupApply, WhatTheDryRunAcceptsTheImportCarriesOut) {
  // Makes a document with `n` rows named N0 to N(n-1). `extra` lands inside each object after the
  // name, so it must be empty or begin with a comma: two roles with `, "kind": "custom"` give
  // {"roles": [{"name": "N0", "kind": "custom"},{"name": "N1", "kind": "custom"}]}.
  auto rows = [](std::string_view part, std::string_view key, int n, std::string_view extra) {
    std::string out = "{\"" + std::string(part) + "\": [";
    for (int i = 0; i < n; ++i)
      out += std::string(i ? "," : "") + "{\"" + std::string(key) + "\": \"N" + std::to_string(i) + "\"" +
             std::string(extra) + "}";
    return out + "]}";
  };
  // `channels` are set up on a new server in the order given, and the ids in `doc` rely on that
  // order: the first gets id 2, the next 3. In the case with five channels, id 6 is therefore
  // Quiet.
  struct Case {
    std::string name;
    std::vector<std::string> channels;
    std::string doc;
    std::string refusal;  // empty: carried out
  };
  // Paths are read as they stand after the renames. With Arena (id 2) renamed to Hall, "Arena/Pit"
  // is refused if Pit already exists, since it moves along to Hall/Pit; if there is no Pit, a new
  // Arena is made to hold it. The limits are tested from both sides: 256 rows end at N255 and are
  // refused, while 255 fit even though Old exists at the start, because Old is not listed and is
  // deleted first.
  const std::vector<Case> cases = {
      {"a renamed channel's new path holds its new child", {"Arena"},
       R"({"channels": [{"id": 2, "path": "Hall"}, {"path": "Hall/Stage"}]})", ""},
      {"a child under the old name makes that name anew", {"Arena"},
       R"({"channels": [{"id": 2, "path": "Hall"}, {"path": "Arena/Pit", "min_role": "2"}]})", ""},
      {"a child written under its parent's new name", {"Arena", "Arena/Pit"},
       R"({"channels": [{"id": 2, "path": "Hall"}, {"id": 3, "path": "Hall/Pit", "min_role": "2"}]})", ""},
      {"renames, creates, deletes and settings together", {"Games", "Games/Team A", "Old", "Old/Sub", "Quiet"},
       R"({"channels": [{"path": "games", "password": "pw"}, {"id": 3, "path": "games/Team B"},
                        {"path": "games/Team A"}, {"path": "A/B/C", "min_role": "1"}, {"id": 6, "path": "Calm"}]})", ""},
      {"a child left under its parent's old name", {"Arena", "Arena/Pit"},
       R"({"channels": [{"id": 2, "path": "Hall"}, {"path": "Arena/Pit", "min_role": "2"}]})",
       "\"Arena/Pit\" would be \"Hall/Pit\" after the renames; write that path"},
      {"the same, its row first", {"Arena", "Arena/Pit"},
       R"({"channels": [{"path": "Arena/Pit"}, {"id": 2, "path": "Hall"}]})",
       "\"Arena/Pit\" would be \"Hall/Pit\" after the renames; write that path"},
      {"two channels swap their names", {"A", "B"}, R"({"channels": [{"id": 2, "path": "B"}, {"id": 3, "path": "A"}]})",
       "\"B\": name already exists"},
      {"a channel under the Lobby", {}, R"({"channels": [{"path": "Lobby/Stage"}]})", "\"Lobby\": name already exists"},
      {"five levels", {}, R"({"channels": [{"path": "A/B/C/D/E"}]})", "\"A/B/C/D/E\": nested too deep"},
      {"a channel more than the server holds", {}, rows("channels", "path", 256, ""), "\"N255\": too many channels"},
      {"the most channels the server holds", {"Old"}, rows("channels", "path", 255, ""), ""},
      {"a custom role more than the server holds", {}, rows("roles", "name", 33, R"(, "kind": "custom")"),
       "more than 32 custom roles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the ids predictable and stops one case's channels from
    // leaking into the next.
    SetupServer f(c.channels);
    auto run_import = [&](bool dry_run) {
      return admin::execute_as("owner", f.s(),
                               command(std::string(R"({"cmd":"setup.import","dry_run":)") + (dry_run ? "true" : "false") +
                                       R"(,"setup":)" + c.doc + "}"));
    };
    const auto before = paths(f);
    const auto box = box_size(f.s());
    auto dry = run_import(true);
    if (!c.refusal.empty()) {
      // An ASSERT that fails here leaves the whole test, so the remaining cases do not run.
      ASSERT_FALSE(dry);
      EXPECT_EQ(dry.error().detail, c.refusal);
      auto real = run_import(false);
      ASSERT_FALSE(real);
      EXPECT_EQ(real.error().detail, c.refusal);
      EXPECT_EQ(paths(f), before);
      EXPECT_EQ(box_size(f.s()), box);
      continue;
    }
    ASSERT_TRUE(dry) << dry.error().detail;
    auto real = run_import(false);
    ASSERT_TRUE(real) << real.error().detail;
    // Only a password given as text is set again on every import.
    auto again = run_import(true);
    ASSERT_TRUE(again) << again.error().detail;
    // For most cases this list is empty. The case that gives Games the password "pw" keeps one
    // entry, as the import sets that text again instead of comparing it with what is stored.
    for (const auto& change : again->find("changes")->as_array())
      EXPECT_EQ(change.find("detail")->as_string(), "new password") << json::compact(change);
  }
}

// Member imports take the State lock before the store's, as every other
// command does; the lock-order checks of the test build abort otherwise.
TEST(SetupApply, MemberImportsRunBesideCommandsThatHoldBothLocks) {
  SetupServer f;
  f.must(R"({"cmd":"role.create","name":"Mods"})");
  std::vector<Person> people(4);
  // Mixes both kinds of people: 1 and 3 are made members at rank 1, 0 and 2 are connected, so the
  // import's member steps meet both.
  for (std::size_t i = 0; i < people.size(); ++i) {
    if (i % 2) f.member(people[i], "m" + std::to_string(i), 1);
    else f.connect(people[i], "c" + std::to_string(i));
  }
  std::string doc = R"({"members": [)";
  for (std::size_t i = 0; i < people.size(); ++i)
    doc += std::string(i ? "," : "") + R"({"fingerprint": ")" + people[i].fp() + R"(", "name": "p", "rank": "2", "custom_roles": ["Mods"]})";
  doc += "]}";
  // Parsed once, before the threads start; both importing threads then use the same document.
  auto setup = server::records::Setup::from_json_text(doc);
  ASSERT_TRUE(setup);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The last argument is the dry-run flag. Thread 0 does nothing but dry runs; thread 1
        // imports for real when `i` is a multiple of 10, so 20 times out of 200.
        auto r = exchange::apply(f.s(), {}, *setup, t == 0 || i % 10 != 0);
        // EXPECT rather than ASSERT: an ASSERT would return from the lambda and skip `++done`,
        // hiding the real failure behind a wrong count.
        EXPECT_TRUE(r) << (r ? "" : r.error().detail);
      }
      ++done;
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 400; ++i)
      f.s().with_state_and_store([](server::State& st, store::Store& s) { return st.sessions().size() + s.members.size(); });
    ++done;
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 3);
}

}  // namespace
}  // namespace korvan::test

namespace korvan::test {
namespace {

// A populated server (no role holding administer) exported, written as each
// file kind, read back and imported as a dry run plans nothing.
struct Populated {
  SetupServer f{{"Games", "Games/Team A", "Quiet", "Quiet/Deep"}};
  Person ann, bo, cy;
  Populated() {
    f.must(R"({"cmd":"role.create","name":"Mods","color":"#112233","rights":["kick","medals"]})");
    // The quotes, ampersand and angle brackets need escaping in JSON, CSV or the XML inside an
    // xlsx file, so a writer or reader that misses one changes the name and the dry run plans a
    // change.
    f.must(R"({"cmd":"role.create","name":"DJ \"Live\" & <co>","color":"#445566","rights":["priority_speaker"]})");
    f.must(R"({"cmd":"role.edit","role":1,"name":"Member","color":"#ABCDEF","rights":["speak","whisper","images"]})");
    f.must(R"({"cmd":"channel.password","id":)" + std::to_string(f.channel("Games")) + R"(,"password":"pw"})");
    f.must(R"({"cmd":"channel.min_role","id":)" + std::to_string(f.channel("Quiet")) + R"(,"role":2})");
    // Roles 1 and 2 are the two custom roles created above, numbered in order of creation, so
    // those commands must run first.
    f.must(R"({"cmd":"channel.roles","id":)" + std::to_string(f.channel("Games/Team A")) + R"(,"roles":[1,2]})");
    f.member(ann, "Ann", 2);
    f.member(cy, "Cy", 0);
    f.hold(ann, 1, "Ann");
    // Bo holds a custom role and a medal but is not added through `f.member`, unlike Ann and Cy.
    f.hold(bo, 2, "Bo");
    f.give(ann, "Winner", "trophy", "Cup 2024", "Ann");
    f.give(ann, "Helper", "heart", "", "Ann");
    f.give(bo, "Winner", "trophy", "Cup 2024", "Bo");
  }
  // Returns a value, so it can't use ASSERT, which needs a void function. On failure it marks the
  // test as failed and hands back a Setup with no sections. The error is read just when the check
  // fails, as gtest evaluates the streamed text only then.
  server::records::Setup exported() {
    auto data = f.must(R"({"cmd":"setup.export"})");
    auto doc = exchange::setup_from_value(data);
    EXPECT_TRUE(doc) << doc.error().text();
    return doc ? *doc : server::records::Setup{};
  }
  std::string dry_run(const server::records::Setup& doc) { return answer(exchange::apply(f.s(), {}, doc, true)); }
};

// Joins files that may each hold just some of the sections into one Setup. A section is copied
// only if the file has it, so a later file does not wipe out what an earlier one gave; if two
// files hold the same section, the later one wins. An unreadable file fails the test, but the
// others are still read.
server::records::Setup read_files(const std::vector<std::pair<std::string, Bytes>>& files, exchange::FileKind kind) {
  server::records::Setup back;
  for (auto& [name, bytes] : files) {
    auto one = exchange::read_file(bytes, kind, name);
    EXPECT_TRUE(one) << name << ": " << one.error().text();
    if (!one) continue;
    if (one->channels) back.channels = one->channels;
    if (one->roles) back.roles = one->roles;
    if (one->members) back.members = one->members;
    if (one->medals) back.medals = one->medals;
  }
  return back;
}

const std::string kNothing = R"({"data":{"applied":false,"changes":[]},"ok":true})";

TEST(SetupApply, APopulatedServerRoundTripsThroughEveryFileKind) {
  Populated p;
  auto doc = p.exported();
  // The counts are checked first because a missing section plans nothing: an export that lost its
  // channels or medals would otherwise pass every comparison below. The Lobby is not among the
  // four channels.
  ASSERT_EQ(doc.channels->size(), 4u);
  ASSERT_EQ(doc.medals->size(), 3u);
  // Games has a password, yet nothing is planned, so the export can't carry it as text to be set
  // again.
  EXPECT_EQ(p.dry_run(doc), kNothing);
  for (auto kind : {exchange::FileKind::Xlsx, exchange::FileKind::Csv, exchange::FileKind::Json})
    EXPECT_EQ(p.dry_run(read_files(exchange::write_file(doc, kind, "setup"), kind)), kNothing) << static_cast<int>(kind);
}

TEST(SetupApply, APopulatedServerRoundTripsThroughOpenpyxlAndLibreOffice) {
  KORVAN_NEED_TOOL(have_python_module("openpyxl"), "python3-openpyxl");
  KORVAN_NEED_TOOL(!soffice().empty(), "LibreOffice (libreoffice-calc-nogui)");
  Populated p;
  TempDir dir;
  write_bytes(dir.path() / "setup.xlsx", exchange::write_file(p.exported(), exchange::FileKind::Xlsx, "setup")[0].second);
  int status = -1;
  // The script loads the workbook and saves it again, so the file read back was written by
  // openpyxl. Standard error is joined to the output so that a failing run shows its message in
  // the ASSERT.
  auto out = shell("/usr/bin/python3 -c 'import sys, openpyxl\n"
                   "wb = openpyxl.load_workbook(sys.argv[1])\nwb.save(sys.argv[2])' '" +
                       (dir.path() / "setup.xlsx").string() + "' '" + (dir.path() / "openpyxl.xlsx").string() +
                       "' 2>&1",
                   &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(p.dry_run(read_files({{"openpyxl.xlsx", read_bytes(dir.path() / "openpyxl.xlsx")}}, exchange::FileKind::Xlsx)),
            kNothing);
  // LibreOffice keeps the name setup.xlsx for its result, so it needs a directory of its own to
  // avoid writing over its input.
  std::filesystem::create_directories(dir.path() / "lo");
  // HOME and the profile point into the temporary directory, which keeps the run apart from the
  // user's own settings and from a LibreOffice already open. `timeout` ends a conversion that
  // hangs after 300 seconds, with a status that isn't zero.
  out = shell("cd '" + dir.path().string() + "' && HOME='" + dir.path().string() + "' timeout 300 " + soffice() +
                  " -env:UserInstallation=file://" + dir.path().string() +
                  "/profile --headless --norestore --convert-to xlsx --outdir lo setup.xlsx 2>&1",
              &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(p.dry_run(read_files({{"lo.xlsx", read_bytes(dir.path() / "lo" / "setup.xlsx")}}, exchange::FileKind::Xlsx)),
            kNothing);
}

// Member imports beside real exports, which hold the State and then the
// store's lock; the lock-order checks of the test build abort on a reversal.
TEST(SetupApply, MemberImportsAndExportsInAConcurrentLoopFinish) {
  Populated p;
  p.f.connect(p.cy, "Cy");
  auto doc = p.exported();
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      // Only the members section is filled, so channels, roles and medals are left alone. Every
      // fifth round, 20 of the 100, is a real import; the others are dry runs.
      auto r = exchange::apply(p.f.s(), {}, server::records::Setup{std::nullopt, std::nullopt, doc.members, std::nullopt}, i % 5 != 0);
      EXPECT_TRUE(r) << (r ? "" : r.error().detail);
    }
    ++done;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(run(p.f.s(), R"({"cmd":"setup.export"})"));
    ++done;
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 2);
}

}  // namespace
}  // namespace korvan::test
