/*
 * Holds the command line of korvan-server as data: the global options, and one row per subcommand
 * with its help text, the admin command it sends and its arguments. The parser, the usage lines
 * and the help pages all read these rows, so an argument added here is accepted and documented
 * without a change to the parser. The functions at the end give access to the two tables, look up
 * a subcommand, and derive the spelling of an option and of its value from a row. The tables are
 * constant, and callers keep pointers into them.
 */
#include "cli/table.hpp"

#include <algorithm>
#include <string>

#include "korvan/net/broker.hpp"
#include "korvan/server/records/commands.hpp"

namespace korvan::cli {

namespace {

using enum Type;
using K = Kind;

// Choices for the fields that switch something. take_value compares the typed word exactly, so
// "ON" or "true" is refused with this list in the message. It only checks the word and does not
// turn it into a bool; that is left to whoever reads the field.
constexpr std::string_view kOnOff[] = {"on", "off"};
// Goes with server_lang of `listing`. The default of that field must be one of these entries,
// because finish_level sends defaults through the same choices test as typed values and aborts
// when one fails. The help text of the field names the languages by hand, so it has to be changed
// along with this list. The lang field in the same row has no choices, so the parser does not hold
// it to a list.
constexpr std::string_view kServerLangs[] = {"", "en", "nl", "de", "fr", "es", "pt", "multi"};

// For fields marked `.channel = true`. They are not declared as numbers, because a name or a path
// must get through the parser too; it stores the word as typed and looks nothing up. The channel
// of `invite` is different: it is a u32, so a name there is refused as "not a whole number".
constexpr std::string_view kChannelHelp = "Channel number, name or path like \"Game 1/Team A\" (see `channels`)";
// Goes with session fields of type u32, where a person's name is refused by the parser. The who
// field of `medal` has a help text of its own, since it takes a fingerprint as well and so cannot
// be a number. In `report` the field called session is a flag and has to be read with flag() and
// not with num().
constexpr std::string_view kSessionSeeUsers = "Session number (see `users`)";
// The fields with this text are lists with `.split`, so `--add a,b --add c` gives the three texts
// a, b and c. The pieces are not trimmed: a quoted "a, b" gives a second text that starts with a
// space. The parser does not compare the names with the known rights, so a misspelled one gets
// past it.
constexpr std::string_view kRightsAdd = "Rights to add, comma-separated (see `korvan-server rights`)";
constexpr std::string_view kRightsRemove = "Rights to take away, comma-separated";

// This text and the two below must stay above kSubs. Objects at namespace scope in one file are
// initialised in the order in which they are defined, and kSubs reads these strings while it is
// being built; below it they would be read before they exist. They are strings and not literals
// because the host name is joined in when the program starts.
const std::string kListingAbout =
    std::string("The server list on ") + KORVAN_MAKER_HOST +
    ": without arguments show the listing; `private` asks to be listed (name and number of people, never an "
    "address; Orvel.Net approves), `open` lets anyone join through the relay (players never see the address), "
    "`off` withdraws";
const std::string kContactHelp =
    std::string("Your e-mail address; ") + KORVAN_MAKER_HOST + " asks you to confirm it";
// For the `update` row, which has {} in the place of the admin command.
const std::string kUpdateAbout =
    std::string("Korvan updates on this PC: without options what the update task is doing; --now updates right "
                "away from ") +
    KORVAN_MAKER_HOST + " (people on the server get a message first)";

// The admin command a subcommand sends; a name that is no command does not compile.
consteval std::string_view sends(std::string_view method) {
  // Runs entirely in the compiler, because the function is consteval. It gives back the view that
  // was passed in, which points to a string literal in the row and so stays valid for the whole
  // run.
  for (auto name : server::records::command_tag::kNames)
    if (name == method) return method;
  // Evaluating a throw is not allowed in a constant expression, so getting here makes the row that
  // made the call fail to compile. Nothing is thrown at run time. When an admin command is renamed
  // in kNames, the build therefore stops at the rows that still use the old name.
  throw "no admin command of this name";
}

// Rows marked `.global = true` are also accepted after the subcommand; the others only before it,
// so `status --bind ...` is an unexpected argument. The defaults in the help texts are plain
// words: finish_level does not run for this table, so a required or defaulted kind would show in
// the help but have no effect on parsing. The field names are looked up by fill_globals and must
// match there. `channels` has a long name of its own, so it is typed as --channel and shown as
// `--channel <CHANNELS>`.
const Arg kGlobals[] = {
    {.field = "bind", .type = addr, .help = "Address and UDP port to listen on (default: from server.json, 0.0.0.0:33700)"},
    {.field = "name", .help = "Server name (default: from server.json)"},
    {.field = "password", .help = "Server password for this run (empty = none; default: from server.json)", .env = "KORVAN_PASSWORD"},
    {.field = "channels", .kind = K::list, .help = "Channel next to the lobby; can be given more than once (default: from server.json)", .long_name = "channel"},
    {.field = "web", .type = addr, .help = "Entry point for browsers (WebTransport, UDP)"},
    {.field = "no_web", .type = flag, .kind = K::flag, .help = "No entry point for browsers"},
    {.field = "no_lan", .type = flag, .kind = K::flag, .help = "Do not answer LAN discovery (UDP 33702)"},
    {.field = "no_admin", .type = flag, .kind = K::flag, .help = "No admin API (TCP 127.0.0.1:33703)"},
    {.field = "data_dir", .type = path, .help = "Folder for the server key, server.json and admin.key", .global = true},
    {.field = "json", .type = flag, .kind = K::flag, .help = "Print the raw JSON answer of a command", .global = true},
    {.field = "remote", .help = "Manage a server on another machine (address or address:port) instead of the one on this PC, over its normal encrypted connection with the identity of the Korvan app on this PC; that identity must be Final Boss on that server", .value_name = "ADDRESS", .global = true},
    {.field = "fingerprint", .help = "With --remote: the fingerprint the server must show. Without it, the first connection remembers the fingerprint (like the app) and later connections check it", .global = true},
};







// The order of the rows is the order in the help, and the order of the positionals in a row is the
// order in which they are typed. Optional positionals belong after the required ones, as words are
// handed out by place. A conflicts text holds field names, not long names, with commas and no
// spaces, since it is cut at each comma and compared exactly. Rows such as `rights` and `update`
// name no admin command. For `ban --days 3` the parser stores 3 in until_unix; days_from_now marks
// that this is not yet a time.
const Sub kSubs[] = {
    {"status", "Name, version, addresses and counts", sends("status")},
    {"users", "Who is connected", sends("users.list")},
    {"channels", "The channels", sends("channels.list")},
    {"access", "Who may enter which closed channel; with --session or --fingerprint also per channel whether that person may enter, and why", sends("access.list"),
     {
         {.field = "session", .type = u32, .help = "Session number of someone who is connected (see `users`)"},
         {.field = "fingerprint", .help = "Fingerprint of someone with a rank or custom role (also when offline)"},
     }},
    {"role", "Give a connected person a role: 0 Spectator, 1 Player, 2 Game Master, 3 Final Boss", sends("user.role"),
     {
         {.field = "session", .type = u32, .kind = K::required, .positional = true, .help = kSessionSeeUsers},
         {.field = "role", .type = u32, .kind = K::required, .positional = true, .help = "Role 0 to 3"},
     }},
    {"roles", "The roles (name and colour), the custom roles and everyone with a role of their own", sends("roles.list")},
    {"role-create", "Create a custom role next to the rank (for channel access and extra rights)", sends("role.create"),
     {
         {.field = "name", .kind = K::required, .positional = true, .help = "Name"},
         {.field = "color", .help = "Colour as #RRGGBB"},
         {.field = "add", .kind = K::list, .help = kRightsAdd, .split = true},
         {.field = "remove", .kind = K::list, .help = kRightsRemove, .split = true},
     }},
    {"role-update", "Change a custom role; only what you pass changes", sends("role.update"),
     {
         {.field = "id", .type = u32, .kind = K::required, .positional = true, .help = "Custom role number (see `roles`)"},
         {.field = "name", .help = "New name"},
         {.field = "color", .help = "Colour as #RRGGBB"},
         {.field = "add", .kind = K::list, .help = kRightsAdd, .split = true},
         {.field = "remove", .kind = K::list, .help = kRightsRemove, .split = true},
     }},
    {"rank-rights", "The rights of a rank (0 Spectator, 1 Player, 2 Game Master); the Final Boss always has all of them. Without --add or --remove: show them", sends("role.edit"),
     {
         {.field = "rank", .type = u32, .kind = K::required, .positional = true, .help = "Rank 0 to 2"},
         {.field = "add", .kind = K::list, .help = kRightsAdd, .split = true},
         {.field = "remove", .kind = K::list, .help = kRightsRemove, .split = true},
     }},
    {"rights", "Every right a role can have, with its name for --add and --remove"},
    {"invite", "Make an invite link: no server password and no waiting to be admitted for whoever uses it. The code is shown only now", sends("invite.create"),
     {
         {.field = "rank", .type = u32, .kind = K::defaulted, .help = "Rank 0 to 3 (default 1, Player)", .def = "1"},
         {.field = "custom_roles", .type = u32, .kind = K::list, .help = "Custom role numbers, comma-separated (see `roles`)", .split = true, .long_name = "roles", .value_name = "ROLES"},
         {.field = "channel", .type = u32, .kind = K::defaulted, .help = "Start channel number (see `channels`); 0 = the lobby", .def = "0"},
         {.field = "hours", .type = u64, .kind = K::defaulted, .help = "Valid for this many hours; 0 = until revoked", .def = "24"},
         {.field = "max_uses", .type = u32, .kind = K::defaulted, .help = "How many times it may be used; 0 = unlimited", .def = "1", .long_name = "uses", .value_name = "USES"},
         {.field = "note", .kind = K::defaulted, .help = "Note, for example who it is for", .def = ""},
     }},
    {"invites", "The invites that still apply", sends("invites.list")},
    {"announce", "Send a message to everyone on the server (shown at the top of their screen)", sends("announce"),
     {
         {.field = "text", .positional = true, .help = "The message"},
         {.field = "update_version", .help = "Announce an update to this version instead (used by korvan-updater)", .long_name = "update", .value_name = "UPDATE"},
         {.field = "seconds", .type = u32, .kind = K::defaulted, .help = "Seconds until the update", .def = "0"},
     }},
    {"invite-revoke", "Revoke an invite (number from `invites`)", sends("invite.revoke"),
     {
         {.field = "id", .type = i64, .kind = K::required, .positional = true, .help = "Invite number"},
     }},
    {"export", "Save channels, roles with their rights, members and medals to a file: .xlsx (one workbook), .csv (a file per part beside it: NAME-channels.csv, NAME-roles.csv, NAME-members.csv, NAME-medals.csv) or .json", sends("setup.export"),
     {
         {.field = "file", .type = path, .kind = K::required, .positional = true, .help = "File to write, for example setup.xlsx"},
     }},
    {"import", "Read a file made with export (and edited, for example in Excel) back in; NAME.csv reads the files export wrote for it. Parts that are in the file are made equal to it; parts that are missing stay as they are", sends("setup.import"),
     {
         {.field = "file", .type = path, .kind = K::required, .positional = true, .help = ".xlsx, .csv or .json file"},
         {.field = "dry_run", .type = flag, .kind = K::flag, .help = "Only show what would change"},
     }},
    {"role-delete", "Delete a custom role, also from everyone who has it and from the channels", sends("role.delete"),
     {
         {.field = "id", .type = u32, .kind = K::required, .positional = true, .help = "Custom role number"},
     }},
    {"custom-role", "Give a connected person a custom role; with --off take it away", sends("user.custom_role"),
     {
         {.field = "session", .type = u32, .kind = K::required, .positional = true, .help = kSessionSeeUsers},
         {.field = "role", .type = u32, .kind = K::required, .positional = true, .help = "Custom role number (see `roles`)"},
         {.field = "off", .type = flag, .kind = K::flag, .help = "Take the role away"},
     }},
    {"medals", "Medals (badges of honour): of everyone, or of one person with --session or --fingerprint", sends("medals.list"),
     {
         {.field = "session", .type = u32, .help = kSessionSeeUsers},
         {.field = "fingerprint", .help = "Fingerprint (also when the person is offline)"},
     }},
    {"medal", "Give a medal, for example: medal 3 trophy \"Winner CS tournament\" --event \"LAN 2026\"", sends("medal.give"),
     {
         {.field = "who", .kind = K::required, .positional = true, .help = "Session number (see `users`), or a fingerprint (also when the person is offline)"},
         {.field = "icon", .kind = K::required, .positional = true, .help = "Icon: trophy, star, medal, crown, heart, flag, sword, shield, controller, rocket, fire or skull"},
         {.field = "title", .kind = K::required, .positional = true, .help = "Title, at most 40 characters"},
         {.field = "event", .kind = K::defaulted, .help = "Occasion, at most 40 characters", .def = ""},
     }},
    {"medal-take", "Take a medal away (see `medals` for the number)", sends("medal.take"),
     {
         {.field = "id", .type = u32, .kind = K::required, .positional = true, .help = "Medal number"},
     }},
    {"channel-roles", "Which custom roles a permanent channel is for; without numbers it is open again", sends("channel.roles"),
     {
         {.field = "id", .kind = K::required, .positional = true, .help = kChannelHelp, .channel = true},
         {.field = "roles", .type = u32, .kind = K::list, .positional = true, .help = "Custom role numbers"},
     }},
    {"admit", "Let someone in who is waiting (see `users`), with a role (default 1, Player)", sends("user.admit"),
     {
         {.field = "session", .type = u32, .kind = K::required, .positional = true, .help = "Session number"},
         {.field = "role", .type = u32, .kind = K::defaulted, .help = "Role 0 to 3", .def = "1"},
     }},
    {"ban", "Ban someone (by key; with --ip also by IP address) and disconnect them", sends("user.ban"),
     {
         {.field = "session", .type = u32, .kind = K::required, .positional = true, .help = kSessionSeeUsers},
         {.field = "reason", .kind = K::defaulted, .help = "Reason", .def = ""},
         {.field = "until_unix", .type = u64, .help = "Number of days; without it the ban is forever", .long_name = "days", .value_name = "DAYS", .days_from_now = true},
         {.field = "by_ip", .type = flag, .kind = K::flag, .help = "Also ban the IP address", .long_name = "ip"},
     }},
    {"bans", "The bans that still apply", sends("bans.list")},
    {"unban", "Lift a ban (number from `bans`)", sends("ban.remove"),
     {
         {.field = "id", .type = i64, .kind = K::required, .positional = true, .help = "Ban number"},
     }},
    {"admit-required", "Only admitted players: newcomers wait until a Game Master lets them in", sends("server.admit_required"),
     {
         {.field = "on", .kind = K::required, .positional = true, .help = "on or off", .choices = kOnOff, .value_name = "STATE"},
     }},
    {"max-users", "Limit how many people may be on the server at once (saves upload bandwidth); 0 = no limit. Final Boss and admins can always join", sends("server.max_users"),
     {
         {.field = "max", .type = u32, .kind = K::required, .positional = true, .help = "Number of people, 0 = no limit"},
     }},
    {"report", "Report on the last evening, today or the last 24 hours: who was there, kicks and bans, performance, with conclusions", sends("report"),
     {
         {.field = "session", .type = flag, .kind = K::flag, .help = "The last evening (default)", .conflicts = "today,day"},
         {.field = "today", .type = flag, .kind = K::flag, .help = "Today since midnight", .conflicts = "day"},
         {.field = "day", .type = flag, .kind = K::flag, .help = "The last 24 hours"},
     }},
    {"report-problem", "Report a problem to Orvel.Net, the makers of Korvan. Without --send it only shows what would go along (status, settings and AI settings without addresses, passwords or keys, and the server log); with --send it sends exactly that", sends("problem.report"),
     {
         {.field = "note", .kind = K::required, .help = "What went wrong"},
         {.field = "code", .kind = K::defaulted, .help = "Access code, only when Orvel.Net asks for one", .def = ""},
         {.field = "send", .type = flag, .kind = K::flag, .help = "Really send it (first run without to see what goes along)"},
         {.field = "feedback", .type = flag, .kind = K::flag, .help = "Only a short message for Orvel.Net (an idea, a thank-you): no logs or settings"},
     }},
    {"key-transfer", "Move the server key of this user's standalone server (or \"Server on this PC\" in the app) to the service, so the fingerprint stays the same; restarts the service", sends("server.key_import")},
    {"channel-chat", "Turn chat (text and images) in a permanent channel on or off; talking stays possible", sends("channel.chat"),
     {
         {.field = "id", .kind = K::required, .positional = true, .help = kChannelHelp, .channel = true},
         {.field = "on", .kind = K::required, .positional = true, .help = "on or off", .choices = kOnOff, .value_name = "STATE"},
     }},
    {"channel-password", "Set the password of a permanent channel; without a value it is removed", sends("channel.password"),
     {
         {.field = "id", .kind = K::required, .positional = true, .help = kChannelHelp, .channel = true},
         {.field = "password", .positional = true, .help = "Password"},
     }},
    {"channel-min-role", "The lowest role that may enter a channel by itself (0 = everyone)", sends("channel.min_role"),
     {
         {.field = "id", .kind = K::required, .positional = true, .help = kChannelHelp, .channel = true},
         {.field = "role", .type = u32, .kind = K::required, .positional = true, .help = "Role 0 to 3"},
     }},
    {"blackbox", "The black box: every change, signed and chained. With --verify: check the whole chain", sends("blackbox.list"),
     {
         {.field = "verify", .type = flag, .kind = K::flag, .help = "Check that no line was changed, removed or inserted"},
         {.field = "after", .type = u64, .kind = K::defaulted, .help = "Only lines after this number", .def = "0"},
     }},
    {"log", "The latest log lines", sends("log.tail"),
     {
         {.field = "after", .type = u64, .kind = K::defaulted, .help = "Only lines after this number", .def = "0"},
     }},
    {"kick", "Disconnect someone", sends("user.kick"),
     {
         {.field = "session", .type = u32, .kind = K::required, .positional = true, .help = kSessionSeeUsers},
         {.field = "reason", .kind = K::defaulted, .positional = true, .help = "Reason shown to them", .def = ""},
     }},
    {"move", "Drag someone to a channel", sends("user.move"),
     {
         {.field = "session", .type = u32, .kind = K::required, .positional = true, .help = kSessionSeeUsers},
         {.field = "channel", .kind = K::required, .positional = true, .help = kChannelHelp, .channel = true},
     }},
    {"password", "Set the server password; without a value the password is removed", sends("password.set"),
     {
         {.field = "password", .positional = true, .help = "New password"},
         {.field = "logout_all", .type = flag, .kind = K::flag, .help = "Disconnect everyone below Final Boss, so they must sign in with the new password"},
     }},
    {"rename", "Rename the server", sends("server.rename"),
     {
         {.field = "name", .kind = K::required, .positional = true, .help = "New name"},
     }},
    {"listing", kListingAbout, sends("server.listing"),
     {
         {.field = "mode", .positional = true, .help = "`private`, `open` or `off`"},
         {.field = "description", .kind = K::defaulted, .help = "Short description (at most 200 characters)", .def = ""},
         {.field = "contact", .kind = K::defaulted, .help = kContactHelp, .def = ""},
         {.field = "lang", .kind = K::defaulted, .help = "Language of the confirmation mail (en, nl, fr, es, pt)", .def = "en"},
         {.field = "accept_terms", .type = flag, .kind = K::flag, .help = "You accept the terms of the server list"},
         {.field = "server_lang", .kind = K::defaulted, .help = "Language spoken on the server, shown in the list (en, nl, de, fr, es, pt or multi)", .def = "", .choices = kServerLangs},
     }},
    {"public-host", "Set the public address or host name for the internet link (for example a dynamic DNS name); without a value the address the router reports is used", sends("server.public_host"),
     {
         {.field = "host", .positional = true, .help = "Address or host name, without port"},
     }},
    {"channel-add", "Add a permanent channel", sends("channel.create"),
     {
         {.field = "name", .kind = K::required, .positional = true, .help = "Name, or a path like \"Games/Quake\" to add it under Games"},
         {.field = "parent", .kind = K::defaulted, .help = "Parent channel: 0 = top level, or its number, name or path (see `channels`)", .def = "0"},
     }},
    {"channel-rename", "Rename a channel", sends("channel.rename"),
     {
         {.field = "id", .kind = K::required, .positional = true, .help = kChannelHelp, .channel = true},
         {.field = "name", .kind = K::required, .positional = true, .help = "New name"},
     }},
    {"channel-delete", "Delete a channel and its subchannels; people in it go to the lobby", sends("channel.delete"),
     {
         {.field = "id", .kind = K::required, .positional = true, .help = kChannelHelp, .channel = true},
     }},
    {"update", kUpdateAbout, {},
     {
         {.field = "now", .type = flag, .kind = K::flag, .help = "Update now (also while someone is in a call in the app on this PC)"},
         {.field = "auto", .help = "Update the server by itself: on or off", .choices = kOnOff},
         {.field = "auto_app", .help = "Update the app by itself: on or off", .choices = kOnOff},
     }},
    {"port", "Use another UDP port (browsers on the next one), for example the free port suggested when the old one was taken. Takes effect at the next start", sends("server.port"),
     {
         {.field = "port", .type = u16, .kind = K::required, .positional = true, .help = "Port 1024-65534"},
     }},
    {"stop", "Stop the server", sends("server.stop")},
    {"restart", "Restart the server (only a Linux server running as the systemd service can do this)", sends("server.restart")},
    {"mcp", "MCP server over stdio for Claude Code or Claude Desktop on this PC: the admin commands as tools (who is on, invites, announcements, kick/ban, channels, ranks). Add it with `claude mcp add korvan -- korvan-server mcp`"},
    {"service", "Run as the systemd service korvan-server.service (started by systemd, not by hand)"},
    {"secure", "Give the service data folder and the service to this user (run as root)", {},
     {
         {.field = "user", .kind = K::required, .positional = true, .help = "User name or uid of the owner; root applies the remembered owner again"},
     }},
};

}  // namespace

// The parser keeps the addresses of these rows and tells arguments apart by address, so this has
// to view the one fixed array and not a copy made per call.
std::span<const Arg> global_options() { return kGlobals; }
// kSubs takes in strings that are built when the program starts, so it is ready only after this
// file's static initialisation. Code that runs in a static initialiser of another file could see
// it too early.
std::span<const Sub> subcommands() { return kSubs; }

// Gives null for an unknown name, which parse turns into "unrecognized subcommand". Names must
// match exactly, case included, and with two equal names the first row wins. parse handles the
// word `help` before it looks here, so a row of that name could not be reached. The pointer stays
// valid for the whole run, which Command relies on, as it stores it.
const Sub* find_subcommand(std::string_view name) {
  // The loop variable must be a reference: with a copy, the address returned would point to an
  // object that is gone after the loop.
  for (const auto& s : kSubs)
    if (s.name == name) return &s;
  return nullptr;
}

// Uses the same macro as the help texts above, so the host name in code and in help cannot differ.
std::string_view maker_host() { return KORVAN_MAKER_HOST; }

// The result includes the dashes because take_option compares it with the typed word up to the
// '='. data_dir becomes --data-dir, and by_ip, with the long name ip, becomes --ip. Two options of
// one level must not end up with the same name, as the later one would then win in take_option.
// Rows have no short form, so `-n` matches none of them.
std::string long_name(const Arg& a) {
  std::string n(a.long_name.empty() ? a.field : a.long_name);
  // Comes after the choice between field and long name, so an underscore in either one turns into
  // a dash.
  std::replace(n.begin(), n.end(), '_', '-');
  return "--" + n;
}

// Used only for display in help, usage and error texts; changing it has no effect on what is
// accepted or on the name under which the value is stored.
std::string value_name(const Arg& a) {
  if (!a.value_name.empty()) return std::string(a.value_name);
  // Falls back on the field and not on the long name. That is why update_version of `announce`,
  // typed as --update, sets UPDATE itself; without it the help would show `--update
  // <UPDATE_VERSION>`.
  std::string n(a.field);
  // Moves only a to z, 32 places down in ASCII, so 'a' (97) becomes 'A' (65), whatever the locale.
  // Underscores stay, unlike in long_name: data_dir is shown as `--data-dir <DATA_DIR>`.
  for (auto& c : n) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return n;
}

}  // namespace korvan::cli
