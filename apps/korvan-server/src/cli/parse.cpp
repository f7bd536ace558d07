/*
 * Turns the words of the command line into an Args, or into an Exit with the text and status of
 * help, version or an error. parse walks the words from left to right: options before the
 * subcommand fill the top Level, and what follows fills a second Level built from that
 * subcommand's table row. Typed values pass through take_value, which checks them against their
 * Arg and stores them in a Value slot; finish_level then looks for missing or conflicting
 * arguments and adds defaults. Helpers hand back an optional error text, and the first error ends
 * the parse. The Command readers check the table again on each read.
 */
#include "cli/parse.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "korvan/base/utf8.hpp"

namespace korvan::cli {

namespace {

using udp = asio::ip::udp;

// An error with the subcommand it arose in. A null sub means that no subcommand was known yet, and
// failure_exit then prints the general usage line.
struct Failure {
  std::string message;
  const Sub* sub = nullptr;
};

// A lone "-" is no option, so it can stand as a value. A negative number does count as one: `unban
// -5` fails as an unexpected argument, and `unban -- -5` is needed to reach parse_signed.
bool is_option_word(std::string_view t) { return t.size() > 1 && t[0] == '-'; }

// Serves help and error texts alike, so an argument looks the same in both. For channel-roles it
// gives `<ID>` and `[ROLES]...`; a defaulted positional, such as the reason of `kick`, gets the
// brackets of an optional one.
std::string display(const Arg& a) {
  if (a.positional) {
    auto v = value_name(a);
    if (a.kind == Kind::list) return "[" + v + "]...";
    if (a.kind == Kind::required) return "<" + v + ">";
    return "[" + v + "]";
  }
  if (a.kind == Kind::flag) return long_name(a);
  return long_name(a) + " <" + value_name(a) + ">";
}

std::string usage(const Sub* sub) {
  if (!sub) return std::string(kProgram) + " [OPTIONS] [COMMAND]";
  std::string u = std::string(kProgram) + " " + std::string(sub->name) + " [OPTIONS]";
  // Required options are spelled out beside [OPTIONS] and before the positionals: report-problem
  // gives `report-problem [OPTIONS] --note <NOTE>` after the program name.
  for (const auto& a : sub->args)
    if (!a.positional && a.kind == Kind::required) u += " " + display(a);
  for (const auto& a : sub->args)
    if (a.positional) u += " " + display(a);
  return u;
}

// These limits are written by hand and must stay equal to those that parse_unsigned and
// parse_signed enforce. A type without its own case gets the range of i64.
std::string range_text(Type t) {
  switch (t) {
    case Type::u16: return "0 to 65535";
    case Type::u32: return "0 to 4294967295";
    case Type::u64: return "0 to 18446744073709551615";
    default: return "-9223372036854775808 to 9223372036854775807";
  }
}

std::string choice_list(const Arg& a) {
  std::string s;
  for (auto c : a.choices) {
    if (!s.empty()) s += ", ";
    // An empty choice is shown as a pair of quotes, as it would otherwise leave nothing between
    // two commas.
    s += c.empty() ? std::string("\"\"") : std::string(c);
  }
  return s;
}

// Converts one typed value into the slot, or names what is wrong with it.
std::optional<std::string> take_value(const Arg& a, std::string_view v, Value& slot) {
  auto bad = [&](std::string_view why) {
    return "invalid value '" + std::string(v) + "' for '" + display(a) + "': " + std::string(why);
  };
  // A path is exempt because a file name on Linux may hold bytes that are not UTF-8. The message
  // names only the argument, so the broken bytes are not printed.
  if (a.type != Type::path && !valid_utf8(v)) return "invalid UTF-8 was detected in '" + display(a) + "'";
  if (!a.choices.empty() && std::find(a.choices.begin(), a.choices.end(), v) == a.choices.end())
    return "invalid value '" + std::string(v) + "' for '" + display(a) + "'\n  [possible values: " + choice_list(a) +
           "]";
  switch (a.type) {
    case Type::flag: break;
    case Type::text:
      if (a.kind == Kind::list)
        slot.texts.emplace_back(v);
      else
        slot.text = std::string(v);
      break;
    case Type::path:
      if (v.empty()) return bad("a path must not be empty");
      slot.text = std::string(v);
      break;
    case Type::addr:
      if (!parse_socket_address(v)) return bad("invalid socket address syntax");
      slot.text = std::string(v);
      break;
    case Type::u16:
    case Type::u32:
    case Type::u64: {
      auto n = parse_unsigned(v, a.type);
      if (!n) return bad("not a whole number from " + range_text(a.type));
      if (a.kind == Kind::list)
        slot.nums.push_back(*n);
      else
        slot.num = *n;
      break;
    }
    case Type::i64: {
      auto n = parse_signed(v);
      if (!n) return bad("not a whole number from " + range_text(a.type));
      slot.signed_num = *n;
      break;
    }
  }
  // Reached only when the checks above have passed, so a refused value does not count as given. A
  // default passes here too and is marked the same way as a typed value.
  slot.given = true;
  return std::nullopt;
}

std::optional<std::string> take_split(const Arg& a, std::string_view v, Value& slot) {
  if (!a.split) return take_value(a, v, slot);
  // Each piece between commas is taken as a value of its own: `--roles 3,7` pushes 3, then 7.
  // Empty pieces are not skipped, so `3,,7` fails as a number, while a text list gets an empty
  // text. Split needs Kind::list, since a single slot would keep only the last piece.
  for (;;) {
    auto comma = v.find(',');
    if (auto e = take_value(a, v.substr(0, comma), slot)) return e;
    if (comma == std::string_view::npos) return std::nullopt;
    v.remove_prefix(comma + 1);
  }
}

using Values = std::map<std::string, Value, std::less<>>;

// The options and positional values of one level of the command line.
struct Level {
  const Sub* sub = nullptr;
  std::vector<const Arg*> options;
  std::vector<const Arg*> positionals;
  Values own;      // the level's own fields
  Values globals;  // global options given at this level
  // Counted per level, so `--json status --json` is accepted, while `--json --json` before the
  // subcommand is refused.
  std::map<const Arg*, int> seen;

  Value& slot_of(const Arg& a) {
    // Compares addresses and not field names, because `access` has a fingerprint option of its own
    // with the same field name as the global one. At the top level sub is null and everything goes
    // to own, which parse later takes over as the globals.
    bool own_arg = sub && std::any_of(sub->args.begin(), sub->args.end(), [&](const Arg& x) { return &x == &a; });
    return (own_arg || !sub ? own : globals)[std::string(a.field)];
  }
};

// One word that starts with "-"; `i` moves past what it took.
std::optional<std::string> take_option(Level& level, std::span<const std::string> args, std::size_t& i) {
  std::string_view t = args[i];
  auto eq = t.find('=');
  // Without a '=' eq is npos and substr gives the whole word. Only the first '=' splits, so
  // `--name=a=b` has the value a=b.
  auto name = t.substr(0, eq);
  const Arg* arg = nullptr;
  for (const Arg* a : level.options)
    if (long_name(*a) == name) arg = a;
  if (!arg) return "unexpected argument '" + std::string(name) + "' found";
  if (arg->kind != Kind::list && level.seen[arg]++ > 0)
    return "the argument '" + display(*arg) + "' cannot be used multiple times";
  Value& slot = level.slot_of(*arg);
  if (arg->kind == Kind::flag) {
    if (eq != std::string_view::npos)
      return "unexpected value '" + std::string(t.substr(eq + 1)) + "' for '" + display(*arg) +
             "' found; no more were expected";
    slot.given = true;
    ++i;
    return std::nullopt;
  }
  std::string_view value;
  if (eq != std::string_view::npos) {
    value = t.substr(eq + 1);
    ++i;
  } else {
    // A next word that looks like an option is not taken as the value, so a forgotten value does
    // not swallow the option after it. A password that starts with a dash has to be written as
    // `--password=-abc`.
    if (i + 1 >= args.size() || is_option_word(args[i + 1]))
      return "a value is required for '" + display(*arg) + "' but none was supplied";
    value = args[i + 1];
    i += 2;
  }
  return take_split(*arg, value, slot);
}

// After the words of a level: required fields, conflicts and defaults.
std::optional<std::string> finish_level(Level& level) {
  if (!level.sub) return std::nullopt;
  std::string missing;
  for (const auto& a : level.sub->args)
    if (a.kind == Kind::required && !level.own[std::string(a.field)].given) missing += "\n  " + display(a);
  if (!missing.empty()) return "the following required arguments were not provided:" + missing;
  // Must run before the defaults are filled in, as a filled default would look typed. Naming a
  // conflict on one side is enough, because the loop visits each argument: `report --day
  // --session` is caught at session, which lists today,day.
  for (const auto& a : level.sub->args) {
    if (a.conflicts.empty() || !level.own[std::string(a.field)].given) continue;
    std::string_view rest = a.conflicts;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto other = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      for (const auto& b : level.sub->args)
        if (b.field == other && level.own[std::string(b.field)].given)
          return "the argument '" + display(a) + "' cannot be used with '" + display(b) + "'";
    }
  }
  // operator[] creates a slot for each field here, also for an optional one that was not typed.
  // Defaults go through the same checks as typed values, the choices included.
  for (const auto& a : level.sub->args) {
    Value& v = level.own[std::string(a.field)];
    if (a.kind == Kind::defaulted && !v.given) {
      if (auto e = take_value(a, a.def, v)) std::abort();  // a default that does not parse is a fault of the table
    }
  }
  return std::nullopt;
}

Exit failure_exit(const Failure& f) {
  return {2, "", "error: " + f.message + "\n\nUsage: " + usage(f.sub) + "\n\nFor more information, try '--help'.\n"};
}

// The names looked up here must equal the fields in kGlobals; a mismatch gives no error and just
// leaves the option unset. The slots hold addresses as text that take_value has already parsed
// once, so the second parse succeeds.
void fill_globals(Args& out, const Values& v) {
  auto text = [&](std::string_view f) -> std::optional<std::string> {
    auto it = v.find(f);
    if (it == v.end() || !it->second.given) return std::nullopt;
    return it->second.text;
  };
  auto flag = [&](std::string_view f) {
    auto it = v.find(f);
    return it != v.end() && it->second.given;
  };
  if (auto b = text("bind")) out.bind = parse_socket_address(*b);
  if (auto n = text("name")) out.name = n;
  if (auto p = text("password")) out.password = p;
  if (auto it = v.find("channels"); it != v.end()) out.channels = it->second.texts;
  if (auto w = text("web")) out.web = parse_socket_address(*w);
  out.no_web = flag("no_web");
  out.no_lan = flag("no_lan");
  out.no_admin = flag("no_admin");
  if (auto d = text("data_dir")) out.data_dir = std::filesystem::path(*d);
  out.json = flag("json");
  if (auto r = text("remote")) out.remote = r;
  if (auto f = text("fingerprint")) out.fingerprint = f;
}

// Later values win: the globals given after the subcommand name.
void merge_globals(Values& top, const Values& after) {
  // Slots that were not given are skipped, so `--remote a status --remote b` ends with b, while an
  // option typed only before the subcommand keeps its value.
  for (const auto& [k, v] : after)
    if (v.given) top[k] = v;
}

std::string pad(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string help_text(const Arg& a) {
  std::string h(a.help);
  if (!a.env.empty()) h += " [env: " + std::string(a.env) + "]";
  if (a.kind == Kind::defaulted) h += " [default: " + std::string(a.def) + "]";
  if (a.kind == Kind::required && !a.positional) h += " [required]";
  if (!a.choices.empty()) h += " [possible values: " + choice_list(a) + "]";
  return h;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

std::string table(const Rows& rows, std::size_t width) {
  std::string s;
  for (const auto& [left, right] : rows) s += pad(left, width) + right + "\n";
  return s;
}

std::size_t widest(std::initializer_list<const Rows*> sets) {
  std::size_t w = 0;
  for (const Rows* r : sets)
    for (const auto& row : *r) w = std::max(w, row.first.size());
  return w + 2;
}

// Six spaces put the long name right under the one in "  -h, --help".
std::string option_left(const Arg& a) { return "      " + display(a); }

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view s, Type type) {
  std::uint64_t max = type == Type::u16   ? 65535
                      : type == Type::u32 ? 4294967295u
                                          : std::numeric_limits<std::uint64_t>::max();
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot pass max or wrap around. For u16 with n = 6553, the
    // digit 5 gives (65535 - 5) / 10 = 6553 and is accepted as 65535; the digit 6 gives 6552,
    // which is less than n, and is refused.
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::int64_t> parse_signed(std::string_view s) {
  bool negative = !s.empty() && s[0] == '-';
  if (negative) {
    s.remove_prefix(1);
    // parse_unsigned skips a leading "+", so without this test "-+5" would be read as -5.
    if (!s.empty() && s[0] == '+') return std::nullopt;
  }
  auto n = parse_unsigned(s, Type::u64);
  if (!n) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*n > kMax + 1) return std::nullopt;
    // The lowest value has a magnitude one above kMax. It is returned directly, because negating
    // it as an int64_t would overflow.
    return *n == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*n);
  }
  if (*n > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    // For "[::1]:33700" the "]:" is at 4, so the host is the 3 characters from 1, "::1", and the
    // port starts at 6. The colon test below refuses an IPv4 address in brackets.
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = std::string(text.substr(close + 2));
    if (host.find(':') == std::string::npos) return std::nullopt;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
      auto dot = host.find('.', start);
      auto part = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
          (part.size() > 1 && part[0] == '0') || std::stoi(part) > 255)
        return std::nullopt;
      ++parts;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (parts != 4) return std::nullopt;
  }
  // At most five digits keep std::stoul far from overflow; its largest result, 99999, is then
  // caught by the range test.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  auto p = std::stoul(port);
  if (p > 65535) return std::nullopt;
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return udp::endpoint(address, static_cast<std::uint16_t>(p));
}

// Words take effect in order: `--help --bogus` prints help, while `--bogus --help` is an error.
// Running out of words without a subcommand is no error and leaves Args::command empty.
std::variant<Args, Exit> parse(std::span<const std::string> args, const std::optional<std::string>& password_env) {
  Level top;
  for (const auto& a : global_options()) top.options.push_back(&a);
  Level sub_level;
  const Sub* sub = nullptr;
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view t = args[i];
    if (t == "--") {
      if (i + 1 < args.size()) return failure_exit({"unexpected argument '" + args[i + 1] + "' found"});
      break;
    }
    if (t == "-h" || t == "--help") return Exit{0, top_help(), ""};
    if (t == "-V" || t == "--version") return Exit{0, std::string(kProgram) + " " + std::string(kVersion) + "\n", ""};
    if (is_option_word(t)) {
      if (auto e = take_option(top, args, i)) return failure_exit({*e});
      continue;
    }
    if (t == "help") {
      if (i + 1 >= args.size()) return Exit{0, top_help(), ""};
      if (args[i + 1] == "help" || args[i + 1] == "-h" || args[i + 1] == "--help") return Exit{0, help_help(), ""};
      const Sub* named = find_subcommand(args[i + 1]);
      if (!named) return failure_exit({"unrecognized subcommand '" + args[i + 1] + "'"});
      return Exit{0, sub_help(*named), ""};
    }
    sub = find_subcommand(t);
    if (!sub) return failure_exit({"unrecognized subcommand '" + std::string(t) + "'"});
    ++i;
    break;
  }

  if (sub) {
    sub_level.sub = sub;
    for (const auto& a : sub->args) (a.positional ? sub_level.positionals : sub_level.options).push_back(&a);
    for (const auto& g : global_options()) {
      // An option of the subcommand hides a global one with the same long name, so `access
      // --fingerprint X` fills the field of access, and `--fingerprint X access` the global one.
      // Positionals are left out, as they have no "--" name to clash with.
      bool shadowed = std::any_of(sub->args.begin(), sub->args.end(),
                                  [&](const Arg& a) { return !a.positional && long_name(a) == long_name(g); });
      if (g.global && !shadowed) sub_level.options.push_back(&g);
    }
    bool dashdash = false;
    std::size_t next_positional = 0;
    while (i < args.size()) {
      std::string_view t = args[i];
      if (!dashdash && t == "--") {
        dashdash = true;
        ++i;
        continue;
      }
      if (!dashdash && (t == "-h" || t == "--help")) return Exit{0, sub_help(*sub), ""};
      if (!dashdash && is_option_word(t)) {
        if (auto e = take_option(sub_level, args, i)) return failure_exit({*e, sub});
        continue;
      }
      if (next_positional >= sub_level.positionals.size())
        return failure_exit({"unexpected argument '" + std::string(t) + "' found", sub});
      const Arg& a = *sub_level.positionals[next_positional];
      if (auto e = take_value(a, t, sub_level.own[std::string(a.field)])) return failure_exit({*e, sub});
      // A list positional never moves on and takes all remaining words, so it has to be the last
      // one in its table row.
      if (a.kind != Kind::list) ++next_positional;
      ++i;
    }
    if (auto e = finish_level(sub_level)) return failure_exit({*e, sub});
  }

  Values globals = std::move(top.own);
  merge_globals(globals, sub_level.globals);
  // The environment counts only when no password was typed; a typed one wins even if it is empty.
  if (!globals["password"].given && password_env) {
    if (!valid_utf8(*password_env)) return failure_exit({"invalid UTF-8 was detected in 'KORVAN_PASSWORD'"});
    globals["password"].given = true;
    globals["password"].text = *password_env;
  }
  Args out;
  fill_globals(out, globals);
  if (sub) {
    Command c(*sub);
    for (auto& [k, v] : sub_level.own) c.slot(k) = std::move(v);
    out.command = std::move(c);
  }
  return out;
}

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

std::string help_help() {
  return std::string(kHelpAbout) + "\n\nUsage: " + std::string(kProgram) +
         " help [COMMAND]\n\nArguments:\n  [COMMAND]  The subcommand whose help to print\n";
}

std::string top_help() {
  Rows commands;
  for (const auto& s : subcommands()) commands.emplace_back("  " + std::string(s.name), std::string(s.about));
  commands.emplace_back("  help", std::string(kHelpAbout));
  Rows options;
  for (const auto& a : global_options()) options.emplace_back(option_left(a), help_text(a));
  options.emplace_back("  -h, --help", "Print help");
  options.emplace_back("  -V, --version", "Print version");
  std::string s = std::string(kAbout) + "\n\nUsage: " + usage(nullptr) + "\n\nCommands:\n";
  s += table(commands, widest({&commands}));
  s += "\nOptions:\n" + table(options, widest({&options}));
  return s;
}

std::string sub_help(const Sub& sub) {
  Rows positionals, options;
  for (const auto& a : sub.args) {
    if (a.positional)
      positionals.emplace_back("  " + display(a), help_text(a));
    else
      options.emplace_back(option_left(a), help_text(a));
  }
  for (const auto& g : global_options()) {
    bool shadowed = std::any_of(sub.args.begin(), sub.args.end(),
                                [&](const Arg& a) { return !a.positional && long_name(a) == long_name(g); });
    if (g.global && !shadowed) options.emplace_back(option_left(g), help_text(g));
  }
  options.emplace_back("  -h, --help", "Print help");
  // One width for both tables lines up the help texts of arguments and options.
  auto width = widest({&positionals, &options});
  std::string s = std::string(sub.about) + "\n\nUsage: " + usage(&sub) + "\n";
  if (!positionals.empty()) s += "\nArguments:\n" + table(positionals, width);
  s += "\nOptions:\n" + table(options, width);
  return s;
}

// Reading fields.

const Value& Command::get(std::string_view field, std::initializer_list<Type> types,
                          std::initializer_list<Kind> kinds) const {
  const Arg* arg = nullptr;
  for (const auto& a : sub_->args)
    if (a.field == field) arg = &a;
  // The type and kind come from the table and not from the stored value, so a wrong read stops the
  // program even when the field was not typed.
  if (!arg || std::find(types.begin(), types.end(), arg->type) == types.end() ||
      std::find(kinds.begin(), kinds.end(), arg->kind) == kinds.end()) {
    std::fprintf(stderr, "korvan-server: field %.*s of %.*s read with the wrong type\n", int(field.size()),
                 field.data(), int(sub_->name.size()), sub_->name.data());
    std::abort();
  }
  // Static, because a reference to it is returned. After parse each field has a slot; this serves
  // a Command whose slots were not filled.
  static const Value kNone;
  auto it = values_.find(field);
  return it == values_.end() ? kNone : it->second;
}

const std::string& Command::text(std::string_view f) const {
  // Optional fields are kept out here, as the plain text could not tell an empty value from one
  // that was not given; opt_text does that.
  return get(f, {Type::text, Type::path}, {Kind::required, Kind::defaulted}).text;
}
std::optional<std::string> Command::opt_text(std::string_view f) const {
  const auto& v = get(f, {Type::text}, {Kind::optional});
  return v.given ? std::optional<std::string>(v.text) : std::nullopt;
}
std::uint64_t Command::num(std::string_view f) const {
  // take_value has already held the number to the range of its type, so a caller may narrow a u16
  // or u32 field without loss.
  return get(f, {Type::u16, Type::u32, Type::u64}, {Kind::required, Kind::defaulted}).num;
}
std::optional<std::uint64_t> Command::opt_num(std::string_view f) const {
  const auto& v = get(f, {Type::u16, Type::u32, Type::u64}, {Kind::optional});
  return v.given ? std::optional<std::uint64_t>(v.num) : std::nullopt;
}
std::int64_t Command::signed_num(std::string_view f) const {
  return get(f, {Type::i64}, {Kind::required}).signed_num;
}
bool Command::flag(std::string_view f) const { return get(f, {Type::flag}, {Kind::flag}).given; }
const std::vector<std::string>& Command::texts(std::string_view f) const {
  return get(f, {Type::text}, {Kind::list}).texts;
}
const std::vector<std::uint64_t>& Command::nums(std::string_view f) const {
  return get(f, {Type::u32}, {Kind::list}).nums;
}

}  // namespace korvan::cli
