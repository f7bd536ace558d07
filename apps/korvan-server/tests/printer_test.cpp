// The answer printer's layouts, over hand-made answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "cli/parse.hpp"
#include "golden.hpp"
#include "printer.hpp"
#include "korvan/server/records/admin.hpp"
#include "korvan/server/records/answers.hpp"
#include "korvan/server/records/reports.hpp"
#include "korvan/server/core/relay_status.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace {

using namespace korvan;

// Runs the words through the real command parser, so flags such as --dry-run reach the layout as
// they would from a console. Words the parser doesn't turn into Args make std::get throw and fail
// the test. Because args refers into parsed, parsed has to live until print_answer returns.
std::string print_value(std::vector<std::string> words, const json::Value& value, const main::PrintEnv& env = {}) {
  auto parsed = cli::parse(words, std::nullopt);
  const auto& args = std::get<cli::Args>(parsed);
  std::ostringstream out;
  main::print_answer(args.command ? &*args.command : nullptr, value, out, env);
  return out.str();
}

// Empty data stands for a JSON null answer, which shows how a layout copes when it gets no fields.
// Other text must be valid JSON, as the parse result is dereferenced unchecked.
std::string print(std::vector<std::string> words, std::string_view data, const main::PrintEnv& env = {}) {
  return print_value(std::move(words), data.empty() ? json::Value(nullptr) : *json::parse(data), env);
}

// The Internet line joins public_address with port, and the null internet_link adds no line. The
// 7322 s are 2 h, 2 min and 2 s; from a minute upwards the seconds are dropped.
TEST(Printer, ServerStatus) {
  EXPECT_EQ(print({"status"}, R"({"name":"Zolder","version":"1.6.0","lan_address":"192.168.1.5","port":33700,
    "public_address":"203.0.113.9","web_link":"https://w/#a","internet_link":null,"fingerprint":"ABCD",
    "password":true,"users":3,"uptime_s":7322})"),
            "Zolder - Korvan server 1.6.0\n"
            "Network address: 192.168.1.5\n"
            "Port:            UDP 33700\n"
            "Internet:        203.0.113.9:33700\n"
            "Browser link (your network): https://w/#a\n"
            "Fingerprint:     ABCD\n"
            "Password:        yes\n"
            "Online:          3\n"
            "Running for:     2 h 2 min\n");
  // With a null answer, missing texts print as "-" and missing numbers as null, but the uptime
  // counts as 0. The Internet and browser link lines are left out.
  EXPECT_EQ(print({"status"}, ""),
            "- - Korvan server -\nNetwork address: -\nPort:            UDP null\nFingerprint:     -\n"
            "Password:        no\nOnline:          null\nRunning for:     0 s\n");
  // Both sides of the two unit changes: 59 s against 60 s, and 3599 s, which is still 59 min,
  // against 3600 s, which brings in the hours with their minutes even when those are 0.
  for (auto [s, text] : {std::pair{59, "59 s"}, {60, "1 min"}, {3599, "59 min"}, {3600, "1 h 0 min"}}) {
    auto out = print({"status"}, "{\"uptime_s\":" + std::to_string(s) + "}");
    EXPECT_NE(out.find("Running for:     " + std::string(text) + "\n"), std::string::npos) << out;
  }
}

// Columns are padded by characters, not by bytes or screen width, so the five-character Japanese
// name gets three spaces fewer than "Bo". A name longer than its column is printed whole and
// pushes the rest to the right. Loss comes in thousandths: 125 prints as 12.5%, and a missing
// value as 0.0%.
TEST(Printer, PeopleWithWideNamesAndLoss) {
  EXPECT_EQ(print({"users"}, "[]"), "Nobody is connected.\n");
  EXPECT_EQ(print({"users"}, R"([{"session":7,"name":"Bo","channel_name":"Lobby","ping_ms":12,"loss_permille":125,
    "ip":"10.0.0.2","browser":true},{"session":12,"name":"漢字テスト","channel_name":"Ëntrée","ping_ms":3,
    "loss_permille":0,"ip":"10.0.0.3"},{"session":1,"name":"abcdefghijklmnopqrstuvwxyz1234","channel_name":"L",
    "ping_ms":1}])"),
            "   7  Bo                       Lobby                      12 ms  12.5% loss  10.0.0.2  (browser)\n"
            "  12  漢字テスト                    Ëntrée                      3 ms   0.0% loss  10.0.0.3\n"
            "   1  abcdefghijklmnopqrstuvwxyz1234 L                           1 ms   0.0% loss  -\n");
}

// Rows keep the order of the list; the parent sets just the indent. Games is one level below Lobby
// and Temp two. Lost names a parent, 40, that isn't in the list, and is still indented by one
// level.
TEST(Printer, ChannelTreeIndentsByDepth) {
  std::string list = R"([{"id":1,"name":"Lobby","parent":0,"users":2},{"id":2,"name":"Games","parent":1,"users":0},
    {"id":3,"name":"Lost","parent":40,"users":0},{"id":4,"name":"Temp","parent":2,"temporary":true,"users":1},
    {"id":5,"name":"Zero child","parent":0,"users":0})";
  // Ten nested channels below Games.
  for (int i = 0; i < 10; ++i)
    list += ",{\"id\":" + std::to_string(10 + i) + ",\"name\":\"N" + std::to_string(i) + "\",\"parent\":" +
            std::to_string(i == 0 ? 2 : 9 + i) + ",\"users\":0}";
  // The nested channels have ids 10 to 19. N0 hangs below Games and each later one below the id
  // before it, so N3 is 13 with parent 12.
  list += "]";
  auto out = print({"channels"}, list);
  // Cutting at the first "  10" leaves the five rows written by hand, ahead of the nested ones.
  EXPECT_EQ(out.substr(0, out.find("  10")),
            "   1  Lobby  (2)\n   2    Games  (0)\n   3    Lost  (0)\n   4      Temp [temporary]  (1)\n"
            "   5  Zero child  (0)\n");
  // N8 is ten levels deep and N9 eleven, yet both have the same indent: it stops growing at some
  // depth, so a deep tree can't push names ever further right.
  EXPECT_NE(out.find("  18                  N8  (0)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  19                  N9  (0)\n"), std::string::npos) << out;
}

// Open channels are left out. Role ids become names through "custom": Bo's 7 prints as Crew, while
// 9 has no entry there and is dropped. A min_role of 0 adds no condition to channel 5, and a
// refusal without a reason, as for channel 6, reads "no role".
TEST(Printer, AccessOverview) {
  EXPECT_EQ(print({"access"}, R"({"person":{"name":"Bo","role":2,"custom_roles":[7,9],"enter_locked":true},
    "custom":[{"id":7,"name":"Crew"},{"id":8,"name":"Staff"}],
    "channels":[{"id":3,"path":"Game 1/Team A","closed":true,"min_role":2,"roles":[8],"has_password":true,
      "entry":{"allowed":true,"password":true,"why":{"reason":"role","via":[8]}}},
      {"id":4,"path":"Open","closed":false},
      {"id":5,"path":"Deep","closed":true,"min_role":0,"entry":{"allowed":false,"why":{"reason":"rank_too_low"}}},
      {"id":6,"path":"Odd","closed":true,"entry":{"allowed":false}}]})"),
            "Bo (Game Master, Crew): may enter every closed channel\n"
            "   3  Game 1/Team A             from Game Master, only Staff, password  YES (via Staff, needs the password)\n"
            "   5  Deep                        no (rank too low)\n"
            "   6  Odd                         no (no role)\n");
  EXPECT_EQ(print({"access"}, R"({"channels":[{"id":4,"closed":false}]})"), "No closed channels.\n");
}

// Bo is tagged with 4 and 5, but 5 isn't defined under "custom", so Helpers alone is printed. The
// empty answer still prints the blank line between roles and members, without the custom heading.
TEST(Printer, RolesMembersAndCustomRoles) {
  EXPECT_EQ(print({"roles"}, R"({"roles":[{"id":0,"name":"Spectator","color":"#888888"}],
    "members":[{"role":3,"name":"Boss","fingerprint":"F1"}],
    "custom":[{"id":4,"name":"Helpers","color":"#112233","rights":["speak","kick"]}],
    "tagged":[{"name":"Bo","roles":[4,5]}]})"),
            "0  Spectator       #888888\n\n3  Boss                  F1\n\nCustom roles:\n"
            "  4  Helpers               #112233  speak, kick\n     Bo                    Helpers\n");
  EXPECT_EQ(print({"roles"}, "{}"), "\n");
}

// Empty and absent links both lose their line in a new invite. In the list, 0 means no limit:
// max_uses prints as "-" and expires_ms as "forever". An expiry of 86400000 ms is one day after
// the epoch, hence 1970-01-02.
TEST(Printer, InvitesMedalsAndBans) {
  EXPECT_EQ(print({"invite"}, R"({"id":5,"code":"XYZ","app_link":"korvan://a","link":"","internet_link":"https://i"})"),
            "Invite 5 (code XYZ)\nApp, your network:     korvan://a\nBrowser, internet:     https://i\n"
            "The code is shown only now; the server keeps just a hash.\n");
  EXPECT_EQ(print({"invites"}, "[]"), "No invites.\n");
  EXPECT_EQ(print({"invites"}, R"([{"id":3,"hint":"ab12","rank":1,"uses":2,"max_uses":0,"expires_ms":0,"note":"n"},
    {"id":4,"hint":"cd","rank":2,"uses":0,"max_uses":5,"expires_ms":86400000,"note":""}])"),
            "   3  ab12...  rank 1  used 2/-  forever  n\n"
            "   4  cd...  rank 2  used 0/5  until 1970-01-02 00:00:00 UTC  \n");
  EXPECT_EQ(print({"medals"}, "[]"), "No medals.\n");
  // An empty event drops the "@" part, but an absent one prints "@ -". An absent date counts as 0
  // and prints the first day of 1970.
  EXPECT_EQ(print({"medals"}, R"([{"id":1,"name":"Bo","icon":"trophy","title":"Winner","event":"LAN 2026",
    "date_ms":0,"given_by":"Boss"},{"id":2,"name":"Ann","icon":"star","title":"T","event":"","date_ms":1767225600000,
    "given_by":"Boss"},{"id":3,"name":"X","icon":"fire","title":"U"}])"),
            "   1  Bo                    trophy      Winner @ LAN 2026  (1970-01-01, from Boss)\n"
            "   2  Ann                   star        T  (2026-01-01, from Boss)\n"
            "   3  X                     fire        U @ -  (1970-01-01, from -)\n");
  EXPECT_EQ(print({"medal", "3", "star", "T"}, R"({"id":9,"name":"Bo"})"), "Medal 9 given to Bo.\n");
  EXPECT_EQ(print({"bans"}, "[]"), "No bans.\n");
  // An absent ip means a ban on the key alone, while one that is present but empty still prints
  // "key +" with a dash. An until_ms of 0 and a missing one both read "forever".
  EXPECT_EQ(print({"bans"}, R"([{"id":1,"name":"Eve","until_ms":0,"reason":"spam"},
    {"id":2,"name":"Mal","until_ms":1767225600000,"ip":"10.1.2.3","reason":""},{"id":3,"name":"Z","ip":""}])"),
            "   1  Eve                   forever       key  spam\n"
            "   2  Mal                   2026-01-01 00:00:00 UTC  key + 10.1.2.3  \n"
            "   3  Z                     forever       key +   -\n");
}

TEST(Printer, ImportReportsAndProblemReports) {
  EXPECT_EQ(print({"import", "--dry-run", "s.json"}, R"({"changes":[]})"),
            "Nothing to change: the server already matches the file.\n");
  std::string three = R"({"changes":[{"action":"add","kind":"channel","name":"A","detail":""},
    {"action":"change","kind":"role","name":"B","detail":"colour"},{"action":"remove","kind":"member","name":"C"}]})";
  EXPECT_EQ(print({"import", "s.json"}, three),
            "add     channel  A\nchange  role     B  (colour)\nremove  member   C\n\n3 change(s) applied.\n");
  // Whether the changes count as applied is decided by the flag among the words, not by the
  // answer, which is the same here as above. The flag also works after the file name.
  EXPECT_NE(print({"import", "s.json", "--dry-run"}, three)
                .find("\n\nDry run: nothing was changed. Run again without --dry-run to apply.\n"),
            std::string::npos);
  // The report text goes out exactly as it came, with no newline added.
  EXPECT_EQ(print({"report"}, R"({"text":"Evening\nall fine"})"), "Evening\nall fine");
  EXPECT_EQ(print({"report-problem", "--note", "x", "--send"}, R"({"sent":true,"reference":"R-1"})"),
            "Sent to Orvel.Net as R-1. Thank you.\n");
  // After --send, a false "sent" is a refusal and shows the message and code. Without --send, as
  // in the next two cases, the printer shows a preview; --feedback reduces that to the note.
  EXPECT_EQ(print({"report-problem", "--note", "x", "--send", "--feedback"}, R"({"sent":false,"message":"m","code":"c"})"),
            "Orvel.Net did not accept the report: m (c)\n");
  EXPECT_EQ(print({"report-problem", "--note", "x", "--feedback"}, R"({"note":"thanks"})"),
            "Only this message goes along:\n\nthanks\n\nNothing was sent: add --send to send it to Orvel.Net.\n");
  // White space at the end of a file's text is trimmed, including the wide space U+3000, while the
  // indent of its first line stays.
  EXPECT_EQ(print({"report-problem", "--note", "x"},
                  R"({"files":[{"name":"log.txt","size":12,"text":"  line\n\u3000 \n"}],"zip_size":99})"),
            "==== log.txt (12 bytes) ====\n  line\n\n"
            "Zip: 99 bytes. Nothing was sent: add --send to send exactly this to Orvel.Net.\n");
}

TEST(Printer, BlackBoxLogAndListing) {
  EXPECT_EQ(print({"blackbox", "--verify"}, R"({"ok":true,"entries":12})"),
            "Black box OK: 12 entries, chain and signatures intact.\n");
  EXPECT_EQ(print({"blackbox", "--verify"}, R"({"ok":false,"broken_at":4,"reason":"bad signature"})"),
            "Black box BROKEN at entry 4 (bad signature): something was changed, removed or inserted.\n");
  // The detail is printed as compact JSON whatever its type, so a plain string keeps its quotes. A
  // missing at_ms counts as 0.
  EXPECT_EQ(print({"blackbox"}, R"({"entries":[{"n":1,"at_ms":1000,"who":"server","action":"server.stopped",
    "detail":{"a":[1,"x"]}},{"n":2,"who":"Bo","action":"kick","detail":"why"}]})"),
            "     1  1970-01-01 00:00:01 UTC  server  server.stopped      {\"a\":[1,\"x\"]}\n"
            "     2  1970-01-01 00:00:00 UTC  Bo      kick                \"why\"\n");
  EXPECT_EQ(print({"log"}, R"([{"seq":7,"level":"INFO","text":"server started"}])"),
            "     7  INFO   server started\n");
  // An empty log prints nothing at all, unlike the lists of users, bans or medals, which have a
  // sentence for it.
  EXPECT_EQ(print({"log"}, "[]"), "");
  EXPECT_EQ(print({"listing"}, R"({"listing":{"settings":{"mode":"off"}}})"),
            "Not in the server list on korvan.app.\n"
            "Ask to be listed: korvan-server listing private --contact <e-mail> --description \"...\" --accept-terms\n");
  // An empty status reads "not sent yet", and an empty error adds no line. The relay is active
  // here but has neither an address nor an error, and no relay line appears.
  EXPECT_EQ(print({"listing"}, R"({"listing":{"settings":{"mode":"private","description":"Fun","contact":"a@b"},
    "status":{"status":"","contact_confirmed":true,"note":"n","error":""}},"relay":{"status":{"active":true}}})"),
            "Server list:  private (Fun)\nContact:      a@b (confirmed)\nStatus:       not sent yet\n"
            "Note:         n\n");
  EXPECT_EQ(print({"listing"}, R"({"listing":{"settings":{"mode":"open"},"status":{"status":"approved","error":"e"}},
    "relay":{"status":{"active":true,"reported":true,"address":"198.51.100.1:5000","error":"x"}}})"),
            "Server list:  open (-)\nContact:      - (not confirmed yet: see your mail)\nStatus:       approved\n"
            "Last error:   e\nRelay:        on, relay address 198.51.100.1:5000 reported\nRelay error:  x\n");
}

// Commands without a layout of their own end in "Done." and ignore what the answer holds. That
// includes "listing off", although plain "listing" has a layout, and an empty command line, where
// print_answer gets a null command.
TEST(Printer, EverythingElseIsDone) {
  for (auto words : std::vector<std::vector<std::string>>{
           {"kick", "1"}, {"listing", "off"}, {"stop"}, {"role", "1", "2"}, {"channel-delete", "4"}})
    EXPECT_EQ(print(words, R"({"text":"ignored","entries":[]})"), "Done.\n") << words[0];
  EXPECT_EQ(print({}, "{}"), "Done.\n");
  // The last second of the year 9999, the end of the range in which a year has four digits.
  EXPECT_EQ(main::date_text(253402300799000), "9999-12-31");
}

// The answers as the server writes them, from its records, each printed as
// the golden text holds it (KORVAN_UPDATE_GOLDEN=1 writes it anew).
TEST(Printer, ServerAnswersMatchTheGoldenText) {
  namespace r = server::records;
  using json::Layout;
  const auto kick = proto::Rights{}.with(proto::Right::kick), speak = proto::Rights{}.with(proto::Right::speak);

  r::StatusRecord st;
  st.name = "Zolder \"LAN\"";
  st.version = "1.6.0";
  st.uptime_s = 3725;
  st.port = 33700;
  st.lan_address = "192.168.1.5";
  st.web_link = "https://192.168.1.5:33701/#k=AB";
  st.public_address = "203.0.113.9";
  st.fingerprint = "ab12cd34";
  st.password = true;
  st.users = 3;
  // Leaves addresses, links, fingerprint and listing at the record's defaults. It serves twice
  // below: as a bare status and as the answer of a server that isn't listed.
  r::StatusRecord bare;
  bare.name = "Bare";
  bare.version = "1.6.0";
  bare.uptime_s = 59;
  bare.port = 33700;

  r::PersonRecord ann;
  ann.session = 17;
  ann.name = "Ann \"A\" é";
  ann.channel = 3;
  ann.channel_name = "Game 1";
  ann.ip = "192.168.1.20";
  ann.ping_ms = 21;
  ann.loss_permille = 4;
  // A copy of ann, so the channel id and ip stay the same and the fields set below differ. A loss
  // of 1000 thousandths is 100%, the widest value that column has to hold.
  r::PersonRecord bo = ann;
  bo.session = 4;
  bo.name = "漢字テスト";
  bo.channel_name = "Lobby";
  bo.browser = true;
  bo.ping_ms = 1000;
  bo.loss_permille = 1000;

  auto channel = [](std::uint32_t id, std::uint32_t parent, std::string name, std::uint32_t users) {
    r::ChannelRecord c;
    c.id = id;
    c.parent = parent;
    c.name = std::move(name);
    c.users = users;
    return c;
  };
  auto temp = channel(6, 5, "Temp", 1);
  temp.temporary = true;

  // The records below are filled by position, so the values must stay in the order in which the
  // members are declared. The three channels are one entered through a role, one open, and one
  // refused by rank.
  r::AccessAnswer access;
  access.custom = {{7, "Crew", "#fff"}, {8, "Staff", ""}};
  access.person = r::AccessPerson{"Bo", 2, {7}, false};
  r::AccessChannel closed{3, 1, "Team A", "Game 1/Team A", true, 2, true, {8}, r::AccessEntry{true, true, {"role", std::vector<std::uint32_t>{8}}}};
  r::AccessChannel open{4, 0, "Lobby", "Lobby", false, 0, false, {}, r::AccessEntry{true, false, {"open", std::nullopt}}};
  r::AccessChannel locked{5, 1, "Deep", "Game 1/Deep", true, 3, false, {}, r::AccessEntry{false, false, {"rank_too_low", std::nullopt}}};
  access.channels = {closed, open, locked};

  r::RolesAnswer roles;
  roles.roles = {{0, "Spectator", "#888888", {}}, {3, "Final Boss", "#e74c3c", kick}};
  roles.custom = {{4, "Helpers", "#112233", speak | kick}};
  // Role 9 has no definition in roles.custom, so the golden text also covers a tag whose role is
  // unknown.
  roles.tagged = {{"fp-bo", "Bo", {4, 9}}};
  roles.members = {{"fp-ann", "Ann", 3}};

  r::InviteMade made{9, "K7Q2", "https://192.168.1.5:33701/#i=K7Q2", "korvan://192.168.1.5:33700/i/K7Q2", "",
                     "korvan://[2001:db8::1]:33700/i/K7Q2"};
  r::InviteRecord inv;
  inv.id = 3;
  inv.hint = "ab12";
  inv.rank = 1;
  inv.uses = 2;
  inv.note = "for \"Bo\"";
  // Copies inv, which keeps the default use limit and expiry, then sets both and clears the note,
  // so the two rows show an invite with and without limits.
  r::InviteRecord timed = inv;
  timed.id = 4;
  timed.max_uses = 5;
  timed.expires_ms = 1767225600000;
  timed.note = "";
  const std::vector<r::InviteRecord> invites{inv, timed};

  r::SetupAnswer setup{false, {{"create", "rights: kick", "role", "Crew"}, {"remove", "", "channel", "Old"}}};
  r::MedalRecord medal{2, "fp-ann", "Ann", "Winner", "trophy", "LAN 2026", "Boss", 1767225600000};
  r::MedalRecord plain{3, "fp-bo", "Bo", "Helper", "star", "", "Ann", 0};
  const std::vector<r::MedalRecord> medals{medal, plain};
  r::BanRecord ban{1, "fp-eve", "Eve", "spam", "", std::nullopt, 0, 1700000000000};
  r::BanRecord timed_ban{2, "fp-mal", "Mal", "", "", "10.1.2.3", 1767225600000, 1700000000000};
  const std::vector<r::BanRecord> bans{ban, timed_ban};
  r::Report report;
  report.text = "Evening of Zolder\n3 people, no trouble\n";
  // The detail starts as an empty object because the two set calls below fill it in; the quiet
  // entry has a null detail instead.
  r::Entry entry{7, 1700000000123, "Ann (ab12cd34)", "user.kick", json::Value::object(), "", "", ""};
  entry.detail.set("session", 12u);
  entry.detail.set("reason", "spam");
  r::Entry quiet{8, 1700000060000, "server", "server.stopped", json::Value(nullptr), "", "", ""};
  r::BlackBoxPage page{{entry, quiet}, 8};
  const std::vector<r::LogLine> lines{{7, 0, "INFO", "server started"}, {8, 0, "WARN", "port 33701 is \"taken\""}};

  // Listed in the open list: what the list and the relay last answered.
  r::StatusRecord listed = st;
  // The listing and relay parts of a status record hold JSON, so the typed settings and states are
  // built first and stored through to_json.
  r::Listing listing;
  listing.mode = "open";
  listing.description = "LAN \"party\"";
  listing.contact = "a@b.c";
  listed.listing.settings = listing.to_json();
  server::ListingStatus answered;
  answered.status = "approved";
  answered.contact_confirmed = true;
  answered.note = "welcome";
  listed.listing.status = answered.to_json();
  server::RelayStatus relay;
  relay.active = true;
  relay.reported = true;
  relay.address = "198.51.100.1:5000";
  listed.relay.status = relay.to_json();

  // Each row pairs the words of a command with the answer to print for it. The order of the rows
  // is the order in the golden file, so moving or adding one changes that file.
  const std::vector<std::pair<std::vector<std::string>, json::Value>> rows = {
      {{"status"}, st.to_json()},
      {{"status"}, bare.to_json()},
      {{"users"}, json::to_value(std::vector<r::PersonRecord>{ann, bo}, Layout::answer)},
      {{"users"}, json::Value::array()},
      {{"channels"},
       json::to_value(std::vector<r::ChannelRecord>{channel(1, 0, "Lobby", 2), channel(5, 1, "Game 1", 0), temp,
                                                     channel(7, 0, "AFK", 0)},
                      Layout::answer)},
      {{"access", "--session", "4"}, json::to_value(access, Layout::answer)},
      {{"roles"}, roles.to_json()},
      {{"invite"}, made.to_json()},
      {{"invites"}, r::InviteRecord::list_to_json(invites)},
      {{"invites"}, r::InviteRecord::list_to_json({})},
      {{"import", "--dry-run", "s.json"}, setup.to_json()},
      {{"import", "s.json"}, r::SetupAnswer{true, {}}.to_json()},
      {{"medals"}, r::MedalRecord::list_to_json(medals)},
      {{"medal", "3", "trophy", "Winner"}, medal.to_json()},
      {{"bans"}, r::BanRecord::list_to_json(bans)},
      {{"report"}, report.to_json()},
      {{"blackbox"}, page.to_json()},
      {{"blackbox", "--verify"}, r::ChainCheck{true, 12, std::nullopt, std::nullopt}.to_json()},
      {{"blackbox", "--verify"}, r::ChainCheck{false, 12, 5, "hash"}.to_json()},
      {{"log"}, r::LogLine::list_to_json(lines)},
      {{"listing"}, bare.to_json()},
      {{"listing"}, listed.to_json()},
  };
  // Collects the rows into one transcript, each headed by its command as in "$ bans", and compares
  // it once at the end.
  std::string written;
  for (const auto& [words, answer] : rows) {
    std::string shown;
    for (const auto& w : words) shown += (shown.empty() ? "" : " ") + w;
    written += "$ " + shown + "\n" + print_value(words, answer);
  }
  test::expect_console_golden("printed.txt", written);
}

// A fake systemctl that starts the unit only after `fails` failed starts,
// and logs its arguments.
main::PrintEnv fake_systemctl(const test::TempDir& dir, int fails) {
  auto script = dir.path() / "systemctl";
  // The script logs its arguments before it counts the starts, so the count includes the current
  // call: with fails = 3, the third start sees 3 and fails, and the fourth sees 4 and succeeds. A
  // stop is logged and then fails with 5. The temporary stream closes the file at the end of this
  // statement, before the script can be run.
  std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << (dir.path() / "calls").string() << "'\n"
                        << "[ \"$1\" = stop ] && exit 5\n"
                        << "n=$(grep -c start '" << (dir.path() / "calls").string() << "')\n"
                        << "[ \"$n\" -gt " << fails << " ] && exit 0\nexit 1\n";
  ::chmod(script.c_str(), 0755);
  main::PrintEnv env;
  env.systemctl = script;
  env.wait = std::chrono::milliseconds(1);
  return env;
}

// Returns the logged calls, one per line, or an empty text if the script never ran.
std::string calls(const test::TempDir& dir) {
  std::ifstream f(dir.path() / "calls");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Printer, KeyTransferRestartsTheServiceWithoutAShell) {
  {
    test::TempDir dir;
    EXPECT_EQ(print({"key-transfer"}, R"({"fingerprint":"ABCD"})", fake_systemctl(dir, 3)),
              "Server key ABCD moved to the service.\nService restarted; everyone sees the old fingerprint again.\n");
    // One stop, three failed starts and the one that worked. The failing stop doesn't keep the
    // starts from being tried.
    EXPECT_EQ(calls(dir),
              "stop korvan-server.service\nstart korvan-server.service\nstart korvan-server.service\n"
              "start korvan-server.service\nstart korvan-server.service\n");
  }
  {
    test::TempDir dir;
    EXPECT_EQ(print({"key-transfer"}, R"({"fingerprint":"ABCD"})", fake_systemctl(dir, 1000)),
              "Server key ABCD moved to the service.\nRestart the service yourself (Boss Room: Stop, then Start).\n");
    auto log = calls(dir);
    // One stop and twenty starts: after that many failures the printer gives up and asks the user
    // to restart the service.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 21);
  }
  // A program that can't be started ends in the same request to the user as one that keeps
  // failing. The null answer shows the fingerprint as "-".
  test::TempDir dir;
  main::PrintEnv missing;
  missing.systemctl = dir.path() / "no-such-program";
  missing.wait = std::chrono::milliseconds(1);
  EXPECT_EQ(print({"key-transfer"}, "", missing),
            "Server key - moved to the service.\nRestart the service yourself (Boss Room: Stop, then Start).\n");
}

}  // namespace
