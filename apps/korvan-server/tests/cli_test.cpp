// The command line: argv → fields, refusals, help and its goldens.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "cli/parse.hpp"
#include "korvan/testing/golden.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/testing/server_program.hpp"

namespace {

using namespace korvan;
using cli::Args;
using cli::Exit;

// The value of the password variable is passed in, so a test does not depend on the environment it
// runs in.
std::variant<Args, Exit> parse(std::vector<std::string> words, std::optional<std::string> env = std::nullopt) {
  return cli::parse(words, env);
}

// The fields of a command line that must be accepted. A refusal is recorded as a failure with the
// parser's text, and default Args are handed back.
Args ok(std::vector<std::string> words, std::optional<std::string> env = std::nullopt) {
  auto r = parse(words, env);
  if (auto* e = std::get_if<Exit>(&r)) {
    ADD_FAILURE() << "refused: " << e->err;
    return {};
  }
  return std::get<Args>(r);
}

// The refusal's text, after checking that it is one.
std::string refused(std::vector<std::string> words) {
  auto r = parse(words);
  auto* e = std::get_if<Exit>(&r);
  if (!e) {
    std::string joined;
    for (auto& w : words) joined += w + " ";
    ADD_FAILURE() << "accepted: " << joined;
    return {};
  }
  // Checked for every refusal: status 2, nothing for standard output, and a usage line after the
  // message. Tests that drop the returned text still check all of this.
  EXPECT_EQ(e->status, 2);
  EXPECT_TRUE(e->out.empty());
  EXPECT_NE(e->err.find("\nUsage: korvan-server"), std::string::npos) << e->err;
  return e->err;
}

TEST(StrictNumbers, EachTypeReadsDecimalDigitsWithinItsRange) {
  struct Case {
    const char* text;
    cli::Type type;
    std::optional<std::uint64_t> value;
  };
  using enum cli::Type;
  // An empty value means refused. One plus and leading zeros are fine and stay decimal, while a
  // second sign, spaces, other bases, exponents and fractions are not. Each type is tried at its
  // largest value and one above it, as with 65535 and 65536 for u16. The last case has more digits
  // than the largest u64 and still reads as 18, so the length of a text alone must not refuse it.
  const Case cases[] = {
      {"+7", u32, 7},          {"007", u32, 7},
      {"0x10", u32, {}},       {"1e3", u32, {}},
      {"-1", u32, {}},         {" 7", u32, {}},
      {"7 ", u32, {}},         {"", u32, {}},
      {"+", u32, {}},          {"++7", u32, {}},
      {"1.5", u64, {}},        {"0", u16, 0},
      {"65535", u16, 65535},   {"65536", u16, {}},
      {"4294967295", u32, 4294967295u}, {"4294967296", u32, {}},
      {"18446744073709551615", u64, 18446744073709551615u}, {"18446744073709551616", u64, {}},
      {"000000000000000000000000018", u64, 18},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::parse_unsigned(c.text, c.type), c.value) << c.text;

  // The lowest value has no positive counterpart in 64 bits, so a reader that takes the digits as
  // a signed number and negates them afterwards would fail here.
  EXPECT_EQ(cli::parse_signed("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(cli::parse_signed("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(cli::parse_signed("+12"), 12);
  EXPECT_EQ(cli::parse_signed("-3"), -3);
  // One past either end, then doubled signs, a sign without digits and another base.
  for (const char* bad : {"9223372036854775808", "-9223372036854775809", "-+3", "+-3", "--3", "-", "0x1"})
    EXPECT_EQ(cli::parse_signed(bad), std::nullopt) << bad;
}

// The same rules through whole command lines, which shows that the fields really use the strict
// readers: session is held to 32 bits, after to 64, and id is signed.
TEST(StrictNumbers, ReachTheFieldsOrRefuseTheCommandLine) {
  EXPECT_EQ(ok({"admit", "+7"}).command->num("session"), 7u);
  EXPECT_EQ(ok({"admit", "007"}).command->num("session"), 7u);
  EXPECT_EQ(ok({"admit", "4294967295"}).command->num("session"), 4294967295u);
  EXPECT_EQ(ok({"log", "--after", "18446744073709551615"}).command->num("after"), 18446744073709551615u);
  EXPECT_EQ(ok({"invite-revoke", "9223372036854775807"}).command->signed_num("id"), 9223372036854775807);
  for (auto words : std::vector<std::vector<std::string>>{{"admit", "0x10"},
                                                          {"admit", "1e3"},
                                                          {"admit", " 7"},
                                                          {"admit", "4294967296"},
                                                          {"log", "--after", "18446744073709551616"},
                                                          {"log", "--after=1.5"},
                                                          {"invite-revoke", "9223372036854775808"}}) {
    auto err = refused(words);
    EXPECT_NE(err.find("invalid value"), std::string::npos) << err;
  }
  // A leading minus makes the word look like an option, so this refusal is checked for naming the
  // word and not for "invalid value".
  EXPECT_NE(refused({"admit", "-1"}).find("'-1'"), std::string::npos);
}

TEST(PortArgument, ReadsAnyU16AndLeavesTheRangeToTheProgram) {
  // 0 and 80 pass here although the program refuses them later. "040002" is decimal 40002; the
  // leading zero does not make it octal.
  for (auto [text, value] : {std::pair{"0", 0u}, {"65535", 65535u}, {"80", 80u}, {"040002", 40002u}})
    EXPECT_EQ(ok({"port", text}).command->num("port"), value) << text;
  EXPECT_NE(refused({"port", "65536"}).find("<PORT>"), std::string::npos);
  EXPECT_NE(refused({"port", "0x9C40"}).find("<PORT>"), std::string::npos);
  EXPECT_NE(refused({"port"}).find("the following required arguments were not provided:\n  <PORT>"),
            std::string::npos);

  // On the program: the parse refuses with 2, the range check with 1.
  for (const char* bad : {"65536", "0x9C40"}) {
    // The parse fails first, so this run is given no data folder.
    auto r = test::run_server_program({"port", bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("'" + std::string(bad) + "'"), std::string::npos) << r.err;
  }
  test::TempDir dir;
  // 65535 is out of range as well: browsers get the port after this one, and 65536 is no port.
  // That leaves 65534 as the highest.
  for (const char* out_of_range : {"0", "65535", "80"}) {
    auto r = test::run_server_program({"--data-dir", dir.path().string(), "port", out_of_range});
    EXPECT_EQ(r.status, 1) << out_of_range;
    EXPECT_EQ(r.err, "Error: port must be 1024-65534\n");
  }
  // The leading zero is gone from the saved number, the browser port is 40002 + 1, and the global
  // option is accepted after the subcommand's own argument.
  auto r = test::run_server_program({"port", "040002", "--data-dir", dir.path().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Port 40002 saved (browsers on 40003). Restart the server to use it.\n");
}

// After `--` a word is a value whatever it starts with; before it, a leading minus marks an
// option, so `unban -3` is refused even though the id is signed.
TEST(Positionals, AValueStartingWithAMinusFollowsTheSeparator) {
  EXPECT_EQ(ok({"unban", "--", "-3"}).command->signed_num("id"), -3);
  EXPECT_NE(refused({"unban", "-3"}).find("unexpected argument '-3'"), std::string::npos);
  EXPECT_EQ(*ok({"channel-password", "5", "--", "-x"}).command->opt_text("password"), "-x");
  // "two" was taken as the reason, so the refusal names the word after it: a reason with spaces
  // has to be one argument.
  EXPECT_NE(refused({"kick", "1", "two", "words"}).find("unexpected argument 'words'"), std::string::npos);
  EXPECT_NE(refused({"status", "extra"}).find("unexpected argument 'extra'"), std::string::npos);
  // Subcommand names are matched by case.
  EXPECT_NE(refused({"Status"}).find("unrecognized subcommand 'Status'"), std::string::npos);
  auto roles = ok({"channel-roles", "Game 1/Team A", "2", "7"}).command;
  EXPECT_EQ(roles->text("id"), "Game 1/Team A");
  EXPECT_EQ(roles->nums("roles"), (std::vector<std::uint64_t>{2, 7}));
  // The list takes the words that remain, and none at all is a valid, empty list.
  EXPECT_TRUE(ok({"channel-roles", "5"}).command->nums("roles").empty());
  // Roles are separate words here; the comma form belongs to the --roles option of `invite`.
  refused({"channel-roles", "5", "2,7"});
}

TEST(Options, RepeatsAndValuesOnFlagsAreRefused) {
  struct Case {
    std::vector<std::string> words;
    std::string names;
  };
  // The refusal must name the option at fault, with its placeholder when it takes a value. A
  // repeat is refused even with the same value, and also when the two spellings are mixed, as in
  // `--days 1 --days=1`. A flag takes no value, not even "true".
  const Case cases[] = {
      {{"--bind", "0.0.0.0:1", "--bind", "0.0.0.0:2"}, "'--bind <BIND>' cannot be used multiple times"},
      {{"--no-web", "--no-web"}, "'--no-web' cannot be used multiple times"},
      {{"ban", "1", "--ip", "--ip"}, "'--ip' cannot be used multiple times"},
      {{"ban", "1", "--days", "1", "--days=1"}, "'--days <DAYS>' cannot be used multiple times"},
      {{"log", "--after", "5", "--after", "5"}, "'--after <AFTER>' cannot be used multiple times"},
      {{"status", "--json", "--json"}, "'--json' cannot be used multiple times"},
      {{"--no-web=true"}, "unexpected value 'true' for '--no-web'"},
      {{"report-problem", "--note", "x", "--send=yes"}, "unexpected value 'yes' for '--send'"},
      {{"listing", "--contact"}, "a value is required for '--contact <CONTACT>'"},
      {{"--data-dir="}, "'--data-dir <DATA_DIR>': a path must not be empty"},
      {{"export", ""}, "a path must not be empty"},
      {{"--bind", "localhost:1"}, "invalid socket address syntax"},
      {{"--bind", "010.0.0.1:33700"}, "invalid socket address syntax"},
      {{"--bind", "0.0.0.0:65536"}, "invalid socket address syntax"},
      {{"--frobnicate"}, "unexpected argument '--frobnicate'"},
      {{"--pasword=secret"}, "unexpected argument '--pasword' found"},
  };
  for (const auto& c : cases) {
    auto err = refused(c.words);
    EXPECT_NE(err.find(c.names), std::string::npos) << err;
    // For the mistyped --pasword=secret the message gives the name alone; repeating the value
    // would show a password on the screen.
    EXPECT_EQ(err.find("secret"), std::string::npos);
  }
  // --channel may be repeated, in order, and does not split at commas: "Quiet,Loud" is one channel
  // name.
  auto two = ok({"--channel", "Games", "--channel", "Quiet,Loud"});
  EXPECT_EQ(two.channels, (std::vector<std::string>{"Games", "Quiet,Loud"}));
  // An IPv6 address needs its brackets, which set its colons apart from the one before the port.
  EXPECT_EQ(*ok({"--bind=[::]:33700"}).bind, asio::ip::udp::endpoint(asio::ip::make_address("::"), 33700));
  EXPECT_EQ(ok({"--bind", "192.168.1.5:0"}).bind->port(), 0);
  // The parser keeps both fields and does not decide between them.
  auto both = ok({"--web", "0.0.0.0:1", "--no-web"});
  EXPECT_TRUE(both.web && both.no_web);
}

TEST(Options, GlobalsStandOnEitherSideAndTheLaterWins) {
  // Nothing given leaves the optional fields empty, so the program can tell an absent option from
  // a given one.
  auto none = ok({});
  EXPECT_FALSE(none.command || none.bind || none.name || none.password || none.web || none.data_dir ||
               none.remote || none.fingerprint);
  EXPECT_FALSE(none.no_web || none.no_lan || none.no_admin || none.json);
  EXPECT_TRUE(none.channels.empty());

  EXPECT_TRUE(ok({"--json", "status"}).json);
  EXPECT_TRUE(ok({"status", "--json"}).json);
  // A global given once on each side of the name is no repeat: the one after it wins, so /b and h2
  // remain. Two on the same side, as in `status --json --json`, are refused.
  auto later = ok({"--data-dir", "/a", "--remote", "h1", "status", "--data-dir", "/b", "--remote=h2"});
  EXPECT_EQ(later.data_dir, std::filesystem::path("/b"));
  EXPECT_EQ(later.remote, "h2");
  // Only a server run listens: a subcommand reaches the running server
  // through its admin API whatever port it listens on.
  for (auto sub : {"status", "stop", "users"})
    EXPECT_NE(refused({sub, "--bind", "0.0.0.0:40000"}).find("unexpected argument '--bind'"), std::string::npos) << sub;
  // `stop` has no --fingerprint of its own, so the option after its name still fills the global
  // field.
  EXPECT_EQ(ok({"stop", "--fingerprint", "F"}).fingerprint, "F");

  // The other seven belong before the name, unless the subcommand has its own.
  for (auto option : {"--name=x", "--password=x", "--channel=x", "--web=0.0.0.0:1", "--no-web", "--no-lan",
                      "--no-admin"})
    EXPECT_NE(refused({"status", option}).find("unexpected argument"), std::string::npos) << option;
  // One spelling, two options: before the name it adds to the server's channels, after it it is
  // the number of the invite's channel, and neither value reaches the other field.
  auto invite = ok({"--channel", "Top", "invite", "--channel", "3"});
  EXPECT_EQ(invite.channels, std::vector<std::string>{"Top"});
  EXPECT_EQ(invite.command->num("channel"), 3u);
  auto update = ok({"--name", "Server", "role-update", "4", "--name", "Guests"});
  EXPECT_EQ(update.name, "Server");
  EXPECT_EQ(update.command->opt_text("name"), "Guests");
}

// `access` and `medals` have a --fingerprint of their own that names a person, so the position
// decides which field is filled. If the one after the name reached the global field, a person's
// fingerprint would be expected of the server and the connection would be checked against the
// wrong key.
TEST(Options, APersonsFingerprintNeverPinsAServer) {
  for (const char* sub : {"access", "medals"}) {
    auto both = ok({"--fingerprint", "SERVER", sub, "--fingerprint", "PERSON"});
    EXPECT_EQ(both.fingerprint, "SERVER") << sub;
    EXPECT_EQ(both.command->opt_text("fingerprint"), "PERSON") << sub;
    // The other direction: the server's fingerprint must not select a person.
    auto before = ok({"--fingerprint", "SERVER", sub});
    EXPECT_EQ(before.command->opt_text("fingerprint"), std::nullopt) << sub;
    auto after = ok({sub, "--fingerprint", "PERSON"});
    EXPECT_EQ(after.fingerprint, std::nullopt) << sub;
    auto neither = ok({sub});
    // An absent session is empty and not 0.
    EXPECT_EQ(neither.command->opt_num("session"), std::nullopt);
  }
}

// An empty text counts as given, both from the variable and from the option. The option wins over
// the variable, and with neither the field stays empty.
TEST(Options, PasswordComesFromTheVariableUnlessGiven) {
  EXPECT_EQ(ok({}, "env").password, "env");
  EXPECT_EQ(ok({}, "").password, "");
  EXPECT_EQ(ok({"--password", "typed"}, "env").password, "typed");
  EXPECT_EQ(ok({"--password="}).password, "");
  EXPECT_EQ(ok({}).password, std::nullopt);
  // The byte 0xff occurs nowhere in UTF-8. A name has to be valid text and is refused, while a
  // path may hold such bytes on Linux and must come through unchanged.
  refused({"--name", "\xff"});
  EXPECT_EQ(ok({"--data-dir", "/tmp/\xff"}).data_dir, std::filesystem::path("/tmp/\xff"));
}

TEST(Values, OnOffOptionalAndDefaults) {
  EXPECT_EQ(ok({"admit-required", "on"}).command->text("on"), "on");
  EXPECT_EQ(ok({"admit-required", "off"}).command->text("on"), "off");
  // Choices are matched exactly, by case too, and the refusal lists what is accepted.
  for (auto words : std::vector<std::vector<std::string>>{{"admit-required", "ON"},
                                                          {"admit-required", "yes"},
                                                          {"channel-chat", "5", "On"},
                                                          {"update", "--auto", "On"},
                                                          {"listing", "--server-lang", "EN"},
                                                          {"listing", "--server-lang", "it"}})
    EXPECT_NE(refused(words).find("[possible values: "), std::string::npos);
  // The empty text is one of the accepted values here.
  EXPECT_EQ(ok({"listing", "--server-lang", ""}).command->text("server_lang"), "");
  EXPECT_EQ(ok({"listing", "--server-lang=multi"}).command->text("server_lang"), "multi");

  // Optional texts keep "not given" apart from the empty text.
  EXPECT_EQ(ok({"password"}).command->opt_text("password"), std::nullopt);
  EXPECT_EQ(ok({"password", ""}).command->opt_text("password"), "");
  EXPECT_EQ(ok({"channel-password", "5"}).command->opt_text("password"), std::nullopt);
  EXPECT_EQ(ok({"channel-password", "5", ""}).command->opt_text("password"), "");
  EXPECT_EQ(ok({"public-host"}).command->opt_text("host"), std::nullopt);
  // A reason left out reads as the empty text through text(), so no check is needed before it is
  // used.
  EXPECT_EQ(ok({"kick", "3"}).command->text("reason"), "");

  // The "off" is the positional mode and not a value of --accept-terms, since a flag never takes
  // the word after it.
  auto listing = ok({"listing", "--accept-terms", "off"}).command;
  EXPECT_EQ(listing->opt_text("mode"), "off");
  EXPECT_TRUE(listing->flag("accept_terms"));
  EXPECT_EQ(listing->text("lang"), "en");

  // The parse fills in the defaults, so a command can read these numbers without asking whether
  // the option was given.
  auto invite = ok({"invite"}).command;
  EXPECT_EQ(invite->num("rank"), 1u);
  EXPECT_EQ(invite->num("channel"), 0u);
  EXPECT_EQ(invite->num("hours"), 24u);
  EXPECT_EQ(invite->num("max_uses"), 1u);
  EXPECT_EQ(invite->text("note"), "");
  // Commas and repeats add up in order: "2,5" and then "7" give 2, 5, 7. One item that is no
  // number refuses the command line, and an option for a single value, such as --rank, still must
  // not be repeated.
  EXPECT_EQ(ok({"invite", "--roles", "2,5", "--roles", "7"}).command->nums("custom_roles"),
            (std::vector<std::uint64_t>{2, 5, 7}));
  refused({"invite", "--roles", "2,x"});
  refused({"invite", "--rank", "1", "--rank", "2"});

  // Lists of names are gathered in the same way, with --add and --remove kept apart.
  auto create = ok({"role-create", "Helpers", "--add", "speak,whisper", "--add", "images", "--remove", "kick"}).command;
  EXPECT_EQ(create->texts("add"), (std::vector<std::string>{"speak", "whisper", "images"}));
  EXPECT_EQ(create->texts("remove"), std::vector<std::string>{"kick"});
  EXPECT_EQ(create->opt_text("color"), std::nullopt);
  // The parent is a text, so the sign and the zeros of "+0012" survive; the number rules do not
  // apply to it.
  EXPECT_EQ(ok({"channel-add", "--parent=+0012", "X"}).command->text("parent"), "+0012");
  // A required argument may be empty but not absent.
  EXPECT_EQ(ok({"secure", ""}).command->text("user"), "");
  refused({"secure"});
  refused({"service", "x"});
  refused({"key-transfer", "x"});
  // Refused for the missing --note, which this subcommand requires.
  refused({"report-problem", "--send"});
}

TEST(Values, ReportTakesAtMostOneOfItsThreePeriods) {
  EXPECT_FALSE(ok({"report"}).command->flag("session"));
  EXPECT_TRUE(ok({"report", "--today"}).command->flag("today"));
  // Three periods give 3 × 2 = 6 ordered pairs. All are tried, so the refusal cannot depend on
  // which option comes first.
  for (auto pair : std::vector<std::vector<std::string>>{{"--session", "--today"},
                                                         {"--today", "--session"},
                                                         {"--session", "--day"},
                                                         {"--day", "--session"},
                                                         {"--today", "--day"},
                                                         {"--day", "--today"}}) {
    // With the name in front, the two options stand at 1 and 2, where the failure message reads
    // them.
    pair.insert(pair.begin(), "report");
    EXPECT_NE(refused(pair).find("cannot be used with"), std::string::npos) << pair[1] << pair[2];
  }
}

TEST(Values, AnnounceTakesOneMessageAnUpdateOrNeither) {
  // Without a message and without a version the parse still succeeds, and both fields stay empty
  // so that the command can tell the cases apart.
  auto none = ok({"announce"}).command;
  EXPECT_EQ(none->opt_text("text"), std::nullopt);
  EXPECT_EQ(none->opt_text("update_version"), std::nullopt);
  EXPECT_EQ(none->num("seconds"), 0u);
  EXPECT_EQ(ok({"announce", "Back in five"}).command->opt_text("text"), "Back in five");
  // A message with spaces must be one argument; further words are refused and not joined.
  refused({"announce", "Back", "soon"});
  auto update = ok({"announce", "--update", "1.7.0", "--seconds", "60"}).command;
  // --update fills the field update_version, and the text stays empty beside it.
  EXPECT_EQ(update->opt_text("update_version"), "1.7.0");
  EXPECT_EQ(update->num("seconds"), 60u);
  EXPECT_EQ(update->opt_text("text"), std::nullopt);
}

TEST(Help, HelpAndVersionOnTheProgram) {
  auto top = test::run_server_program({"--help"});
  EXPECT_EQ(top.status, 0);
  // The spellings must print the same text, so the checks on top.out below hold for each of them.
  EXPECT_EQ(test::run_server_program({"-h"}).out, top.out);
  EXPECT_EQ(test::run_server_program({"help"}).out, top.out);
  // Every subcommand a user may type is in the list, the service's two too.
  for (const char* listed : {"\n  mcp ", "\n  service ", "\n  secure "})
    EXPECT_NE(top.out.find(listed), std::string::npos) << listed;
  // The help of help, however it is asked for.
  for (auto words : {std::vector<std::string>{"help", "help"}, {"help", "--help"}, {"help", "-h"}}) {
    auto r = test::run_server_program(words);
    EXPECT_EQ(r.status, 0) << words[1] << r.err;
    // rfind from position 0 can match nowhere but at the start, so a result of 0 means that the
    // output begins with this text.
    EXPECT_EQ(r.out.rfind("Print this message or the help of the given subcommand(s)\n\nUsage: korvan-server help "
                          "[COMMAND]\n",
                          0),
              0u)
        << r.out;
  }
  // A required option is marked, in the usage line and beside it.
  auto report = test::run_server_program({"help", "report-problem"});
  EXPECT_NE(report.out.find("Usage: korvan-server report-problem [OPTIONS] --note <NOTE>\n"), std::string::npos)
      << report.out;
  EXPECT_NE(report.out.find("What went wrong [required]\n"), std::string::npos) << report.out;

  auto port = test::run_server_program({"help", "port"});
  EXPECT_EQ(port.status, 0);
  EXPECT_EQ(port.out, test::run_server_program({"port", "--help"}).out);
  EXPECT_EQ(port.out.rfind("Use another UDP port (browsers on the next one), for example the free port suggested "
                           "when the old one was taken. Takes effect at the next start\n",
                           0),
            0u);
  EXPECT_NE(port.out.find("\n  <PORT> "), std::string::npos);
  // The help states the range the program enforces, although the parser itself takes any 16-bit
  // number.
  EXPECT_NE(port.out.find(" Port 1024-65534\n"), std::string::npos);

  auto version = test::run_server_program({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version is written out here, so this line has to change together with the program's
  // version.
  EXPECT_EQ(version.out, "korvan-server 1.6.0\n");
  EXPECT_EQ(test::run_server_program({"-V"}).out, version.out);
  // On the real program: --name belongs before the subcommand, and the refusal goes to standard
  // error with standard output left empty.
  auto bad = test::run_server_program({"status", "--name", "x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_NE(bad.err.find("'--name'"), std::string::npos);
}

// The help of the program itself has no subcommand name, so its golden is korvan-server.txt.
std::string golden_name(std::string_view sub) { return sub.empty() ? "korvan-server" : std::string(sub); }

// The whole help texts, one golden each, and no golden without its help.
TEST(Help, EveryHelpMatchesItsGolden) {
  // The empty name stands for the program's own help. The others come from the parser's table, so
  // a new subcommand is checked here without a change to this test and needs a golden.
  std::vector<std::string_view> names{""};
  for (const auto& s : cli::subcommands()) names.push_back(s.name);
  std::set<std::string> files, wanted;
  // Comparing the files found with the names wanted also catches a golden left behind by a
  // subcommand that is gone.
  for (const auto& f : std::filesystem::directory_iterator(KORVAN_HELP_GOLDENS)) files.insert(f.path().filename());
  for (auto name : names) {
    wanted.insert(golden_name(name) + ".txt");
    std::vector<std::string> words{"help"};
    if (!name.empty()) words.emplace_back(name);
    // With a password in the environment, the help must not show it as the current value of an
    // option.
    auto r = test::run_server_program(words, {{"KORVAN_PASSWORD", "hunter2"}});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << name;
    test::expect_golden(std::filesystem::path(KORVAN_HELP_GOLDENS) / (golden_name(name) + ".txt"), r.out);
    // The program's own help is left out of the checks below, since it does have --bind.
    if (name.empty()) continue;
    for (const char* global : {"--data-dir <DATA_DIR>", "--json", "--remote <ADDRESS>", "--fingerprint <FINGERPRINT>"})
      EXPECT_NE(r.out.find(global), std::string::npos) << name << " " << global;
    EXPECT_EQ(r.out.find("--bind"), std::string::npos) << name;
  }
  // The folder was listed before the goldens were written, so during an update the two sets may
  // differ.
  if (!test::updating_goldens()) {
    EXPECT_EQ(files, wanted);
  }
}

}  // namespace
