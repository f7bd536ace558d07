// The tool table with the texts offered to the model or person that picks a
// tool, and the mapping of a tool call to a command object. The command
// reader checks ranges later; here only presence and JSON kinds.
#include "korvan/server/admin/tools.hpp"

#include <chrono>

namespace korvan::admin {
namespace {

constexpr std::string_view kInt = "integer", kBool = "boolean", kText = "string";

constexpr ToolParam kListAccess[] = {
    {"session", kInt, false, "session number of someone who is connected (from list_users)"},
    {"fingerprint", kText, false, "fingerprint of someone with a rank or custom role (also when offline)"},
};
constexpr ToolParam kGetReport[] = {
    {"period", kText, false, "session (the last evening, the default), today, or day (the last 24 hours)"},
};
constexpr ToolParam kReportProblem[] = {
    {"note", kText, true, "What went wrong, in the person's own words"},
    {"send", kBool, false, "true = really send (default: only show what goes along)"},
    {"code", kText, false, "Access code, only when Orvel.Net asks for one"},
    {"feedback", kBool, false, "true = only a short message for Orvel.Net (an idea, a thank-you), no logs"},
};
constexpr ToolParam kUpdateNow[] = {
    {"force", kBool, false, "Also while someone on this PC is in a call in the app (default true)"},
};
constexpr ToolParam kUpdateSettings[] = {
    {"auto_app", kBool, false, "Update the app by itself"},
    {"auto_server", kBool, false, "Update the server by itself"},
};
constexpr ToolParam kRecentLog[] = {
    {"after", kInt, false, "Only lines after this number (0 = latest)"},
};
constexpr ToolParam kAnnounce[] = {
    {"text", kText, true, "The message (max 300 characters)"},
};
constexpr ToolParam kMoveUser[] = {
    {"session", kInt, true, "Session number of a connected person (see list_users)"},
    {"channel", kInt, true, "Channel id (see list_channels)"},
};
constexpr ToolParam kKickUser[] = {
    {"session", kInt, true, "Session number of a connected person (see list_users)"},
    {"reason", kText, false, "Reason shown to them"},
};
constexpr ToolParam kBanUser[] = {
    {"session", kInt, true, "Session number of a connected person (see list_users)"},
    {"reason", kText, false, "Reason shown to them"},
    {"hours", kInt, false, "How long; 0 or empty = forever"},
    {"by_ip", kBool, false, "Also ban their IP address"},
};
constexpr ToolParam kRemoveBan[] = {
    {"id", kInt, true, "Ban number (see list_bans)"},
};
constexpr ToolParam kAdmitUser[] = {
    {"session", kInt, true, "Session number of a connected person (see list_users)"},
    {"role", kInt, true, "Rank: 0 Spectator, 1 Player, 2 Game Master"},
};
constexpr ToolParam kSetRank[] = {
    {"session", kInt, true, "Session number of a connected person (see list_users)"},
    {"role", kInt, true, "Rank 0-3"},
};
constexpr ToolParam kSetCustomRole[] = {
    {"session", kInt, true, "Session number of a connected person (see list_users)"},
    {"role", kInt, true, "Custom role id (see list_roles)"},
    {"on", kBool, true, "true = give, false = take"},
};
constexpr ToolParam kSetPrioritySpeaker[] = {
    {"session", kInt, true, "Session number of a connected person (see list_users)"},
    {"on", kBool, true, "true = give, false = take back"},
    {"minutes", kInt, false, "How long; 0 = until they leave"},
};
constexpr ToolParam kListMedals[] = {
    {"session", kInt, false, "Session number of someone who is connected (from list_users)"},
    {"fingerprint", kText, false, "Fingerprint of someone (also when offline)"},
};
constexpr ToolParam kGiveMedal[] = {
    {"session", kInt, true, "Session number of a connected person (see list_users)"},
    {"title", kText, true, "Title, at most 40 characters"},
    {"icon", kText, true, "One of: trophy, star, medal, crown, heart, flag, sword, shield, controller, rocket, fire, skull"},
    {"event", kText, false, "Occasion, at most 40 characters (optional)"},
};
constexpr ToolParam kTakeMedal[] = {
    {"session", kInt, true, "Session number of a connected person (see list_users)"},
    {"id", kInt, true, "Medal id (see list_medals)"},
};
constexpr ToolParam kSetSeat[] = {
    {"session", kInt, true, "Session number of a connected person (see list_users)"},
    {"label", kText, true, "Seat label from floor_plan, or empty to stand up"},
};
constexpr ToolParam kCreateInvite[] = {
    {"rank", kInt, false, "Rank for newcomers: 0 Spectator, 1 Player, 2 Game Master"},
    {"channel", kInt, false, "Start channel id; 0 = lobby"},
    {"hours", kInt, false, "Valid for this many hours; 0 = always"},
    {"max_uses", kInt, false, "How many times; 0 = unlimited"},
    {"note", kText, false, "Who it is for"},
};
constexpr ToolParam kRevokeInvite[] = {
    {"id", kInt, true, "Invite number (see list_invites)"},
};
constexpr ToolParam kCreateChannel[] = {
    {"name", kText, true, "Name"},
    {"parent", kInt, false, "Parent channel id; 0 = top level"},
};
constexpr ToolParam kRenameChannel[] = {
    {"id", kInt, true, "Channel id"},
    {"name", kText, true, "New name"},
};
constexpr ToolParam kDeleteChannel[] = {
    {"id", kInt, true, "Channel id"},
};
constexpr ToolParam kSetChannelPassword[] = {
    {"id", kInt, true, "Channel id"},
    {"password", kText, false, "New password; empty = none"},
};
constexpr ToolParam kSetChannelChat[] = {
    {"id", kInt, true, "Channel id"},
    {"on", kBool, true, "true = chat on"},
};
constexpr ToolParam kSetServerPassword[] = {
    {"password", kText, false, "New password; empty = none"},
    {"logout_all", kBool, false, "Disconnect everyone below Final Boss"},
};
constexpr ToolParam kRenameServer[] = {
    {"name", kText, true, "New name"},
};
constexpr ToolParam kSetMaxUsers[] = {
    {"max", kInt, true, "Maximum number of people, 0 = no limit"},
};
constexpr ToolParam kAiChannels[] = {
    {"add", kText, false, "Path of a channel to add, like Lobby or Games/Team A"},
    {"remove", kText, false, "Path of a channel to leave"},
};

constexpr Tool kTools[] = {
    {"server_status", "status",
     "Server name, version, addresses, browser link, uptime and how many people are on.",
     {}},
    {"list_users", "users.list",
     "Everyone who is connected: session number, name, channel, role, ping, loss, muted/deafened, browser or app.",
     {}},
    {"list_channels", "channels.list",
     "All channels with id, parent, name, password/min role/chat state and how many people are in each.",
     {}},
    {"list_roles", "roles.list",
     "The ranks (0 Spectator, 1 Player, 2 Game Master, 3 Final Boss) and custom roles with their rights.",
     {}},
    {"list_access", "access.list",
     "Who may enter which channel: the custom roles and every permanent channel with its minimum role, password and allowed custom roles. With session or fingerprint also, per channel, whether that person may enter and why (enter_locked right, via a custom role, open, rank too low, no role).",
     kListAccess},
    {"get_report", "report",
     "Report on the last evening (session), today or the last 24 hours: who was there and when, kicks, bans and reports, the most people at once, server CPU, memory and bandwidth, ping, loss and jitter per player and relay use, with conclusions.",
     kGetReport},
    {"report_problem", "problem.report",
     "Report a problem with Korvan to Orvel.Net, the makers. Without send it only shows what would go along: the server status, settings and AI settings without addresses, passwords or keys, and the server log. With send=true it sends exactly that and returns the report number; Orvel.Net sets the limits and gives the reason when it refuses. Only send when the person asked for it.",
     kReportProblem},
    {"update_status", "update.status",
     "Korvan updates on this PC: the version running here, what the update task is doing (checking, downloading with bytes done/total, verified, waiting, announced, closing, installing, done, or an error), automatic updates for app and server, and how many people are on the server now. The version in status is the one the task last dealt with, not necessarily the newest; last_check_ago_s says how many seconds ago the task last asked the update feed (it asks every 6 hours). To know whether a newer version exists, use update_check.",
     {}},
    {"update_check", "update.check",
     "Ask the update feed right now which Korvan version is the newest, without downloading or installing anything. Gives the version running here (current), the newest on the update feed (latest) and whether it is newer; error \"offline\" when the update feed could not be reached. Use this whenever someone asks whether there is an update.",
     {}},
    {"update_now", "update.now",
     "Update Korvan on this PC now from the update feed (only a signed version). People on the server get a message first and reconnect by themselves afterwards; the app closes itself and comes back. Check update_status for progress.",
     kUpdateNow},
    {"update_settings", "update.settings",
     "Turn automatic updates on or off for the app and/or the server on this PC. Leave a value out to keep it.",
     kUpdateSettings},
    {"restart_server", "server.restart",
     "Restart the Korvan server; it is away for a few seconds and people reconnect by themselves. Only works when server_status says can_restart (the Windows service or a Linux systemd service).",
     {}},
    {"recent_log", "log.tail",
     "The latest server log lines (logins, kicks, errors).",
     kRecentLog},
    {"announce", "announce",
     "Show a message at the top of everyone's screen and in their chat.",
     kAnnounce},
    {"move_user", "user.move",
     "Move a connected person to a channel.",
     kMoveUser},
    {"kick_user", "user.kick",
     "Disconnect a person; they can come back.",
     kKickUser},
    {"ban_user", "user.ban",
     "Ban a connected person (by key; optionally also by IP) and disconnect them.",
     kBanUser},
    {"list_bans", "bans.list",
     "Current bans.",
     {}},
    {"remove_ban", "ban.remove",
     "Lift a ban.",
     kRemoveBan},
    {"admit_user", "user.admit",
     "Let in someone who waits in the lobby (when only admitted players may join), with a rank.",
     kAdmitUser},
    {"set_rank", "user.role",
     "Give a connected person a rank: 0 Spectator, 1 Player, 2 Game Master, 3 Final Boss.",
     kSetRank},
    {"set_custom_role", "user.custom_role",
     "Give or take a custom role from a connected person.",
     kSetCustomRole},
    {"set_priority_speaker", "user.priority",
     "Make someone priority speaker (others get quieter when they talk) for some minutes or until they leave, or take it back.",
     kSetPrioritySpeaker},
    {"list_medals", "medals.list",
     "Medals (badges of honour) with id, title, icon, event, date and who gave them: of one person (session or fingerprint) or of everyone.",
     kListMedals},
    {"give_medal", "medal.give",
     "Give someone a medal (a badge of honour everyone on the server sees), for example title \"Winner CS tournament\" with event \"LAN 2026\". At most 24 per person.",
     kGiveMedal},
    {"take_medal", "medal.take",
     "Take a medal away from a connected person (find the id with list_medals).",
     kTakeMedal},
    {"floor_plan", "floor.get",
     "The floor plan of the LAN hall: the grid, the seats with their labels (like A3), tables, who sits where (also people who are offline) and who is talking right now.",
     {}},
    {"set_seat", "floor.seat",
     "Put a connected person on a seat in the floor plan, by its label (like \"A3\"); an empty label makes them stand up. Whoever sat there stands up.",
     kSetSeat},
    {"create_invite", "invite.create",
     "Make an invite link (app and browser) that lets people in without the server password, with a rank, start channel, lifetime and number of uses. The links are only shown now.",
     kCreateInvite},
    {"list_invites", "invites.list",
     "Invites that still apply, with how often they were used.",
     {}},
    {"revoke_invite", "invite.revoke",
     "Revoke an invite.",
     kRevokeInvite},
    {"create_channel", "channel.create",
     "Create a permanent channel.",
     kCreateChannel},
    {"rename_channel", "channel.rename",
     "Rename a channel.",
     kRenameChannel},
    {"delete_channel", "channel.delete",
     "Delete a channel and its subchannels; people inside go to the lobby.",
     kDeleteChannel},
    {"set_channel_password", "channel.password",
     "Set or remove the password of a permanent channel.",
     kSetChannelPassword},
    {"set_channel_chat", "channel.chat",
     "Turn chat (text and images) in a permanent channel on or off; talking keeps working.",
     kSetChannelChat},
    {"set_server_password", "password.set",
     "Set or remove the server password. People who are connected stay connected unless logout_all.",
     kSetServerPassword},
    {"rename_server", "server.rename",
     "Rename the server.",
     kRenameServer},
    {"set_max_users", "server.max_users",
     "Limit how many people may be on the server at once (to save upload bandwidth); 0 = no limit. Final Boss and admins can always join.",
     kSetMaxUsers},
    {"ai_channels", "ai.channels",
     "The channels the AI sits in. It can sit in several channels at once and reads and answers in each. Without add or remove: the list. add: also sit in this channel (keeps the others). remove: leave that channel (at least one stays).",
     kAiChannels},
    {"verify_black_box", "blackbox.verify",
     "Check that the Black Box change log is complete and untouched (hash chain and signatures).",
     {}},
};
static_assert(std::size(kTools) == 41);

bool of_type(const json::Value& v, std::string_view type) {
  // A number written with a fraction or an exponent reads as floating
  // point, and so do integers beyond 64 bits: none of them is an integer.
  if (type == kInt) return v.kind() == json::Value::Kind::u64 || v.kind() == json::Value::Kind::i64;
  if (type == kBool) return v.is_bool();
  return v.is_string();
}

// Hours from now in Unix seconds; 0 (a ban without end) unless hours > 0,
// the largest u64 when the end no longer fits.
std::uint64_t ban_end(const json::Value* hours, std::uint64_t now) {
  if (!hours || hours->kind() != json::Value::Kind::u64 || hours->as_u64() == 0) return 0;
  auto n = hours->as_u64();
  if (n > (UINT64_MAX - now) / 3600) return UINT64_MAX;
  return now + n * 3600;
}

unexpected<AdminError> wrong_argument(std::string text) {
  return unexpected(AdminError::of(AdminError::Kind::invalid, std::move(text)));
}

}  // namespace

std::span<const Tool> tools() { return kTools; }

const Tool* find_tool(std::string_view name) {
  for (auto& t : kTools)
    if (t.name == name) return &t;
  return nullptr;
}

expected<json::Value, AdminError> tool_command(const Tool& tool, const json::Value& arguments,
                                               std::uint64_t now_unix) {
  auto out = json::Value::object();
  out.set("cmd", std::string(tool.method));
  for (auto& p : tool.params) {
    const json::Value* v = arguments.is_object() ? arguments.find(p.name) : nullptr;
    if (!v || v->is_null()) {
      if (p.required) return wrong_argument(std::string(p.name) + " is missing");
      continue;
    }
    if (!of_type(*v, p.type)) return wrong_argument(std::string(p.name) + " must be a " + std::string(p.type));
    out.set(std::string(p.name), *v);
  }
  if (tool.method == "password.set" || tool.method == "channel.password") {
    if (auto* pw = out.find("password"); pw && pw->is_string() && pw->as_string().empty())
      out.set("password", nullptr);
  } else if (tool.method == "user.ban") {
    std::uint64_t until = ban_end(out.find("hours"), now_unix);
    auto& members = out.as_object();
    std::erase_if(members, [](const json::Member& m) { return m.key == "hours"; });
    out.set("until_unix", until);
  }
  return out;
}

expected<json::Value, AdminError> tool_command(const Tool& tool, const json::Value& arguments) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return tool_command(tool, arguments, now.count() > 0 ? static_cast<std::uint64_t>(now.count()) : 0);
}

}  // namespace korvan::admin
