/*
 * Builds fixed values with nothing read from a clock or a file, so that each call gives the same
 * result. Small builders feed the larger ones: a setup, a plan or a report takes its rows from the
 * functions above it, mostly with a default-constructed row beside the filled one. The functions
 * that return a Value go one step further and gather many records, already turned into JSON, in
 * one array whose order is part of the result. A change to a small sample therefore shows in each
 * larger one that contains it.
 */
#pragma once
// One filled value of each server record: every optional field present, texts
// that need escaping, floats that differ between the 32- and 64-bit forms,
// negative times. The default-constructed value is the other sample.
#include <string>

#include "korvan/server/records/admin.hpp"
#include "korvan/server/records/ai.hpp"
#include "korvan/server/records/audit.hpp"
#include "korvan/server/records/answers.hpp"
#include "korvan/server/records/blackbox.hpp"
#include "korvan/server/records/commands.hpp"
#include "korvan/server/records/floor.hpp"
#include "korvan/server/records/options.hpp"
#include "korvan/server/records/perf.hpp"
#include "korvan/server/records/reports.hpp"
#include "korvan/server/records/requests.hpp"
#include "korvan/server/records/roles.hpp"
#include "korvan/server/records/setup.hpp"
#include "korvan/server/core/settings.hpp"
#include "korvan/server/admin/execute.hpp"
#include "korvan/server/admin/lists.hpp"
#include "korvan/server/core/relay_status.hpp"
#include "korvan/server/setup/plan.hpp"

namespace korvan::server::records::samples {

// Shared by the rank role, the custom role, the setup's role row and the audit log's role edit; a
// change here changes all of them.
inline proto::Rights some_rights() {
  return proto::Rights{}.with(proto::Right::ban).with(proto::Right::kick);
}

inline Entry entry() {
  Entry e;
  e.n = 7;
  e.at_ms = 1700000000123;
  e.who = "Ann \"A\" \\ \t\x01 é/ (ab12cd34)";
  e.action = "user.kick";
  // The detail holds a number, a text with a line break and a list that mixes a negative integer,
  // a fraction, null and a bool, so nested values of different types are written too.
  e.detail.set("session", 12);
  e.detail.set("reason", Value("spam\nagain"));
  e.detail.set("list", Value(json::Array{Value(-4), Value(1.5), Value(nullptr), Value(true)}));
  // Fixed fillers that are not computed from the fields above: the entry shows how a record is
  // written and is no use for checking a chain.
  e.prev = std::string(64, '0');
  e.hash = std::string(64, 'a');
  e.sig = std::string(128, 'b');
  return e;
}

// Filled by position, like many samples below. A field added in the middle of such a struct shifts
// the values after it, and where the types still fit the compiler does not object, so check these
// lines whenever a record changes.
inline Seen seen() { return Seen{"Bo \"x\"", "0123456789abcdef", 20, 5, 3, 1}; }

inline Row row() {
  Row r;
  r.t = 1700000000000;
  r.i = 120;
  r.o = 340;
  // 12.3 has no exact binary form. Written as a 32-bit float it can be the short 12.3, but widened
  // to a double first it becomes 12.300000190734863, so the text shows which way the writer went.
  r.c = 12.3f;
  r.m = 77;
  r.p = {seen(), Seen{}};
  return r;
}

inline PersonSample person_sample() { return PersonSample{"Ann", "fp-ann-0123456789abcdef", 3, 21, 4, 2, true, false}; }

inline PerfSample perf_sample() {
  PerfSample s;
  s.at_ms = 1700000000500;
  // The two people have opposite values in their last two flags, so mixing up those fields shows
  // in the output. The second also has zeros for three of its numbers.
  s.people = {person_sample(), PersonSample{"K-AI", "fp-bot", 1, 0, 0, 0, false, true}};
  s.kbps_in = 96;
  s.kbps_out = 480;
  s.cpu_pct = 12.3f;
  s.mem_mb = 88;
  return s;
}

inline BanRecord ban() {
  BanRecord b;
  b.id = 3;
  b.fingerprint = "fp-bo";
  b.name = "Bo";
  b.reason = "spam \"links\"";
  b.ip = "10.0.0.5";
  // Negative on purpose: taken as an unsigned 64-bit number, -5 would come out as
  // 18446744073709551611.
  b.until_ms = -5;
  b.created_ms = 1700000000000;
  return b;
}

inline MemberRecord member() { return MemberRecord{"fp-ann", "Ann", 2}; }
inline MemberRoles member_roles() { return MemberRoles{"fp-ann", "Ann", {2, 5}}; }

inline MedalRecord medal() {
  return MedalRecord{4, "fp-ann", "Ann", "Best aim", "🎯", "LAN 12", "Boss", 1700000000000};
}

inline InviteRecord invite() {
  InviteRecord r;
  r.id = 9;
  r.hint = "ab12";
  r.rank = 1;
  r.custom_roles = {4, 9};
  r.channel = 2;
  r.created_ms = 1700000000000;
  // A negative time again, here beside a positive created_ms.
  r.expires_ms = -1;
  r.max_uses = 5;
  r.uses = 1;
  r.note = "for the \"crew\"";
  r.created_by = "Boss";
  return r;
}

inline LogLine log_line() { return LogLine{41, 1700000000000, "warn", "disk \"full\"\n"}; }
inline RankRole rank_role() { return RankRole{2, "Admin", "#e74c3c", some_rights()}; }
inline VerifyResult verify() { return VerifyResult{false, 3, 3, std::string("chain")}; }
inline CustomRole custom_role() { return CustomRole{7, "Crew \"A\"", "#fff", some_rights()}; }

inline ChannelRow channel_row() { return ChannelRow{5, "Lobby/Games", "pw", "member", {"Crew", "DJ"}, 3}; }
inline RoleRow role_row() { return RoleRow{"custom", 8, "Crew", "#0f0", some_rights(), 4}; }
inline MemberRow member_row() { return MemberRow{"fp-ann", "Ann", "admin", {"Crew"}, 5}; }
inline MedalRow medal_row() {
  // The date is a text in this row, while the MedalRecord above has its time as a number.
  return MedalRow{2, "fp-ann", "Ann", "Best aim", "🎯", "LAN 12", "2026-12-01", "Boss", 6};
}

inline Setup setup() {
  // Each list has a filled row followed by an empty one, so one value shows both how the fields
  // are written and what becomes of their defaults.
  Setup s;
  s.channels = {channel_row(), ChannelRow{}};
  s.roles = {role_row(), RoleRow{}};
  s.members = {member_row(), MemberRow{}};
  s.medals = {medal_row(), MedalRow{}};
  return s;
}

inline Seat seat() { return Seat{1, "A \"1\"", 2, 3}; }
inline Table table() { return Table{0, 1, 4, 2, "Row A"}; }
inline Plan plan() { return Plan{10, 8, false, {seat(), Seat{}}, {table(), Table{}}}; }

inline Auto auto_steward() {
  // Numbers and flags stand side by side here without names, and two neighbouring numbers that
  // change places still compile; compare with the struct's field order before editing.
  return Auto{true, 2, "Welcome \"in\"", 7, true, 8, 4, 2, 3, 6, true, true, 30, "Away"};
}
inline ReportSchedule report_schedule() { return ReportSchedule{"daily", "21:30"}; }

inline AiSettings ai_settings() {
  AiSettings s;
  s.enabled = true;
  s.name = "Bot \"K\"";
  s.kind = ProviderKind::openai;
  s.url = "http://127.0.0.1:8080/v1";
  s.model = "local-model";
  s.channels = {"Lobby/Games", "Quiet"};
  s.per_user_daily = 5;
  s.boss_daily = 50;
  s.server_daily = 900;
  s.min_rank = 2;
  s.language = "en";
  s.instructions = "Be brief.\nNo spoilers.";
  s.color = "#123456";
  s.rights = {"kick", "move"};
  s.web_search = false;
  s.auto_ = auto_steward();
  s.report = report_schedule();
  return s;
}

inline PersonLine person_line() { return PersonLine{"Ann", 1000, 61000, 1, 21, 0.3f, 1.7f, 4, true}; }
inline EventLine event_line() { return EventLine{5000, "kick", "Bo", "Ann", "spam \"x\"", true}; }
inline Counts counts() { return Counts{1, 2, 3, 4, 5}; }
// 55.5 and 2.5 are exact in binary and read the same as float or double; 12.3 is not and shows the
// difference.
inline Perf perf() { return Perf{12.3f, 55.5f, 3000, 256, 100, 200, 300, 400, 2.5f}; }
inline Point point() { return Point{60000, 4, 7.1f, 12}; }
inline Conclusion conclusion() { return Conclusion{"warn", "loss_high", "Loss was \"high\"."}; }

inline Report report() {
  Report r;
  r.period = Period::day;
  r.auto_ = true;
  r.server = "LAN \"12\"";
  r.lang = "en";
  // The times fit the rest of the report: 7201000 - 1000 is 7200000 ms, which is the 120 minutes
  // below and the "Two hours" of the text, and the report is made one second after its end. Keep
  // them in step when changing one.
  r.from_ms = 1000;
  r.to_ms = 7201000;
  r.made_ms = 7202000;
  r.ongoing = true;
  r.minutes = 120;
  r.peak = 9;
  r.peak_ms = 4000;
  r.people = {person_line(), PersonLine{}};
  r.counts = counts();
  r.events = {event_line(), EventLine{}};
  r.perf = perf();
  r.series = {point(), Point{}};
  r.conclusions = {conclusion(), Conclusion{}};
  r.text = "Two hours.\nNine people.";
  return r;
}

inline Archive archive() {
  Archive a;
  a.reports = {report(), Report{}};
  // The same as to_ms of the filled report above.
  a.done_session_ms = 7201000;
  // Negative, so a day number that is read or written as unsigned shows up.
  a.done_day = -3;
  return a;
}

inline ChannelOptions channel_options() { return ChannelOptions{"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA", 2, {4, 5}, true}; }
inline ChannelOptionsMap channel_options_map() {
  // The second name has quotes in it. The names are the keys of the map, so this tests the
  // escaping of object keys, which the other samples do only for values.
  return ChannelOptionsMap{{"Lobby/Games", channel_options()}, {"Quiet \"room\"", ChannelOptions{}}};
}
inline Listing listing() { return Listing{"public", "Our \"LAN\"", "boss@example.org", "en", true, "3", "nl"}; }
inline RelayLimits relay_limits() { return RelayLimits{30, 70}; }
inline ListingStatus listing_status() {
  return ListingStatus{"listed", "Seen \"today\"", true, false, "4", 1700000000, true, "timed out", 1700000500,
                       std::string("{}")};
}
// The IPv6 address stands in square brackets because its own colons could not be told from the one
// before the port.
inline RelayStatus relay_status() { return RelayStatus{true, "[2001:db8::1]:33700", true, "no \"route\"", 3, 1700003600}; }
inline proto::Channel channel() {
  proto::Channel c;
  c.id = 5;
  c.parent = 1;
  c.name = "Games \"B\"";
  // A text that stands out should it turn up in an output that leaves the topic out.
  c.topic = "not shown";
  c.temporary = true;
  c.has_password = true;
  c.order = 3;
  c.min_role = 2;
  c.allowed_roles = {4, 9};
  c.chat_off = true;
  return c;
}
inline admin::PersonRow person_row() {
  admin::PersonRow r;
  r.key.fill(0x66);  // the base point: a key that has a fingerprint
  // The encoded Ed25519 base point is 0x58 followed by 31 bytes of 0x66. The order matters: fill()
  // writes the whole array, so the first byte has to be set after it.
  r.key[0] = 0x58;
  r.key_present = true;
  // A reference, so the lines below fill the person inside the row that is returned.
  auto& p = r.person;
  p.session = 12;
  p.channel = 3;
  p.name = "Ann \"A\" é";
  p.role = 2;
  p.muted = true;
  p.waiting = true;
  p.custom_roles = {4, 9};
  // One filled medal and one default one, as in the lists of the setup.
  p.medals = {WornMedal{7, "Helper \"1\"", "star", "LAN", 1700000000123, "Bo"}, WornMedal{}};
  p.seat = 5;
  p.channel_name = "Lobby/Games";
  p.browser = true;
  p.ip = "192.0.2.7";
  p.relay = true;
  p.ping_ms = 41;
  p.loss_permille = 12;
  p.connected_s = 3600;
  p.idle_s = 61;
  p.talking = true;
  return r;
}

inline Settings settings() {
  Settings s;
  s.name = "LAN \"12\"";
  s.port = 40000;
  s.web_port = 40001;
  s.lan = false;
  s.channels = {"General", "Games"};
  s.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  s.public_host = "lan.example.org";
  s.newcomer_role = 1;
  s.admit_required = true;
  s.max_users = 64;
  // The parts are put together for their form and need not agree: the options are for
  // "Lobby/Games" and a quiet room, while the channels above are "General" and "Games".
  s.channel_options = channel_options_map();
  s.listing = listing();
  s.relay = relay_limits();
  s.direct_known = false;
  return s;
}

inline RelayLimitsArgs relay_limits_args() { return RelayLimitsArgs{30, 70}; }
inline RoleEditArgs role_edit_args() {
  // The rights are texts here, not a Rights value, and the second has spaces round it, which shows
  // whether the record keeps an entry as it was typed.
  return RoleEditArgs{4, "Crew", "#fff", std::vector<std::string>{"kick", " ban "}};
}
inline MedalGiveArgs medal_give_args() {
  return MedalGiveArgs{12, "fp-ann", "Ann", "Best aim", "🎯", "LAN 12", "Boss", 1700000000000};
}
inline MedalTakeArgs medal_take_args() { return MedalTakeArgs{3, 12, "fp-ann"}; }
inline FloorSeatArgs floor_seat_args() { return FloorSeatArgs{12, "fp-ann", 4, "A1"}; }
inline AnnounceArgs announce_args() { return AnnounceArgs{"Update \"soon\"", "1.2.3", 30}; }
inline InviteCreateArgs invite_create_args() {
  // The roles are spelled out as a vector of 32-bit ids, so the list is given and not merely left
  // at its default.
  return InviteCreateArgs{1, std::vector<std::uint32_t>{4, 5}, 2, 48, 10, "for Bo"};
}
inline ProblemReportArgs problem_report_args() { return ProblemReportArgs{"it broke", "E42", true, true}; }

inline AccessAnswer access() {
  AccessAnswer a;
  // The parts fit together: role 4 is the one Ann holds, it is among the {4, 9} that channel 2
  // allows, and that channel's entry gives "role" with 4 as its reason. Channel 3 lies below
  // channel 2, so its path continues the other's, and its entry has a reason without any roles.
  a.custom = {AccessRole{4, "Crew \"x\"", "#ff8800"}};
  a.channels = {AccessChannel{2, 0, "Games", "Lobby/Games", true, 1, true, {4, 9}, AccessEntry{true, false, {"role", {{4}}}}},
                AccessChannel{3, 2, "\u00e9", "Lobby/Games/\u00e9", false, 0, false, {},
                              AccessEntry{false, false, {"rank_too_low", std::nullopt}}}};
  a.person = AccessPerson{"Ann", 2, {4}, true};
  return a;
}

// The audit log's detail of each kind of change, one after the other.
inline Value audit_details() {
  auto all = Value::array();
  // Many of these differ in a single field, because a field that is not named keeps its default.
  // That sets apart what is easily confused: `.on = false` from no `on`, an empty reason from
  // none, and a medal with an empty text from one with nullopt. Designated fields have to be in
  // the order in which the struct declares them. The elements of a braced list are const, so `v`
  // is a copy and the move below takes from that copy.
  for (auto v : {
           ChannelChange{.id = 5, .name = "Ops \"1\"", .parent = 2}.to_json(),
           ChannelChange{.id = 5, .name = "New"}.to_json(),
           ChannelChange{.id = 5}.to_json(),
           ChannelChange{.id = 5, .name = "New", .on = true}.to_json(),
           ChannelChange{.id = 5, .name = "New", .role = 2}.to_json(),
           ChannelChange{.id = 5, .name = "New", .on = false}.to_json(),
           ChannelChange{.id = 5, .name = "New", .roles = std::vector<std::uint32_t>{3, 4}}.to_json(),
           PersonChange{.name = "Ann", .role = 4, .on = false}.to_json(),
           RoleEdit{1, "Mods", "#112233", some_rights()}.to_json(),
           RoleEdit{2, std::nullopt, std::nullopt, std::nullopt}.to_json(),
           RoleChange{7, "Crew"}.to_json(),
           RoleChange{7, std::nullopt}.to_json(),
           PersonChange{.name = "Bo", .role = 3}.to_json(),
           NewcomerChange{std::nullopt}.to_json(),
           NewcomerChange{1}.to_json(),
           PersonChange{.name = "Bo", .on = true, .minutes = 15}.to_json(),
           PersonChange{.name = "Bo", .channel = 3}.to_json(),
           PersonChange{.name = "Bo", .reason = ""}.to_json(),
           PersonChange{.name = "Bo", .role = 1}.to_json(),
           PersonChange{.name = "Bo", .reason = "spam\n", .until_unix = 1700000000, .by_ip = true}.to_json(),
           BanRemoved{-3, std::nullopt}.to_json(),
           BanRemoved{12, "Cy"}.to_json(),
           FloorChange{12, 3}.to_json(),
           PersonChange{.name = "Bo", .seat = "A1"}.to_json(),
           InviteChange{9, 1}.to_json(),
           InviteChange{9, std::nullopt}.to_json(),
           MedalChange{"Ann", 3, "MVP", "", "LAN 9"}.to_json(),
           MedalChange{"Ann", 3, "MVP", std::nullopt, std::nullopt}.to_json(),
           PasswordChange{true, false, std::nullopt}.to_json(),
           PasswordChange{false, std::nullopt, "open_approved"}.to_json(),
           json::to_value(RelayLimits{30, 70}, Layout::answer),
           KeyChange{"ab12cd34"}.to_json(),
           AnnounceNote{"Back at 8", "1.2.3"}.to_json(),
           InviteUsed{9, 2}.to_json(),
           ProblemSent{true, "R-1"}.to_json(),
           SetupImported{4}.to_json(),
           RemoteLogin{"ab12cd34", "10.0.0.2"}.to_json(),
           ServerStart{41, "1.6.0"}.to_json(),
           SettingChange{.mode = "open"}.to_json(),
           SettingChange{.on = true}.to_json(),
           SettingChange{.max = 64}.to_json(),
           SettingChange{.port = 34000}.to_json(),
           SettingChange{.name = "LAN \"9\""}.to_json(),
           SettingChange{.set = false}.to_json(),
           SettingChange{.on = false}.to_json(),
       })
    all.push(std::move(v));
  return all;
}

// The answers of administration methods, one after the other; the last is
// the setup's change list on its own.
inline Value admin_answers() {
  auto all = Value::array();
  // The records have different types, and a braced list needs a single one, so each is turned into
  // a Value inside the list. RolesAnswer comes both filled and empty, and FloorAnswer has one
  // occupant with a seat number and one with nullopt.
  for (auto v : {
           Created{5}.to_json(),
           RolesAnswer{{rank_role()}, {custom_role()}, {member_roles()}, {member()}, 2, true}.to_json(),
           RolesAnswer{}.to_json(),
           FloorAnswer{plan(),
                       {FloorOccupant{3, "ab12cd34", "Ann", 17, true, true, false, "#e74c3c"},
                        FloorOccupant{4, "ef56", "Bo", std::nullopt, false, false, false, ""}}}
               .to_json(),
           InviteMade{9, "K7Q2", "https://192.168.1.5:33701/#i=K7Q2", "korvan://192.168.1.5:33700/i/K7Q2", "",
                      "korvan://[2001:db8::1]:33700/i/K7Q2"}
               .to_json(),
           PortMoved{34000}.to_json(),
           KeyImported{"ab12cd34"}.to_json(),
           Announced{3}.to_json(),
           SetupAnswer{false, {SetupChangeLine{"create", "rights: kick", "role", "Crew \"x\""}}}.to_json(),
           exchange::changes_json({exchange::SetupChange{"create", "role", "Crew \"x\"", "rights: kick"}}),
       })
    all.push(std::move(v));
  auto file_order = Value::object();
  // The keys go in as z and then a, so an output that sorts them differs from one that keeps the
  // order in which they were added.
  file_order.push("z", 1);
  file_order.push("a", 2);
  // answer_json() gets three results: an object, a null value and an error. ChainCheck likewise
  // comes once intact, with no place or reason, and once broken at 5 with "hash".
  for (auto v : {
           admin::answer_json(admin::Result(file_order)),
           admin::answer_json(admin::Result(Value())),
           admin::answer_json(unexpected(admin::AdminError::of(admin::AdminError::Kind::not_found, "no such \"thing\""))),
           CommandAnswer{false, std::nullopt, "refused", "only 127.0.0.1 or localhost"}.to_json(),
           BlackBoxPage{{entry()}, 7}.to_json(),
           ChainCheck{true, 12, std::nullopt, std::nullopt}.to_json(),
           ChainCheck{false, 12, 5, "hash"}.to_json(),
           ReplayAnswer{60, {perf_sample()}}.to_json(),
           ReportList{{report()}}.to_json(),
           LoggedOut{2}.to_json(),
       })
    all.push(std::move(v));
  return all;
}

// The findings of the status answer, one of each kind.
inline std::vector<Insight> insights() {
  // Two percentages are divided as floats and only then widened, which keeps the float's rounding:
  // 123 / 10 gives 12.300000190734863 and 77 / 10 gives 7.699999809265137. Writing 12.3 or 7.7 as
  // a double would give other digits. Each finding names only the fields it sets; the rest stay at
  // their defaults.
  return {
      {.code = "all_loss", .pct = static_cast<double>(static_cast<float>(123u) / 10.0f)},
      {.code = "user_loss",
       .name = "Ann \"A\"",
       .pct = static_cast<double>(static_cast<float>(77u) / 10.0f),
       .only_them = true,
       .since_ms = 1700000000500},
      {.code = "user_loss", .name = "Bo", .pct = 5.0, .only_them = false, .since_ms = 0},
      {.code = "user_ping", .name = "Bo", .since_ms = 1700000000000, .ms = 212},
      {.code = "cpu_high", .pct = 92.0},
      {.code = "all_good", .people = 3, .ping_ms = 41},
      {.code = "no_public"},
      {.code = "link_changes", .hour = 22},
  };
}

// The server list's and relay broker's requests of each action, then an
// envelope.
inline Value list_requests() {
  // Fills in what all the requests share. Each call returns a request of its own, so the fields
  // set on one below do not reach the next.
  auto base = [](const char* action) {
    return ListRequest{.action = action, .key = "q83vEjRWeJC6ze8SNFZ4kLrN7xI0VniQus3vEjRWeJA=", .time = 1700000000};
  };
  auto apply = base("apply");
  apply.max = 40;
  apply.users = 3;
  apply.version = "1.6.0";
  apply.contact = "ann@example.org";
  apply.description = "LAN \"night\"\n";
  apply.lang = "en";
  apply.mode = "open";
  apply.name = "Ann's";
  apply.terms = true;
  apply.terms_version = "2";
  // The same action as above with its values empty: users is 0, three texts are "" and terms is
  // false, all set and not left out, whereas max is not set at all. The output thus shows whether
  // an empty value is treated like a missing one.
  auto bare = base("apply");
  bare.users = 0;
  bare.version = "1.6.0";
  bare.contact = bare.description = bare.terms_version = "";
  bare.terms = false;
  bare.lang = "de";
  bare.mode = "private";
  bare.name = "B";
  bare.server_lang = "fr";
  auto heartbeat = base("heartbeat");
  heartbeat.max = 40;
  heartbeat.users = 3;
  heartbeat.version = "1.6.0";
  // Zero but set, for the same reason.
  heartbeat.relay_bytes = 0;
  auto relay = base("relay");
  relay.relay = "127.0.0.1:49152";
  relay.rtc = RtcProof{"aGFzaA", "c2ln", 1700600000};
  relay.want_turn = true;
  // An empty relay address and a default proof, both assigned, to go with the filled relay request
  // before it.
  auto alone = base("relay");
  alone.relay = "";
  alone.rtc = RtcProof{};
  alone.want_turn = false;
  auto peers = base("peers");
  peers.since = 17;
  auto all = Value::array();
  // The braced list copies the requests, so every field has to be set before this line. The output
  // follows this order, with the bare withdraw first.
  for (const auto& r : {base("withdraw"), apply, bare, heartbeat, relay, alone, peers}) all.push(r.to_json());
  // The body is itself JSON kept as a text, so its quotes are escaped once more when the envelope
  // is written.
  all.push(SignedRequest{"{\"action\":\"withdraw\"}", "c2ln"}.to_json());
  return all;
}

}  // namespace korvan::server::records::samples
