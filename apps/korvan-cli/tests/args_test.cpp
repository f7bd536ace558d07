/*
 * Checks the command line parser by running it on word lists and comparing what it returns and
 * prints. Most tests go through parse(), which builds an argv, calls parse_args and keeps the
 * result beside the captured text; status() and args() then read that result. The environment is
 * shared by the whole process, so tests that depend on KORVAN_PASSWORD set or unset it before they
 * parse. The last two tests call the clamping and number functions directly.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "args.hpp"

namespace korvan::cli {
namespace {

// Runs the parser on the words after the program name; stdout and stderr of
// the parser go to a scratch file so that the table stays readable.
struct Parsed {
  // Args when the words were accepted, or a ParseExit with the status to end with: 0 for help and
  // version, 2 for a usage error.
  std::variant<Args, ParseExit> result;
  // Stdout first, then stderr, so a test can search for a text without knowing which stream it
  // went to.
  std::string output;
};
Parsed parse(std::vector<std::string> words) {
  std::vector<const char*> argv{"/usr/bin/korvan-cli"};
  for (auto& w : words) argv.push_back(w.c_str());
  // Text still waiting in the stdout buffer has to leave before the capture starts, or it would
  // count as output of the parser.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = parse_args(static_cast<int>(argv.size()), argv.data());
  // Both captures must end here: gtest allows one capture per stream at a time, so the next
  // parse() could not start its own.
  std::string text = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  return {std::move(r), std::move(text)};
}
// -1 stands for "parsed", which keeps it apart from the exit statuses 0 and 2 in the tables.
int status(const Parsed& p) {
  auto* e = std::get_if<ParseExit>(&p.result);
  return e ? e->status : -1;
}
// Throws std::bad_variant_access if the parser asked to exit, so check status() first where that
// can happen. The reference points into p: with a temporary Parsed it is valid only within the
// same expression.
const Args& args(const Parsed& p) { return std::get<Args>(p.result); }

TEST(CommandLine, NoArgumentsGiveTheDefaults) {
  // A password left in the shell that starts the tests would otherwise fill a.password.
  unsetenv("KORVAN_PASSWORD");
  auto p = parse({});
  ASSERT_EQ(status(p), -1) << p.output;
  const Args& a = args(p);
  EXPECT_FALSE(a.server);
  EXPECT_FALSE(a.name);
  EXPECT_FALSE(a.password);
  EXPECT_EQ(a.channel, 2u);
  EXPECT_FALSE(a.always);
  EXPECT_EQ(a.threshold, -45.0f);
  EXPECT_FALSE(a.data_dir);
  EXPECT_FALSE(a.measure);
}

TEST(CommandLine, ValuesAndExitCodes) {
  unsetenv("KORVAN_PASSWORD");
  struct Case {
    std::vector<std::string> words;
    int status;  // -1: parsed
  };
  // Channels must fit 32 bits: 4294967295 passes and 4294967296 does not. --measure takes the full
  // 64 bits, and its 0 is accepted because clamping is a separate step. Negative values use the
  // equals form, which ties them to their option. A second bare word is an error, since there is
  // one server.
  const Case cases[] = {
      {{"--channel", "4294967295"}, -1},
      {{"--channel", "4294967296"}, 2},
      {{"--channel=-1"}, 2},
      {{"--channel", "+5"}, -1},
      {{"--channel", "0"}, -1},
      {{"--channel", "1.5"}, 2},
      {{"--channel", ""}, 2},
      {{"--channel", "99999999999999999999"}, 2},
      {{"--channel"}, 2},
      {{"--threshold=-50"}, -1},
      {{"--threshold", "1e1"}, -1},
      {{"--threshold", "loud"}, 2},
      {{"--measure", "0"}, -1},
      {{"--measure", "+5"}, -1},
      {{"--measure", "18446744073709551615"}, -1},
      {{"--measure", "18446744073709551616"}, 2},
      {{"--measure=-1"}, 2},
      {{"--measure", "5s"}, 2},
      {{"-n", "Anna"}, 2},
      {{"--nme", "Anna"}, 2},
      {{"host", "other"}, 2},
      {{"-h"}, 0},
      {{"--help"}, 0},
      {{"-V"}, 0},
      {{"--version"}, 0},
  };
  for (const auto& c : cases) {
    auto p = parse(c.words);
    std::string shown;
    for (auto& w : c.words) shown += w + " ";
    EXPECT_EQ(status(p), c.status) << shown << "\n" << p.output;
  }
}

TEST(CommandLine, ParsedValues) {
  unsetenv("KORVAN_PASSWORD");
  auto p = parse({"host:1234", "--name", "Anna", "--channel", "+7", "--always", "--threshold=-50", "--data-dir", "/tmp/k",
                  "--measure", "+9000"});
  ASSERT_EQ(status(p), -1) << p.output;
  const Args& a = args(p);
  EXPECT_EQ(a.server, "host:1234");
  EXPECT_EQ(a.name, "Anna");
  EXPECT_EQ(a.channel, 7u);
  EXPECT_TRUE(a.always);
  EXPECT_EQ(a.threshold, -50.0f);
  EXPECT_EQ(a.data_dir, std::filesystem::path("/tmp/k"));
  // The parser keeps 9000 as given, although clamp_measure would lower it to 600.
  EXPECT_EQ(a.measure, 9000u);
  EXPECT_EQ(args(parse({"--threshold", "1e1"})).threshold, 10.0f);
  EXPECT_EQ(args(parse({"--channel", "4294967295"})).channel, 4294967295u);
}

TEST(CommandLine, PasswordFromTheEnvironment) {
  setenv("KORVAN_PASSWORD", "from-env", 1);
  EXPECT_EQ(args(parse({})).password, "from-env");
  // The option wins over the variable, which is still set to "from-env" here.
  EXPECT_EQ(args(parse({"--password", "given"})).password, "given");
  auto help = parse({"--help"});
  EXPECT_EQ(status(help), 0);
  EXPECT_NE(help.output.find("KORVAN_PASSWORD"), std::string::npos) << help.output;
  // Help names the variable but must not print its value, which would put the password on the
  // screen.
  EXPECT_EQ(help.output.find("from-env"), std::string::npos) << help.output;
  // Later tests run in the same process and would inherit the password.
  unsetenv("KORVAN_PASSWORD");
}

TEST(CommandLine, HelpAndVersionTexts) {
  auto short_help = parse({"-h"});
  EXPECT_NE(short_help.output.find("Korvan for the command line"), std::string::npos);
  // The short help has the title without the long sentence that ends in "measurement mode."; that
  // one belongs to --help.
  EXPECT_EQ(short_help.output.find("measurement mode."), std::string::npos);
  auto long_help = parse({"--help"});
  EXPECT_NE(long_help.output.find("Korvan for the command line: connect without a window, and measurement mode."),
            std::string::npos)
      << long_help.output;
  for (const char* text : {"Display name", "Server password", "Always transmit instead of voice activation",
                           "Voice activation threshold in dBFS", "Folder for identity and known servers",
                           "Number of the channel to join right away (the numbers /users and `korvan-server channels` "
                           "show; not its place in the list)",
                           "-45", "SERVER"})
    EXPECT_NE(long_help.output.find(text), std::string::npos) << text;
  for (const auto* help : {&short_help, &long_help})
    EXPECT_NE(help->output.find("Push-to-talk (when the settings choose it) needs X11"), std::string::npos)
        << help->output;
  EXPECT_NE(parse({"--version"}).output.find("korvan-cli 1.6.0"), std::string::npos);
}

TEST(CommandLine, MeasurementTimeIsClamped) {
  // The limits 5 and 600 are themselves allowed. UINT64_MAX guards against a signed conversion,
  // which would make it -1 and give 5 instead of 600.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 5}, {2, 5}, {5, 5}, {60, 60}, {600, 600}, {601, 600}, {9000, 600}, {UINT64_MAX, 600}};
  for (auto [given, used] : cases) EXPECT_EQ(clamp_measure(given), used) << given;
}

TEST(CommandLine, NumberRules) {
  // A minus sign is tolerated on a channel only as long as the value stays zero; "-1" is refused
  // in the table above.
  EXPECT_EQ(parse_channel("-0"), 0u);
  EXPECT_FALSE(parse_channel("+-1"));
  EXPECT_FALSE(parse_channel(" 1"));
  EXPECT_FALSE(parse_u64("-1"));
  EXPECT_FALSE(parse_u64("+"));
  EXPECT_FALSE(parse_u64("0x10"));
  EXPECT_EQ(parse_u32("+7"), 7u);
  EXPECT_FALSE(parse_u32("4294967296"));
  EXPECT_EQ(parse_float("+2.5"), 2.5f);
  EXPECT_EQ(parse_float("-1e3"), -1000.0f);
  // 1e50 is beyond the range of a float, yet it gives infinity and not an empty result.
  EXPECT_TRUE(std::isinf(*parse_float("1e50")));
  EXPECT_FALSE(parse_float("1,5"));
  EXPECT_FALSE(parse_float("+-1"));
}

}  // namespace
}  // namespace korvan::cli
