// The tool table with the texts offered to the model or person that picks a
// tool, and the mapping of a tool call to a command object. The command
// reader checks ranges later; here only presence and JSON kinds.
#include "korvan/server/admin/tools.hpp"

#include <chrono>

#include "korvan/base/variant_index.hpp"
#include "korvan/server/admin/command_args.hpp"

namespace korvan::admin {
namespace {

using proto::Right;
using K = ToolNeed::Kind;

// The method of the command a tool runs.
template <class T>
constexpr std::string_view method_of = server::records::command_tag::kNames[variant_index<T, CommandVariant>];

// Both right slots get the same value. For this kind, meets in act.cpp reads only the first one;
// the second counts only for BothRights, which is why set_priority_speaker writes its need out in
// full.
constexpr ToolNeed one(Right r) { return {K::Right, r, r}; }
// Needs no particular right: meets asks for one of the moderation rights, or administer, from the
// asker and for one of the moderation rights from the AI. The two need not hold the same one, so
// an asker with only move and an AI with only kick pass together.
constexpr ToolNeed kAnyModeration{K::AnyModeration};
// Asks for two different things: administer from the person asking and temp_channels from the AI.
// No right is stored in the row because meets has both built into this kind.
constexpr ToolNeed kChannelAdmin{K::ChannelAdmin};

// Text for the model only. The confirmation itself comes from the row's yes flag, which run_action
// reads through needs_yes, so a row that gets this suffix needs yes = true as well. Each suffix
// starts with a space because tool_definition glues it straight onto the description.
constexpr std::string_view kYesSuffix =
    " Needs a yes from the person asking before it happens. Call it straight away when asked and do not ask "
    "for that yes yourself first: the server asks for it, so asking yourself makes the person confirm twice.";
// Describes the exception in run_action, which drops the yes for ban_user when the host says that
// the target was kicked recently. The row still has yes = true, since that is the starting point
// which the exception then lifts.
constexpr std::string_view kBanSuffix =
    " Needs a yes from the person asking, unless the person to ban was kicked in the last 24 hours (for "
    "example for spamming again): then it happens at once.";
// Goes with a row that leaves yes unset; setting the flag there would make this sentence untrue.
constexpr std::string_view kKickSuffix = " Happens at once, no yes needed.";
// A ban is lifted by its number alone, so the model is sent to list_bans first instead of being
// left to make up a number from a name.
constexpr std::string_view kRemoveBanSuffix = " Happens at once; find the number by name with list_bans first.";
// The row has no yes flag although a change needs a yes: one tool both lists and changes, so
// run_action decides per call, from whether add or remove is filled in.
constexpr std::string_view kAiChannelsSuffix =
    " The list comes at once; add and remove need a yes from the person asking. Use this (never move_user) "
    "when someone asks you to also be in, or to leave, a channel.";

// An empty password is none.
void no_empty_password(json::Value& command, std::uint64_t) {
  // Only an empty text becomes null. An absent password stays absent, so the command reader can
  // still tell "remove the password" from "nothing was given". The key is replaced in place and
  // keeps its name.
  if (auto* pw = command.find("password"); pw && pw->is_string() && pw->as_string().empty())
    command.set("password", nullptr);
}

// Hours from now in Unix seconds; 0 (a ban without end) unless hours > 0,
// the largest u64 when the end no longer fits.
std::uint64_t ban_end(const json::Value* hours, std::uint64_t now) {
  // Missing hours and zero hours mean the same thing here. The kind is tested before as_u64 is
  // called, so a number held as i64 also gives 0 instead of being read as the wrong kind.
  if (!hours || hours->kind() != json::Value::Kind::u64 || hours->as_u64() == 0) return 0;
  auto n = hours->as_u64();
  // Tests by division because n * 3600 could wrap around before a comparison sees it. Once n is at
  // most (UINT64_MAX - now) / 3600, the product is at most UINT64_MAX - now, so neither the
  // multiplication nor the addition below can overflow.
  if (n > (UINT64_MAX - now) / 3600) return UINT64_MAX;
  // With now = 1000000 and 2 hours this gives 1000000 + 7200 = 1007200.
  return now + n * 3600;
}

// "hours" of the call is "until_unix" of the command.
void ban_hours(json::Value& command, std::uint64_t now) {
  // Computed before the erase below, because find returns a pointer into the object that the erase
  // changes. When the call had no hours, find gives null and the result is 0, so until_unix is
  // written in either case.
  std::uint64_t until = ban_end(command.find("hours"), now);
  // The key exists only in the tool call; the command knows until_unix instead, so hours must not
  // travel on to the command reader.
  std::erase_if(command.as_object(), [](const json::Member& m) { return m.key == "hours"; });
  command.set("until_unix", until);
}

using C = Command;
// Third argument of KEY, for keys that the call has to bring along, such as the rank in admit_user
// or the text in announce.
constexpr auto kAlways = ToolAsk::always;
// One text for the tools that act on someone who is present, so that the model is pointed to
// list_users in the same words each time.
constexpr std::string_view kConnected = "Session number of a connected person (see list_users)";

// A row's name, command and parameters. KEY(member, description[, kAlways])
// is a key of the command's argument record, which gives its name, type and
// need; a ToolParam written out is a key of the call's own.
#define TOOL(T, NAME, ...)                                       \
  .name = NAME, .method = method_of<C::T> __VA_OPT__(, .params = [] { \
    using Args = C::T;                                           \
    static const ToolParam keys[] = {__VA_ARGS__};               \
    return std::span<const ToolParam>(keys);                     \
  }())
// Args is the alias that TOOL declares inside the lambda of a row, so KEY compiles only as an
// argument of TOOL. Because it names a member of the command record, a key that is renamed or
// removed there stops the build here instead of leaving a tool with a dead parameter.
#define KEY(NAME, ...) key_of<&Args::NAME>(__VA_ARGS__)

// The one place where tools are declared. offered_tools hands them to the model in row order, and
// the name is what find_tool, check_allowed and run_action compare, so renaming a tool also means
// changing the names written out in act.cpp. Designated initialisers have to follow the member
// order of Tool: name, method and params come from TOOL, then description, need, ai, yes, suffix
// and shape as far as a row uses them.
std::span<const Tool> tool_table() {
  // Built once, on the first call, and kept until the program ends. The params lambda of a row
  // runs during that build and returns a span over its own static array, so spans and Tool
  // pointers handed out from here stay valid without anyone owning them.
  static const Tool rows[] = {
      {TOOL(Status, "server_status"),
       .description =
           "Server name, version, addresses, browser link, uptime and how many people are on.",
       .need = kAnyModeration},
      {TOOL(Users, "list_users"),
       .description =
           "Everyone who is connected: session number, name, channel, role, ping, loss, muted/deafened, browser or app.",
       .need = kAnyModeration},
      {TOOL(Channels, "list_channels"),
       .description =
           "All channels with id, parent, name, password/min role/chat state and how many people are in each.",
       .need = kAnyModeration},
      {TOOL(Roles, "list_roles"),
       .description =
           "The ranks (0 Spectator, 1 Player, 2 Game Master, 3 Final Boss) and custom roles with their rights.",
       .need = kAnyModeration},
      {TOOL(Access, "list_access",
            KEY(session, "session number of someone who is connected (from list_users)"),
            KEY(fingerprint, "fingerprint of someone with a rank or custom role (also when offline)")),
       .description =
           "Who may enter which channel: the custom roles and every permanent channel with its minimum role, password and allowed custom roles. With session or fingerprint also, per channel, whether that person may enter and why (enter_locked right, via a custom role, open, rank too low, no role)."},
      {TOOL(Report, "get_report",
            KEY(period, "session (the last evening, the default), today, or day (the last 24 hours)")),
       .description =
           "Report on the last evening (session), today or the last 24 hours: who was there and when, kicks, bans and reports, the most people at once, server CPU, memory and bandwidth, ping, loss and jitter per player and relay use, with conclusions.",
       .need = kAnyModeration},
      {TOOL(ProblemReport, "report_problem",
            KEY(note, "What went wrong, in the person's own words", kAlways),
            KEY(send, "true = really send (default: only show what goes along)"),
            KEY(code, "Access code, only when Orvel.Net asks for one"),
            KEY(feedback, "true = only a short message for Orvel.Net (an idea, a thank-you), no logs")),
       .description =
           "Report a problem with Korvan to Orvel.Net, the makers. Without send it only shows what would go along: the server status, settings and AI settings without addresses, passwords or keys, and the server log. With send=true it sends exactly that and returns the report number; Orvel.Net sets the limits and gives the reason when it refuses. Only send when the person asked for it.",
       .ai = false},
      {TOOL(UpdateStatus, "update_status"),
       .description =
           "Korvan updates on this PC: the version running here, what the update task is doing (checking, downloading with bytes done/total, verified, waiting, announced, closing, installing, done, or an error), automatic updates for app and server, and how many people are on the server now. The version in status is the one the task last dealt with, not necessarily the newest; last_check_ago_s says how many seconds ago the task last asked the update feed (it asks every 6 hours). To know whether a newer version exists, use update_check."},
      {TOOL(UpdateCheck, "update_check"),
       .description =
           "Ask the update feed right now which Korvan version is the newest, without downloading or installing anything. Gives the version running here (current), the newest on the update feed (latest) and whether it is newer; error \"offline\" when the update feed could not be reached. Use this whenever someone asks whether there is an update."},
      {TOOL(UpdateNow, "update_now",
            KEY(force, "Also while someone on this PC is in a call in the app (default true)")),
       .description =
           "Update Korvan on this PC now from the update feed (only a signed version). People on the server get a message first and reconnect by themselves afterwards; the app closes itself and comes back. Check update_status for progress.",
       .yes = true,
       .suffix = kYesSuffix},
      {TOOL(UpdateSettings, "update_settings",
            KEY(auto_app, "Update the app by itself"),
            KEY(auto_server, "Update the server by itself")),
       .description =
           "Turn automatic updates on or off for the app and/or the server on this PC. Leave a value out to keep it.",
       .yes = true,
       .suffix = kYesSuffix},
      {TOOL(Restart, "restart_server"),
       .description =
           "Restart the Korvan server; it is away for a few seconds and people reconnect by themselves. Only works when server_status says can_restart (the systemd service).",
       .yes = true,
       .suffix = kYesSuffix},
      {TOOL(LogTail, "recent_log",
            KEY(after, "Only lines after this number (0 = latest)")),
       .description =
           "The latest server log lines (logins, kicks, errors)."},
      {TOOL(Announce, "announce",
            KEY(text, "The message (max 300 characters)", kAlways)),
       .description =
           "Show a message at the top of everyone's screen and in their chat."},
      {TOOL(UserMove, "move_user",
            KEY(session, kConnected),
            KEY(channel, "Channel id (see list_channels)")),
       .description =
           "Move a connected person to a channel.",
       .need = one(Right::move)},
      {TOOL(UserKick, "kick_user",
            KEY(session, kConnected),
            KEY(reason, "Reason shown to them")),
       .description =
           "Disconnect a person; they can come back.",
       .need = one(Right::kick),
       .suffix = kKickSuffix},
      {TOOL(UserBan, "ban_user",
            KEY(session, kConnected),
            KEY(reason, "Reason shown to them"),
            // The call's own key: ban_hours turns it into until_unix.
            {"hours", schema_of<std::uint64_t>::type, false, "How long; 0 or empty = forever"},
            KEY(by_ip, "Also ban their IP address")),
       .description =
           "Ban a connected person (by key; optionally also by IP) and disconnect them.",
       .need = one(Right::ban),
       .yes = true,
       .suffix = kBanSuffix,
       .shape = ban_hours},
      {TOOL(Bans, "list_bans"),
       .description =
           "Current bans.",
       .need = one(Right::ban)},
      {TOOL(BanRemove, "remove_ban",
            KEY(id, "Ban number (see list_bans)")),
       .description =
           "Lift a ban.",
       .need = one(Right::ban),
       .suffix = kRemoveBanSuffix},
      {TOOL(UserAdmit, "admit_user",
            KEY(session, kConnected),
            KEY(role, "Rank: 0 Spectator, 1 Player, 2 Game Master", kAlways)),
       .description =
           "Let in someone who waits in the lobby (when only admitted players may join), with a rank.",
       .need = one(Right::admit)},
      {TOOL(UserRole, "set_rank",
            KEY(session, kConnected),
            KEY(role, "Rank 0-3")),
       .description =
           "Give a connected person a rank: 0 Spectator, 1 Player, 2 Game Master, 3 Final Boss.",
       .need = one(Right::give_rank)},
      {TOOL(UserCustomRole, "set_custom_role",
            KEY(session, kConnected),
            KEY(role, "Custom role id (see list_roles)"),
            KEY(on, "true = give, false = take")),
       .description =
           "Give or take a custom role from a connected person.",
       .need = one(Right::give_custom)},
      {TOOL(UserPriority, "set_priority_speaker",
            KEY(session, kConnected),
            KEY(on, "true = give, false = take back"),
            KEY(minutes, "How long; 0 = until they leave")),
       .description =
           "Make someone priority speaker (others get quieter when they talk) for some minutes or until they leave, or take it back.",
       .need = {K::BothRights, Right::give_custom, Right::priority_speaker}},
      {TOOL(Medals, "list_medals",
            KEY(session, "Session number of someone who is connected (from list_users)"),
            KEY(fingerprint, "Fingerprint of someone (also when offline)")),
       .description =
           "Medals (badges of honour) with id, title, icon, event, date and who gave them: of one person (session or fingerprint) or of everyone.",
       .need = one(Right::medals)},
      {TOOL(MedalGive, "give_medal",
            KEY(session, kConnected, kAlways),
            KEY(title, "Title, at most 40 characters"),
            KEY(icon,
                "One of: trophy, star, medal, crown, heart, flag, sword, shield, controller, rocket, fire, skull"),
            KEY(event, "Occasion, at most 40 characters (optional)")),
       .description =
           "Give someone a medal (a badge of honour everyone on the server sees), for example title \"Winner CS tournament\" with event \"LAN 2026\". At most 24 per person.",
       .need = one(Right::medals)},
      {TOOL(MedalTake, "take_medal",
            KEY(session, kConnected, kAlways),
            KEY(id, "Medal id (see list_medals)")),
       .description =
           "Take a medal away from a connected person (find the id with list_medals).",
       .need = one(Right::medals)},
      {TOOL(FloorGet, "floor_plan"),
       .description =
           "The floor plan of the LAN hall: the grid, the seats with their labels (like A3), tables, who sits where (also people who are offline) and who is talking right now.",
       .need = kAnyModeration},
      {TOOL(FloorSeat, "set_seat",
            KEY(session, kConnected, kAlways),
            KEY(label, "Seat label from floor_plan, or empty to stand up", kAlways)),
       .description =
           "Put a connected person on a seat in the floor plan, by its label (like \"A3\"); an empty label makes them stand up. Whoever sat there stands up.",
       .need = one(Right::move)},
      {TOOL(InviteCreate, "create_invite",
            KEY(rank, "Rank for newcomers: 0 Spectator, 1 Player, 2 Game Master"),
            KEY(channel, "Start channel id; 0 = lobby"),
            KEY(hours, "Valid for this many hours; 0 = always"),
            KEY(max_uses, "How many times; 0 = unlimited"),
            KEY(note, "Who it is for")),
       .description =
           "Make an invite link (app and browser) that lets people in without the server password, with a rank, start channel, lifetime and number of uses. The links are only shown now.",
       .need = one(Right::invite)},
      {TOOL(Invites, "list_invites"),
       .description =
           "Invites that still apply, with how often they were used.",
       .need = one(Right::invite)},
      {TOOL(InviteRevoke, "revoke_invite",
            KEY(id, "Invite number (see list_invites)")),
       .description =
           "Revoke an invite.",
       .need = one(Right::invite)},
      {TOOL(ChannelCreate, "create_channel",
            KEY(name, "Name"),
            KEY(parent, "Parent channel id; 0 = top level")),
       .description =
           "Create a permanent channel.",
       .need = kChannelAdmin},
      {TOOL(ChannelRename, "rename_channel",
            KEY(id, "Channel id"),
            KEY(name, "New name")),
       .description =
           "Rename a channel.",
       .need = kChannelAdmin},
      {TOOL(ChannelDelete, "delete_channel",
            KEY(id, "Channel id")),
       .description =
           "Delete a channel and its subchannels; people inside go to the lobby.",
       .need = kChannelAdmin,
       .yes = true,
       .suffix = kYesSuffix},
      {TOOL(ChannelPassword, "set_channel_password",
            KEY(id, "Channel id"),
            KEY(password, "New password; empty = none")),
       .description =
           "Set or remove the password of a permanent channel.",
       .yes = true,
       .suffix = kYesSuffix,
       .shape = no_empty_password},
      {TOOL(ChannelChat, "set_channel_chat",
            KEY(id, "Channel id"),
            KEY(on, "true = chat on")),
       .description =
           "Turn chat (text and images) in a permanent channel on or off; talking keeps working.",
       .need = kChannelAdmin},
      {TOOL(PasswordSet, "set_server_password",
            KEY(password, "New password; empty = none"),
            KEY(logout_all, "Disconnect everyone below Final Boss")),
       .description =
           "Set or remove the server password. People who are connected stay connected unless logout_all.",
       .yes = true,
       .suffix = kYesSuffix,
       .shape = no_empty_password},
      {TOOL(ServerRename, "rename_server",
            KEY(name, "New name")),
       .description =
           "Rename the server."},
      {TOOL(MaxUsers, "set_max_users",
            KEY(max, "Maximum number of people, 0 = no limit")),
       .description =
           "Limit how many people may be on the server at once (to save upload bandwidth); 0 = no limit. Final Boss and admins can always join."},
      {TOOL(AiChannels, "ai_channels",
            KEY(add, "Path of a channel to add, like Lobby or Games/Team A"),
            KEY(remove, "Path of a channel to leave")),
       .description =
           "The channels the AI sits in. It can sit in several channels at once and reads and answers in each. Without add or remove: the list. add: also sit in this channel (keeps the others). remove: leave that channel (at least one stays).",
       .need = {K::AiChannels},
       .suffix = kAiChannelsSuffix},
      {TOOL(BlackboxVerify, "verify_black_box"),
       .description =
           "Check that the Black Box change log is complete and untouched (hash chain and signatures)."},
  };
  // The array turns into a span that carries its length, so adding a row needs no count to be kept
  // up to date.
  return rows;
}
#undef KEY
#undef TOOL

// Compares a value with the type name that the schema of the parameter gives. Sign and range are
// not looked at: -3 passes as an integer here and is left to the command reader, while 5.0 and "5"
// are refused.
bool of_type(const json::Value& v, std::string_view type) {
  // A number written with a fraction or an exponent reads as floating
  // point, and so do integers beyond 64 bits: none of them is an integer.
  if (type == schema_of<std::uint64_t>::type)
    return v.kind() == json::Value::Kind::u64 || v.kind() == json::Value::Kind::i64;
  // Strictly a JSON boolean; 0, 1 and the text "true" are refused instead of converted.
  if (type == schema_of<bool>::type) return v.is_bool();
  // The fallback for each type name not handled above. A parameter of another JSON type, such as a
  // list, needs its own branch before this line, or only texts would be accepted for it.
  return v.is_string();
}

// Gives both argument errors of tool_command the kind "invalid". The text goes back to the model
// by way of run_action, so it names the parameter in question.
unexpected<AdminError> wrong_argument(std::string text) {
  return unexpected(AdminError::of(AdminError::Kind::invalid, std::move(text)));
}

}  // namespace

// Gives callers the table without a copy; offered_tools walks it to build the list for one person.
std::span<const Tool> tools() { return tool_table(); }

// Looks for the exact name, upper and lower case included. The pointer refers to a row of the
// static table, so it can be kept and must not be freed; an unknown name gives null, which callers
// have to test.
const Tool* find_tool(std::string_view name) {
  // A plain walk is enough for a table of this size. If two rows shared a name, the first would
  // win and the second could never be reached.
  for (auto& t : tool_table())
    if (t.name == name) return &t;
  // Callers read this in their own way: required_right falls back to a default need, needs_yes to
  // false, and offered_row passes the null on.
  return nullptr;
}

// Walks the parameters of the tool and not the arguments of the call, so keys that the row does
// not declare are dropped without an error. For ban_user with session 7, hours 2 and an undeclared
// key "colour", at now = 1000000, the result holds cmd, session 7 and until_unix 1007200. The time
// is passed in, in Unix seconds, so the outcome depends on nothing but the three arguments.
expected<json::Value, AdminError> tool_command(const Tool& tool, const json::Value& arguments,
                                               std::uint64_t now_unix) {
  // A fresh object, so the arguments of the caller stay as they came; run_action still needs them
  // for the checks, the log and the parked action.
  auto out = json::Value::object();
  // The method comes from the row and not from the call. No row declares a parameter named cmd, so
  // the arguments cannot put another command in its place.
  out.set("cmd", std::string(tool.method));
  for (auto& p : tool.params) {
    // Arguments that are no JSON object count as an empty set. A tool without required keys still
    // gets its command that way, and one with required keys fails below with a clear text.
    const json::Value* v = arguments.is_object() ? arguments.find(p.name) : nullptr;
    // Null counts as not given, since a model may fill in null for a key it wants to skip. An
    // optional key is then left out altogether, so the command reader sees no key instead of a
    // null one.
    if (!v || v->is_null()) {
      // Stops at the first missing key in row order, so a call that lacks several hears about one
      // of them at a time.
      if (p.required) return wrong_argument(std::string(p.name) + " is missing");
      continue;
    }
    // Optional keys are checked too once they are present: minutes as a text fails the call
    // instead of being ignored.
    if (!of_type(*v, p.type)) return wrong_argument(std::string(p.name) + " must be a " + std::string(p.type));
    // Copied under its own name, which fits the command because KEY takes the name from the
    // command record. A key written out in the row, like hours, has no such counterpart and relies
    // on shape to turn it into one.
    out.set(std::string(p.name), *v);
  }
  // Has to come after the loop: the shape functions work on the keys already copied, and the type
  // check before it is why no_empty_password meets a text or no key at all. The result is not
  // checked again here.
  if (tool.shape) tool.shape(out, now_unix);
  return out;
}

// For callers without a time of their own, such as run_own. run_action uses the other overload, so
// that the end of a ban and the moment of parking come from the same clock reading.
expected<json::Value, AdminError> tool_command(const Tool& tool, const json::Value& arguments) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, and casting that would make a huge number: -1
  // would become UINT64_MAX and push each timed ban to the largest end. Zero is used instead.
  return tool_command(tool, arguments, now.count() > 0 ? static_cast<std::uint64_t>(now.count()) : 0);
}

}  // namespace korvan::admin
