/*
 * Reads the command line into an Args record, or ends with an exit status once help, version or an
 * error has been printed. Number options are first taken as plain text, so that the parse
 * functions here decide what counts as a number and not CLI11. The same function runs twice for
 * each: as a validator during app.parse, and afterwards to fill the record.
 */
#include "args.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace korvan::cli {

namespace {

// Digits alone: a sign, a blank or an empty text gives no value. Callers strip the sign they
// allow.
std::optional<std::uint64_t> digits_u64(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap around silently. With v at
    // 1844674407370955161 a next digit 5 still fits and gives 2^64-1; a 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // Only one plus is removed, so "++5" fails at the second.
  if (text.starts_with('+')) text.remove_prefix(1);
  return digits_u64(text);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto v = parse_u64(text);
  // 4294967296 is refused here; the cast alone would turn it into 0.
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint32_t> parse_channel(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto v = digits_u64(text);
  // Signed 64-bit first: its magnitude limit decides what is a number at all.
  if (!v || *v > (negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1)) return std::nullopt;
  // "-0" passes as 0, while "-5" is a number but no channel.
  if (negative && *v != 0) return std::nullopt;
  if (*v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<float> parse_float(std::string_view text) {
  std::string_view t = text;
  bool plus = false;
  // from_chars takes a minus but no plus, so the plus is removed by hand; the next check keeps
  // "+-5" from passing as -5.
  if (t.starts_with('+')) {
    plus = true;
    t.remove_prefix(1);
  }
  if (t.empty() || (plus && t.starts_with('-'))) return std::nullopt;
  float f = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), f, std::chars_format::general);
  // The whole text must be used up: "1.5x" stops at the x. A text that is no number stops at its
  // start and fails here as well.
  if (end != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a float: what a rounding reader gives.
    const std::string copy(t);
    // from_chars leaves f untouched when out of range, so its 0 would be wrong for "1e50", which
    // becomes infinity in the cast. The copy gives strtod the closing null that a string_view need
    // not have.
    return static_cast<float>(std::strtod(copy.c_str(), nullptr));
  }
  if (ec != std::errc()) return std::nullopt;
  return f;
}

// 3 becomes 5, 30 stays and 9999 becomes 600. parse_args does not apply this; args.measure holds
// the number as typed.
std::uint64_t clamp_measure(std::uint64_t seconds) { return seconds < 5 ? 5 : seconds > 600 ? 600 : seconds; }

std::variant<Args, ParseExit> parse_args(int argc, const char* const* argv) {
  Args args;
  // "-h" shows the short description, "--help" the long one.
  bool long_help = false;
  // Looked up ahead of the real parse because the description is handed over when the app is
  // built. Words behind "--" are no options, so the search stops there.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") break;
    if (a == "--help") long_help = true;
  }
  CLI::App app{long_help ? "Korvan for the command line: connect without a window, and measurement mode."
                         : "Korvan for the command line",
               std::string(kProgram)};
  // The key layer reads the keyboard through X11 alone; elsewhere a push-to-talk
  // taken over from the desktop's settings would never send.
  app.footer("Push-to-talk (when the settings choose it) needs X11: without an X display no key is read.");
  app.set_version_flag("-V,--version", std::string(kProgram) + " " + std::string(kVersion));
  // Applies only to options added after it, so it must stay above them. "--channel 3 --channel 5"
  // then means 5 instead of an error.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  std::string channel, threshold, measure;
  // CLI11 takes an empty text from a validator as consent and anything else as the error message.
  auto check = [](auto parse, std::string what) {
    return CLI::Validator(
        [parse, what](std::string& s) { return parse(s) ? std::string() : "invalid " + what + ": " + s; }, "");
  };
  app.add_option("SERVER", args.server,
                 "Server: IP address or host name, optionally with port (default 33700). Without a server, the "
                 "client asks for address, name and password")
      ->type_name("");
  app.add_option("--name", args.name, "Display name")->type_name("NAME");
  // The environment variable counts only when the option is not given.
  app.add_option("--password", args.password, "Server password")->type_name("PASSWORD")->envname("KORVAN_PASSWORD");
  // default_str only feeds the help text. The value in force is the one in Args, so both must be
  // changed together; the same goes for the threshold.
  app.add_option("--channel", channel,
                 "Number of the channel to join right away (the numbers /users and `korvan-server channels` show; "
                 "not its place in the list)")
      ->type_name("CHANNEL")
      ->default_str("2")
      ->check(check(parse_channel, "channel"));
  app.add_flag("--always", args.always, "Always transmit instead of voice activation");
  app.add_option("--threshold", threshold, "Voice activation threshold in dBFS")
      ->type_name("THRESHOLD")
      ->default_str("-45")
      ->check(check(parse_float, "threshold"));
  app.add_option("--data-dir", args.data_dir, "Folder for identity and known servers")->type_name("DATA_DIR");
  app.add_option("--measure", measure,
                 "Measurement mode: measure the voice chain delay for this many seconds (no microphone needed)")
      ->type_name("SECONDS")
      ->check(check(parse_u64, "number of seconds"));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit prints the help, the version or the error. The first two give 0; every error becomes 2,
    // whatever code CLI11 has for it.
    return ParseExit{app.exit(e) == 0 ? 0 : 2};
  }
  // Empty and not counted means the option was left out, and the default in Args stays. Otherwise
  // the validator has already accepted the text with this same function, so the optional holds a
  // value.
  if (!channel.empty() || app.count("--channel")) args.channel = *parse_channel(channel);
  if (!threshold.empty() || app.count("--threshold")) args.threshold = *parse_float(threshold);
  if (!measure.empty() || app.count("--measure")) args.measure = *parse_u64(measure);
  return args;
}

}  // namespace korvan::cli
