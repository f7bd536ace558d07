#pragma once
// The list of the admin methods, the key matchers of the variants whose keys
// are fixed here, and the small payload helpers shared by the command readers.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/server/records/common.hpp"

// Every admin command once, in method order (the method number, which is
// also the variant's order): U a command without arguments, X one whose
// argument record admin::Command declares, R one whose argument record is
// the named record of this header. From this list come the names, the
// variant, its readers and the executor's dispatch.
#define KORVAN_ADMIN_COMMANDS(U, X, R) \
  U(Status, "status") \
  U(Users, "users.list") \
  U(Channels, "channels.list") \
  X(ChannelCreate, "channel.create") \
  X(ChannelRename, "channel.rename") \
  X(ChannelDelete, "channel.delete") \
  X(UserMove, "user.move") \
  X(UserKick, "user.kick") \
  X(PasswordSet, "password.set") \
  X(UserAdmit, "user.admit") \
  X(UserBan, "user.ban") \
  U(Bans, "bans.list") \
  X(BanRemove, "ban.remove") \
  X(AdmitRequired, "server.admit_required") \
  X(MaxUsers, "server.max_users") \
  U(UpdateStatus, "update.status") \
  U(UpdateCheck, "update.check") \
  X(UpdateNow, "update.now") \
  X(UpdateSettings, "update.settings") \
  X(Port, "server.port") \
  X(ChannelPassword, "channel.password") \
  X(ChannelMinRole, "channel.min_role") \
  X(KeyImport, "server.key_import") \
  X(ChannelChat, "channel.chat") \
  X(ServerRename, "server.rename") \
  X(PublicHostSet, "server.public_host") \
  X(ListingSet, "server.listing") \
  X(DirectKnownSet, "server.direct_known") \
  R(RelayLimitsSet, "server.relay_limits", RelayLimitsArgs) \
  X(UserRole, "user.role") \
  X(NewcomerRole, "server.newcomer_role") \
  X(MemberRole, "member.role") \
  U(Roles, "roles.list") \
  R(RoleEdit, "role.edit", RoleEditArgs) \
  X(RoleCreate, "role.create") \
  X(RoleUpdate, "role.update") \
  X(RoleDelete, "role.delete") \
  X(UserCustomRole, "user.custom_role") \
  X(UserPriority, "user.priority") \
  X(MemberCustomRole, "member.custom_role") \
  X(Medals, "medals.list") \
  R(MedalGive, "medal.give", MedalGiveArgs) \
  R(MedalTake, "medal.take", MedalTakeArgs) \
  U(FloorGet, "floor.get") \
  X(FloorSet, "floor.set") \
  R(FloorSeat, "floor.seat", FloorSeatArgs) \
  X(ChannelRoles, "channel.roles") \
  X(Access, "access.list") \
  U(AiGet, "ai.get") \
  X(AiSet, "ai.set") \
  U(AiTest, "ai.test") \
  X(AiChannels, "ai.channels") \
  R(Announce, "announce", AnnounceArgs) \
  R(InviteCreate, "invite.create", InviteCreateArgs) \
  U(Invites, "invites.list") \
  X(InviteRevoke, "invite.revoke") \
  U(SetupExport, "setup.export") \
  X(SetupImport, "setup.import") \
  X(BlackboxList, "blackbox.list") \
  X(Replay, "replay") \
  X(Report, "report") \
  U(ReportsList, "reports.list") \
  R(ProblemReport, "problem.report", ProblemReportArgs) \
  U(BlackboxVerify, "blackbox.verify") \
  X(LogTail, "log.tail") \
  U(Stop, "server.stop") \
  U(Restart, "server.restart")

namespace korvan::server::records {

namespace command_tag {

#define KORVAN_COMMAND_NAME(T, NAME, ...) NAME,
#define KORVAN_COMMAND_VARIANT(T, ...) #T,
// Method names in variant order.
inline constexpr std::array kNames = std::to_array<std::string_view>(
    {KORVAN_ADMIN_COMMANDS(KORVAN_COMMAND_NAME, KORVAN_COMMAND_NAME, KORVAN_COMMAND_NAME)});
// Variant names of admin::Command in the same order ("Status", "Users", ...).
inline constexpr std::array kVariants = std::to_array<std::string_view>(
    {KORVAN_ADMIN_COMMANDS(KORVAN_COMMAND_VARIANT, KORVAN_COMMAND_VARIANT, KORVAN_COMMAND_VARIANT)});
#undef KORVAN_COMMAND_NAME
#undef KORVAN_COMMAND_VARIANT
inline constexpr std::size_t kCount = kNames.size();

// Exact, case-sensitive match; the unknown-variant text listing all names otherwise.
expected<std::size_t, server::Error> from_str(std::string_view name);
// Reads the JSON value of "cmd" from text (or bytes, which must be UTF-8).
expected<std::size_t, json::Error> from_json_str(std::string_view text);
expected<std::size_t, json::Error> from_json_slice(std::string_view bytes);
// The same from a value already parsed; `c` decides whether faults carry a position.
Status read(Ctx& c, const Value& v, std::size_t& out);

}  // namespace command_tag

// A key matcher gives the index of the key in declaration order, or "other"
// (the number of keys) for any other name.
struct KeyTable {
  std::string_view method;
  std::span<const std::string_view> keys;
  std::size_t match(std::string_view name) const;
  std::size_t other() const { return keys.size(); }
};

namespace keys {
extern const KeyTable relay_limits;    // "server.relay_limits"
extern const KeyTable role_edit;       // "role.edit"
extern const KeyTable medal_give;      // "medal.give"
extern const KeyTable medal_take;      // "medal.take"
extern const KeyTable floor_seat;      // "floor.seat"
extern const KeyTable announce;        // "announce"
extern const KeyTable invite_create;   // "invite.create"
extern const KeyTable problem_report;  // "problem.report"
extern const KeyTable update_settings; // "update.settings"
extern const KeyTable listing;         // "server.listing"
}  // namespace keys

namespace update_settings_field {
std::size_t from_str(std::string_view name);  // auto_app 0, auto_server 1, else 2
}
namespace listing_field {
std::size_t from_str(std::string_view name);  // mode 0 ... server_lang 6, else 7
std::size_t from_bytes(std::string_view name);
}

namespace json_value {
// Sets the member "reason" of an object being built, replacing one already there.
void field_reason(Value& object, std::string_view reason);
}

// Arguments of the variants whose keys are fixed here. Keys that may be absent
// without a default are optional: absent and null both mean none.
struct RelayLimitsArgs {
  std::uint32_t connections_per_minute = 0;
  std::uint32_t entree_guests = 0;
  bool operator==(const RelayLimitsArgs&) const = default;
};
struct RoleEditArgs {
  std::uint32_t role = 0;
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::vector<std::string>> rights;  // folded by the executor
  bool operator==(const RoleEditArgs&) const = default;
};
// name, event and given_by default to the empty text but are no optionals:
// null is refused for them.
struct MedalGiveArgs {
  std::optional<std::uint32_t> session;
  std::optional<std::string> fingerprint;
  std::string name;
  std::string title;
  std::string icon;
  std::string event;
  std::string given_by;
  std::optional<std::uint64_t> date_ms;
  bool operator==(const MedalGiveArgs&) const = default;
};
struct MedalTakeArgs {
  std::uint32_t id = 0;
  std::optional<std::uint32_t> session;
  std::optional<std::string> fingerprint;
  bool operator==(const MedalTakeArgs&) const = default;
};
struct FloorSeatArgs {
  std::optional<std::uint32_t> session;
  std::optional<std::string> fingerprint;
  std::optional<std::uint32_t> seat;
  std::optional<std::string> label;
  bool operator==(const FloorSeatArgs&) const = default;
};
struct AnnounceArgs {
  std::string text;
  std::string update_version;
  std::uint32_t seconds = 0;
  bool operator==(const AnnounceArgs&) const = default;
};
// Every key may be absent and none takes null; an invite without a rank
// makes Players.
struct InviteCreateArgs {
  std::uint32_t rank = 1;
  std::vector<std::uint32_t> custom_roles;
  std::uint32_t channel = 0;
  std::uint64_t hours = 0;
  std::uint32_t max_uses = 0;
  std::string note;
  bool operator==(const InviteCreateArgs&) const = default;
};
struct ProblemReportArgs {
  std::string note;
  std::string code;
  bool send = false;
  bool feedback = false;
  bool operator==(const ProblemReportArgs&) const = default;
};

// A report about a person that the AI passes on; no admin command.
struct ReportUserArgs {
  std::string name;
  std::string about = "chat";  // "chat", "voice" or "other"
  std::string what;
  bool operator==(const ReportUserArgs&) const = default;
};

}  // namespace korvan::server::records

KORVAN_RECORD(korvan::server::records::ReportUserArgs)
KORVAN_RECORD(korvan::server::records::RelayLimitsArgs)
KORVAN_RECORD(korvan::server::records::RoleEditArgs)
KORVAN_RECORD(korvan::server::records::MedalGiveArgs)
KORVAN_RECORD(korvan::server::records::MedalTakeArgs)
KORVAN_RECORD(korvan::server::records::FloorSeatArgs)
KORVAN_RECORD(korvan::server::records::AnnounceArgs)
KORVAN_RECORD(korvan::server::records::InviteCreateArgs)
KORVAN_RECORD(korvan::server::records::ProblemReportArgs)
