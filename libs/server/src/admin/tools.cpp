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

constexpr ToolNeed one(Right r) { return {K::Right, r, r}; }
constexpr ToolNeed kAnyModeration{K::AnyModeration};
constexpr ToolNeed kChannelAdmin{K::ChannelAdmin};

constexpr std::string_view kYesSuffix =
    " Needs a yes from the person asking before it happens. Call it straight away when asked and do not ask "
    "for that yes yourself first: the server asks for it, so asking yourself makes the person confirm twice.";
constexpr std::string_view kBanSuffix =
    " Needs a yes from the person asking, unless the person to ban was kicked in the last 24 hours (for "
    "example for spamming again): then it happens at once.";
constexpr std::string_view kKickSuffix = " Happens at once, no yes needed.";
constexpr std::string_view kRemoveBanSuffix = " Happens at once; find the number by name with list_bans first.";
constexpr std::string_view kAiChannelsSuffix =
    " The list comes at once; add and remove need a yes from the person asking. Use this (never move_user) "
    "when someone asks you to also be in, or to leave, a channel.";

// An empty password is none.
void no_empty_password(json::Value& command, std::uint64_t) {
  if (auto* pw = command.find("password"); pw && pw->is_string() && pw->as_string().empty())
    command.set("password", nullptr);
}

// Hours from now in Unix seconds; 0 (a ban without end) unless hours > 0,
// the largest u64 when the end no longer fits.
std::uint64_t ban_end(const json::Value* hours, std::uint64_t now) {
  if (!hours || hours->kind() != json::Value::Kind::u64 || hours->as_u64() == 0) return 0;
  auto n = hours->as_u64();
  if (n > (UINT64_MAX - now) / 3600) return UINT64_MAX;
  return now + n * 3600;
}

// "hours" of the call is "until_unix" of the command.
void ban_hours(json::Value& command, std::uint64_t now) {
  std::uint64_t until = ban_end(command.find("hours"), now);
  std::erase_if(command.as_object(), [](const json::Member& m) { return m.key == "hours"; });
  command.set("until_unix", until);
}

using C = Command;
constexpr auto kAlways = ToolAsk::always;
constexpr std::string_view kConnected = "Session number of a connected person (see list_users)";

const ToolParam kListAccess[] = {
    key_of<&C::Access::session>("session number of someone who is connected (from list_users)"),
    key_of<&C::Access::fingerprint>("fingerprint of someone with a rank or custom role (also when offline)"),
};
const ToolParam kGetReport[] = {
    key_of<&C::Report::period>("session (the last evening, the default), today, or day (the last 24 hours)"),
};
const ToolParam kReportProblem[] = {
    key_of<&C::ProblemReport::note>("What went wrong, in the person's own words", kAlways),
    key_of<&C::ProblemReport::send>("true = really send (default: only show what goes along)"),
    key_of<&C::ProblemReport::code>("Access code, only when Orvel.Net asks for one"),
    key_of<&C::ProblemReport::feedback>("true = only a short message for Orvel.Net (an idea, a thank-you), no logs"),
};
const ToolParam kUpdateNow[] = {
    key_of<&C::UpdateNow::force>("Also while someone on this PC is in a call in the app (default true)"),
};
const ToolParam kUpdateSettings[] = {
    key_of<&C::UpdateSettings::auto_app>("Update the app by itself"),
    key_of<&C::UpdateSettings::auto_server>("Update the server by itself"),
};
const ToolParam kRecentLog[] = {
    key_of<&C::LogTail::after>("Only lines after this number (0 = latest)"),
};
const ToolParam kAnnounce[] = {
    key_of<&C::Announce::text>("The message (max 300 characters)", kAlways),
};
const ToolParam kMoveUser[] = {
    key_of<&C::UserMove::session>(kConnected),
    key_of<&C::UserMove::channel>("Channel id (see list_channels)"),
};
const ToolParam kKickUser[] = {
    key_of<&C::UserKick::session>(kConnected),
    key_of<&C::UserKick::reason>("Reason shown to them"),
};
const ToolParam kBanUser[] = {
    key_of<&C::UserBan::session>(kConnected),
    key_of<&C::UserBan::reason>("Reason shown to them"),
    // The call's own key: ban_hours turns it into until_unix.
    {"hours", schema_of<std::uint64_t>::type, false, "How long; 0 or empty = forever"},
    key_of<&C::UserBan::by_ip>("Also ban their IP address"),
};
const ToolParam kRemoveBan[] = {
    key_of<&C::BanRemove::id>("Ban number (see list_bans)"),
};
const ToolParam kAdmitUser[] = {
    key_of<&C::UserAdmit::session>(kConnected),
    key_of<&C::UserAdmit::role>("Rank: 0 Spectator, 1 Player, 2 Game Master", kAlways),
};
const ToolParam kSetRank[] = {
    key_of<&C::UserRole::session>(kConnected),
    key_of<&C::UserRole::role>("Rank 0-3"),
};
const ToolParam kSetCustomRole[] = {
    key_of<&C::UserCustomRole::session>(kConnected),
    key_of<&C::UserCustomRole::role>("Custom role id (see list_roles)"),
    key_of<&C::UserCustomRole::on>("true = give, false = take"),
};
const ToolParam kSetPrioritySpeaker[] = {
    key_of<&C::UserPriority::session>(kConnected),
    key_of<&C::UserPriority::on>("true = give, false = take back"),
    key_of<&C::UserPriority::minutes>("How long; 0 = until they leave"),
};
const ToolParam kListMedals[] = {
    key_of<&C::Medals::session>("Session number of someone who is connected (from list_users)"),
    key_of<&C::Medals::fingerprint>("Fingerprint of someone (also when offline)"),
};
const ToolParam kGiveMedal[] = {
    key_of<&C::MedalGive::session>(kConnected, kAlways),
    key_of<&C::MedalGive::title>("Title, at most 40 characters"),
    key_of<&C::MedalGive::icon>(
        "One of: trophy, star, medal, crown, heart, flag, sword, shield, controller, rocket, fire, skull"),
    key_of<&C::MedalGive::event>("Occasion, at most 40 characters (optional)"),
};
const ToolParam kTakeMedal[] = {
    key_of<&C::MedalTake::session>(kConnected, kAlways),
    key_of<&C::MedalTake::id>("Medal id (see list_medals)"),
};
const ToolParam kSetSeat[] = {
    key_of<&C::FloorSeat::session>(kConnected, kAlways),
    key_of<&C::FloorSeat::label>("Seat label from floor_plan, or empty to stand up", kAlways),
};
const ToolParam kCreateInvite[] = {
    key_of<&C::InviteCreate::rank>("Rank for newcomers: 0 Spectator, 1 Player, 2 Game Master"),
    key_of<&C::InviteCreate::channel>("Start channel id; 0 = lobby"),
    key_of<&C::InviteCreate::hours>("Valid for this many hours; 0 = always"),
    key_of<&C::InviteCreate::max_uses>("How many times; 0 = unlimited"),
    key_of<&C::InviteCreate::note>("Who it is for"),
};
const ToolParam kRevokeInvite[] = {
    key_of<&C::InviteRevoke::id>("Invite number (see list_invites)"),
};
const ToolParam kCreateChannel[] = {
    key_of<&C::ChannelCreate::name>("Name"),
    key_of<&C::ChannelCreate::parent>("Parent channel id; 0 = top level"),
};
const ToolParam kRenameChannel[] = {
    key_of<&C::ChannelRename::id>("Channel id"),
    key_of<&C::ChannelRename::name>("New name"),
};
const ToolParam kDeleteChannel[] = {
    key_of<&C::ChannelDelete::id>("Channel id"),
};
const ToolParam kSetChannelPassword[] = {
    key_of<&C::ChannelPassword::id>("Channel id"),
    key_of<&C::ChannelPassword::password>("New password; empty = none"),
};
const ToolParam kSetChannelChat[] = {
    key_of<&C::ChannelChat::id>("Channel id"),
    key_of<&C::ChannelChat::on>("true = chat on"),
};
const ToolParam kSetServerPassword[] = {
    key_of<&C::PasswordSet::password>("New password; empty = none"),
    key_of<&C::PasswordSet::logout_all>("Disconnect everyone below Final Boss"),
};
const ToolParam kRenameServer[] = {
    key_of<&C::ServerRename::name>("New name"),
};
const ToolParam kSetMaxUsers[] = {
    key_of<&C::MaxUsers::max>("Maximum number of people, 0 = no limit"),
};
const ToolParam kAiChannels[] = {
    key_of<&C::AiChannels::add>("Path of a channel to add, like Lobby or Games/Team A"),
    key_of<&C::AiChannels::remove>("Path of a channel to leave"),
};

constexpr Tool kTools[] = {
    {.name = "server_status",
     .method = method_of<Command::Status>,
     .description =
         "Server name, version, addresses, browser link, uptime and how many people are on.",
     .need = kAnyModeration},
    {.name = "list_users",
     .method = method_of<Command::Users>,
     .description =
         "Everyone who is connected: session number, name, channel, role, ping, loss, muted/deafened, browser or app.",
     .need = kAnyModeration},
    {.name = "list_channels",
     .method = method_of<Command::Channels>,
     .description =
         "All channels with id, parent, name, password/min role/chat state and how many people are in each.",
     .need = kAnyModeration},
    {.name = "list_roles",
     .method = method_of<Command::Roles>,
     .description =
         "The ranks (0 Spectator, 1 Player, 2 Game Master, 3 Final Boss) and custom roles with their rights.",
     .need = kAnyModeration},
    {.name = "list_access",
     .method = method_of<Command::Access>,
     .description =
         "Who may enter which channel: the custom roles and every permanent channel with its minimum role, password and allowed custom roles. With session or fingerprint also, per channel, whether that person may enter and why (enter_locked right, via a custom role, open, rank too low, no role).",
     .params = kListAccess},
    {.name = "get_report",
     .method = method_of<Command::Report>,
     .description =
         "Report on the last evening (session), today or the last 24 hours: who was there and when, kicks, bans and reports, the most people at once, server CPU, memory and bandwidth, ping, loss and jitter per player and relay use, with conclusions.",
     .params = kGetReport,
     .need = kAnyModeration},
    {.name = "report_problem",
     .method = method_of<Command::ProblemReport>,
     .description =
         "Report a problem with Korvan to Orvel.Net, the makers. Without send it only shows what would go along: the server status, settings and AI settings without addresses, passwords or keys, and the server log. With send=true it sends exactly that and returns the report number; Orvel.Net sets the limits and gives the reason when it refuses. Only send when the person asked for it.",
     .params = kReportProblem,
     .ai = false},
    {.name = "update_status",
     .method = method_of<Command::UpdateStatus>,
     .description =
         "Korvan updates on this PC: the version running here, what the update task is doing (checking, downloading with bytes done/total, verified, waiting, announced, closing, installing, done, or an error), automatic updates for app and server, and how many people are on the server now. The version in status is the one the task last dealt with, not necessarily the newest; last_check_ago_s says how many seconds ago the task last asked the update feed (it asks every 6 hours). To know whether a newer version exists, use update_check."},
    {.name = "update_check",
     .method = method_of<Command::UpdateCheck>,
     .description =
         "Ask the update feed right now which Korvan version is the newest, without downloading or installing anything. Gives the version running here (current), the newest on the update feed (latest) and whether it is newer; error \"offline\" when the update feed could not be reached. Use this whenever someone asks whether there is an update."},
    {.name = "update_now",
     .method = method_of<Command::UpdateNow>,
     .description =
         "Update Korvan on this PC now from the update feed (only a signed version). People on the server get a message first and reconnect by themselves afterwards; the app closes itself and comes back. Check update_status for progress.",
     .params = kUpdateNow,
     .yes = true,
     .suffix = kYesSuffix},
    {.name = "update_settings",
     .method = method_of<Command::UpdateSettings>,
     .description =
         "Turn automatic updates on or off for the app and/or the server on this PC. Leave a value out to keep it.",
     .params = kUpdateSettings,
     .yes = true,
     .suffix = kYesSuffix},
    {.name = "restart_server",
     .method = method_of<Command::Restart>,
     .description =
         "Restart the Korvan server; it is away for a few seconds and people reconnect by themselves. Only works when server_status says can_restart (the systemd service).",
     .yes = true,
     .suffix = kYesSuffix},
    {.name = "recent_log",
     .method = method_of<Command::LogTail>,
     .description =
         "The latest server log lines (logins, kicks, errors).",
     .params = kRecentLog},
    {.name = "announce",
     .method = method_of<Command::Announce>,
     .description =
         "Show a message at the top of everyone's screen and in their chat.",
     .params = kAnnounce},
    {.name = "move_user",
     .method = method_of<Command::UserMove>,
     .description =
         "Move a connected person to a channel.",
     .params = kMoveUser,
     .need = one(Right::move)},
    {.name = "kick_user",
     .method = method_of<Command::UserKick>,
     .description =
         "Disconnect a person; they can come back.",
     .params = kKickUser,
     .need = one(Right::kick),
     .suffix = kKickSuffix},
    {.name = "ban_user",
     .method = method_of<Command::UserBan>,
     .description =
         "Ban a connected person (by key; optionally also by IP) and disconnect them.",
     .params = kBanUser,
     .need = one(Right::ban),
     .yes = true,
     .suffix = kBanSuffix,
     .shape = ban_hours},
    {.name = "list_bans",
     .method = method_of<Command::Bans>,
     .description =
         "Current bans.",
     .need = one(Right::ban)},
    {.name = "remove_ban",
     .method = method_of<Command::BanRemove>,
     .description =
         "Lift a ban.",
     .params = kRemoveBan,
     .need = one(Right::ban),
     .suffix = kRemoveBanSuffix},
    {.name = "admit_user",
     .method = method_of<Command::UserAdmit>,
     .description =
         "Let in someone who waits in the lobby (when only admitted players may join), with a rank.",
     .params = kAdmitUser,
     .need = one(Right::admit)},
    {.name = "set_rank",
     .method = method_of<Command::UserRole>,
     .description =
         "Give a connected person a rank: 0 Spectator, 1 Player, 2 Game Master, 3 Final Boss.",
     .params = kSetRank,
     .need = one(Right::give_rank)},
    {.name = "set_custom_role",
     .method = method_of<Command::UserCustomRole>,
     .description =
         "Give or take a custom role from a connected person.",
     .params = kSetCustomRole,
     .need = one(Right::give_custom)},
    {.name = "set_priority_speaker",
     .method = method_of<Command::UserPriority>,
     .description =
         "Make someone priority speaker (others get quieter when they talk) for some minutes or until they leave, or take it back.",
     .params = kSetPrioritySpeaker,
     .need = {K::BothRights, Right::give_custom, Right::priority_speaker}},
    {.name = "list_medals",
     .method = method_of<Command::Medals>,
     .description =
         "Medals (badges of honour) with id, title, icon, event, date and who gave them: of one person (session or fingerprint) or of everyone.",
     .params = kListMedals,
     .need = one(Right::medals)},
    {.name = "give_medal",
     .method = method_of<Command::MedalGive>,
     .description =
         "Give someone a medal (a badge of honour everyone on the server sees), for example title \"Winner CS tournament\" with event \"LAN 2026\". At most 24 per person.",
     .params = kGiveMedal,
     .need = one(Right::medals)},
    {.name = "take_medal",
     .method = method_of<Command::MedalTake>,
     .description =
         "Take a medal away from a connected person (find the id with list_medals).",
     .params = kTakeMedal,
     .need = one(Right::medals)},
    {.name = "floor_plan",
     .method = method_of<Command::FloorGet>,
     .description =
         "The floor plan of the LAN hall: the grid, the seats with their labels (like A3), tables, who sits where (also people who are offline) and who is talking right now.",
     .need = kAnyModeration},
    {.name = "set_seat",
     .method = method_of<Command::FloorSeat>,
     .description =
         "Put a connected person on a seat in the floor plan, by its label (like \"A3\"); an empty label makes them stand up. Whoever sat there stands up.",
     .params = kSetSeat,
     .need = one(Right::move)},
    {.name = "create_invite",
     .method = method_of<Command::InviteCreate>,
     .description =
         "Make an invite link (app and browser) that lets people in without the server password, with a rank, start channel, lifetime and number of uses. The links are only shown now.",
     .params = kCreateInvite,
     .need = one(Right::invite)},
    {.name = "list_invites",
     .method = method_of<Command::Invites>,
     .description =
         "Invites that still apply, with how often they were used.",
     .need = one(Right::invite)},
    {.name = "revoke_invite",
     .method = method_of<Command::InviteRevoke>,
     .description =
         "Revoke an invite.",
     .params = kRevokeInvite,
     .need = one(Right::invite)},
    {.name = "create_channel",
     .method = method_of<Command::ChannelCreate>,
     .description =
         "Create a permanent channel.",
     .params = kCreateChannel,
     .need = kChannelAdmin},
    {.name = "rename_channel",
     .method = method_of<Command::ChannelRename>,
     .description =
         "Rename a channel.",
     .params = kRenameChannel,
     .need = kChannelAdmin},
    {.name = "delete_channel",
     .method = method_of<Command::ChannelDelete>,
     .description =
         "Delete a channel and its subchannels; people inside go to the lobby.",
     .params = kDeleteChannel,
     .need = kChannelAdmin,
     .yes = true,
     .suffix = kYesSuffix},
    {.name = "set_channel_password",
     .method = method_of<Command::ChannelPassword>,
     .description =
         "Set or remove the password of a permanent channel.",
     .params = kSetChannelPassword,
     .yes = true,
     .suffix = kYesSuffix,
     .shape = no_empty_password},
    {.name = "set_channel_chat",
     .method = method_of<Command::ChannelChat>,
     .description =
         "Turn chat (text and images) in a permanent channel on or off; talking keeps working.",
     .params = kSetChannelChat,
     .need = kChannelAdmin},
    {.name = "set_server_password",
     .method = method_of<Command::PasswordSet>,
     .description =
         "Set or remove the server password. People who are connected stay connected unless logout_all.",
     .params = kSetServerPassword,
     .yes = true,
     .suffix = kYesSuffix,
     .shape = no_empty_password},
    {.name = "rename_server",
     .method = method_of<Command::ServerRename>,
     .description =
         "Rename the server.",
     .params = kRenameServer},
    {.name = "set_max_users",
     .method = method_of<Command::MaxUsers>,
     .description =
         "Limit how many people may be on the server at once (to save upload bandwidth); 0 = no limit. Final Boss and admins can always join.",
     .params = kSetMaxUsers},
    {.name = "ai_channels",
     .method = method_of<Command::AiChannels>,
     .description =
         "The channels the AI sits in. It can sit in several channels at once and reads and answers in each. Without add or remove: the list. add: also sit in this channel (keeps the others). remove: leave that channel (at least one stays).",
     .params = kAiChannels,
     .need = {K::AiChannels},
     .suffix = kAiChannelsSuffix},
    {.name = "verify_black_box",
     .method = method_of<Command::BlackboxVerify>,
     .description =
         "Check that the Black Box change log is complete and untouched (hash chain and signatures)."},
};

bool of_type(const json::Value& v, std::string_view type) {
  // A number written with a fraction or an exponent reads as floating
  // point, and so do integers beyond 64 bits: none of them is an integer.
  if (type == schema_of<std::uint64_t>::type)
    return v.kind() == json::Value::Kind::u64 || v.kind() == json::Value::Kind::i64;
  if (type == schema_of<bool>::type) return v.is_bool();
  return v.is_string();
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
  if (tool.shape) tool.shape(out, now_unix);
  return out;
}

expected<json::Value, AdminError> tool_command(const Tool& tool, const json::Value& arguments) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return tool_command(tool, arguments, now.count() > 0 ? static_cast<std::uint64_t>(now.count()) : 0);
}

}  // namespace korvan::admin
