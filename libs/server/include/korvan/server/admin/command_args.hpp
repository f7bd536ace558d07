#pragma once
// The arguments of every admin::Command variant, each declared in the key
// order of its method (which is also its positional order), with the
// defaults that an absent key takes. Optionals take null as absence; every
// other type refuses null even where it has a default.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvan/server/admin/command.hpp"
#include "korvan/server/records/ai.hpp"
#include "korvan/server/records/commands.hpp"
#include "korvan/server/records/floor.hpp"
#include "korvan/server/records/roles.hpp"
#include "korvan/server/records/setup.hpp"

namespace korvan::admin {

#define KORVAN_UNIT_COMMAND(NAME) \
  struct Command::NAME {          \
    bool operator==(const NAME&) const = default; \
  };
KORVAN_UNIT_COMMAND(Status)
KORVAN_UNIT_COMMAND(Users)
KORVAN_UNIT_COMMAND(Channels)
KORVAN_UNIT_COMMAND(Bans)
KORVAN_UNIT_COMMAND(UpdateStatus)
KORVAN_UNIT_COMMAND(UpdateCheck)
KORVAN_UNIT_COMMAND(Roles)
KORVAN_UNIT_COMMAND(FloorGet)
KORVAN_UNIT_COMMAND(AiGet)
KORVAN_UNIT_COMMAND(AiTest)
KORVAN_UNIT_COMMAND(Invites)
KORVAN_UNIT_COMMAND(SetupExport)
KORVAN_UNIT_COMMAND(ReportsList)
KORVAN_UNIT_COMMAND(BlackboxVerify)
KORVAN_UNIT_COMMAND(Stop)
KORVAN_UNIT_COMMAND(Restart)
#undef KORVAN_UNIT_COMMAND

// Channels
struct Command::ChannelCreate {
  std::string name;
  std::uint32_t parent = 0;  // 0: a top-level channel
  bool operator==(const ChannelCreate&) const = default;
};
struct Command::ChannelRename {
  std::uint32_t id = 0;
  std::string name;
  bool operator==(const ChannelRename&) const = default;
};
struct Command::ChannelDelete {
  std::uint32_t id = 0;
  bool operator==(const ChannelDelete&) const = default;
};
struct Command::ChannelPassword {
  std::uint32_t id = 0;
  std::optional<std::string> password;  // none or "" removes it
  bool operator==(const ChannelPassword&) const = default;
};
struct Command::ChannelMinRole {
  std::uint32_t id = 0;
  std::uint32_t role = 0;
  bool operator==(const ChannelMinRole&) const = default;
};
struct Command::ChannelChat {
  std::uint32_t id = 0;
  bool on = false;
  bool operator==(const ChannelChat&) const = default;
};
struct Command::ChannelRoles {
  std::uint32_t id = 0;
  std::vector<std::uint32_t> roles;  // as given: order and repeats kept
  bool operator==(const ChannelRoles&) const = default;
};

// Server settings
struct Command::PasswordSet {
  std::optional<std::string> password;
  bool logout_all = false;
  bool operator==(const PasswordSet&) const = default;
};
struct Command::AdmitRequired {
  bool on = false;
  bool operator==(const AdmitRequired&) const = default;
};
struct Command::MaxUsers {
  std::uint32_t max = 0;
  bool operator==(const MaxUsers&) const = default;
};
struct Command::Port {
  std::uint16_t port = 0;
  bool operator==(const Port&) const = default;
};
struct Command::KeyImport {
  std::string seed;
  bool operator==(const KeyImport&) const = default;
};
struct Command::ServerRename {
  std::string name;
  bool operator==(const ServerRename&) const = default;
};
struct Command::PublicHostSet {
  std::string host;  // empty: the address the router reports
  bool operator==(const PublicHostSet&) const = default;
};
struct Command::ListingSet {
  std::string mode;
  std::string description;
  std::string contact;
  std::string lang;
  bool terms = false;
  std::string terms_version;
  std::string server_lang;
  bool operator==(const ListingSet&) const = default;
};
struct Command::DirectKnownSet {
  bool on = false;
  bool operator==(const DirectKnownSet&) const = default;
};
struct Command::NewcomerRole {
  std::optional<std::uint32_t> role;
  bool operator==(const NewcomerRole&) const = default;
};

// People, ranks and roles
struct Command::UserMove {
  std::uint32_t session = 0;
  std::uint32_t channel = 0;
  bool operator==(const UserMove&) const = default;
};
struct Command::UserKick {
  std::uint32_t session = 0;
  std::string reason;
  bool operator==(const UserKick&) const = default;
};
struct Command::UserAdmit {
  std::uint32_t session = 0;
  std::uint32_t role = 1;  // let in as a Player
  bool operator==(const UserAdmit&) const = default;
};
struct Command::UserBan {
  std::uint32_t session = 0;
  std::string reason;
  std::uint64_t until_unix = 0;  // Unix seconds; 0: for ever
  bool by_ip = false;
  bool operator==(const UserBan&) const = default;
};
struct Command::BanRemove {
  std::int64_t id = 0;
  bool operator==(const BanRemove&) const = default;
};
struct Command::UserRole {
  std::uint32_t session = 0;
  std::uint32_t role = 0;
  bool operator==(const UserRole&) const = default;
};
struct Command::MemberRole {
  std::string key;  // identity key, 64 hexadecimal digits
  std::string name;
  std::uint32_t role = 0;
  bool operator==(const MemberRole&) const = default;
};
// The role's keys stand beside "cmd" in the command object.
struct Command::RoleCreate {
  server::records::CustomRole role;
  bool operator==(const RoleCreate&) const = default;
};
struct Command::RoleUpdate {
  server::records::CustomRole role;
  bool operator==(const RoleUpdate&) const = default;
};
struct Command::RoleDelete {
  std::uint32_t id = 0;
  bool operator==(const RoleDelete&) const = default;
};
struct Command::UserCustomRole {
  std::uint32_t session = 0;
  std::uint32_t role = 0;
  bool on = false;
  bool operator==(const UserCustomRole&) const = default;
};
struct Command::UserPriority {
  std::uint32_t session = 0;
  bool on = false;
  std::uint32_t minutes = 0;  // 0: until the person leaves
  bool operator==(const UserPriority&) const = default;
};
struct Command::MemberCustomRole {
  std::string fingerprint;
  std::uint32_t role = 0;
  bool on = false;
  bool operator==(const MemberCustomRole&) const = default;
};

// Medals, floor and access
struct Command::Medals {
  std::optional<std::uint32_t> session;
  std::optional<std::string> fingerprint;
  bool operator==(const Medals&) const = default;
};
struct Command::FloorSet {
  server::records::Plan plan;
  bool operator==(const FloorSet&) const = default;
};
struct Command::Access {
  std::optional<std::uint32_t> session;
  std::optional<std::string> fingerprint;
  bool operator==(const Access&) const = default;
};

// AI, updates and invites
struct Command::UpdateNow {
  bool force = true;
  bool operator==(const UpdateNow&) const = default;
};
struct Command::UpdateSettings {
  std::optional<bool> auto_app;  // none keeps the setting
  std::optional<bool> auto_server;
  bool operator==(const UpdateSettings&) const = default;
};
struct Command::AiSet {
  server::records::AiSettings settings;
  std::optional<std::string> api_key;  // none keeps the stored key
  bool operator==(const AiSet&) const = default;
};
struct Command::AiChannels {
  std::optional<std::string> add;
  std::optional<std::string> remove;
  bool operator==(const AiChannels&) const = default;
};
struct Command::InviteRevoke {
  std::int64_t id = 0;
  bool operator==(const InviteRevoke&) const = default;
};

// Setup and diagnostics
struct Command::SetupImport {
  server::records::Setup setup;
  bool dry_run = false;
  bool operator==(const SetupImport&) const = default;
};
struct Command::BlackboxList {
  std::uint64_t after = 0;
  bool operator==(const BlackboxList&) const = default;
};
struct Command::Replay {
  std::uint64_t after_ms = 0;
  bool operator==(const Replay&) const = default;
};
struct Command::Report {
  std::string period;
  std::string lang;
  bool operator==(const Report&) const = default;
};
struct Command::LogTail {
  std::uint64_t after = 0;
  bool operator==(const LogTail&) const = default;
};

using CommandVariant = std::variant<
    Command::Status, Command::Users, Command::Channels, Command::ChannelCreate, Command::ChannelRename,
    Command::ChannelDelete, Command::UserMove, Command::UserKick, Command::PasswordSet, Command::UserAdmit,
    Command::UserBan, Command::Bans, Command::BanRemove, Command::AdmitRequired, Command::MaxUsers,
    Command::UpdateStatus, Command::UpdateCheck, Command::UpdateNow, Command::UpdateSettings, Command::Port,
    Command::ChannelPassword, Command::ChannelMinRole, Command::KeyImport, Command::ChannelChat,
    Command::ServerRename, Command::PublicHostSet, Command::ListingSet, Command::DirectKnownSet,
    Command::RelayLimitsSet, Command::UserRole, Command::NewcomerRole, Command::MemberRole, Command::Roles,
    Command::RoleEdit, Command::RoleCreate, Command::RoleUpdate, Command::RoleDelete, Command::UserCustomRole,
    Command::UserPriority, Command::MemberCustomRole, Command::Medals, Command::MedalGive, Command::MedalTake,
    Command::FloorGet, Command::FloorSet, Command::FloorSeat, Command::ChannelRoles, Command::Access,
    Command::AiGet, Command::AiSet, Command::AiTest, Command::AiChannels, Command::Announce,
    Command::InviteCreate, Command::Invites, Command::InviteRevoke, Command::SetupExport, Command::SetupImport,
    Command::BlackboxList, Command::Replay, Command::Report, Command::ReportsList, Command::ProblemReport,
    Command::BlackboxVerify, Command::LogTail, Command::Stop, Command::Restart>;
static_assert(std::variant_size_v<CommandVariant> == Command::kCount);

struct Command::Variant : CommandVariant {
  using CommandVariant::CommandVariant;
  using CommandVariant::operator=;
  const CommandVariant& base() const { return *this; }
};

// The arguments of a command if it is of variant T.
template <class T>
const T* get_if(const Command& c) {
  return std::get_if<T>(&c.variant().base());
}

}  // namespace korvan::admin

// The argument tables of the variants defined here (the other struct
// variants use the records' own tables).
KORVAN_RECORD(korvan::admin::Command::ChannelCreate)
KORVAN_RECORD(korvan::admin::Command::ChannelRename)
KORVAN_RECORD(korvan::admin::Command::ChannelDelete)
KORVAN_RECORD(korvan::admin::Command::ChannelPassword)
KORVAN_RECORD(korvan::admin::Command::ChannelMinRole)
KORVAN_RECORD(korvan::admin::Command::ChannelChat)
KORVAN_RECORD(korvan::admin::Command::ChannelRoles)
KORVAN_RECORD(korvan::admin::Command::PasswordSet)
KORVAN_RECORD(korvan::admin::Command::AdmitRequired)
KORVAN_RECORD(korvan::admin::Command::MaxUsers)
KORVAN_RECORD(korvan::admin::Command::Port)
KORVAN_RECORD(korvan::admin::Command::KeyImport)
KORVAN_RECORD(korvan::admin::Command::ServerRename)
KORVAN_RECORD(korvan::admin::Command::PublicHostSet)
KORVAN_RECORD(korvan::admin::Command::ListingSet)
KORVAN_RECORD(korvan::admin::Command::DirectKnownSet)
KORVAN_RECORD(korvan::admin::Command::NewcomerRole)
KORVAN_RECORD(korvan::admin::Command::UserMove)
KORVAN_RECORD(korvan::admin::Command::UserKick)
KORVAN_RECORD(korvan::admin::Command::UserAdmit)
KORVAN_RECORD(korvan::admin::Command::UserBan)
KORVAN_RECORD(korvan::admin::Command::BanRemove)
KORVAN_RECORD(korvan::admin::Command::UserRole)
KORVAN_RECORD(korvan::admin::Command::MemberRole)
KORVAN_RECORD(korvan::admin::Command::RoleDelete)
KORVAN_RECORD(korvan::admin::Command::UserCustomRole)
KORVAN_RECORD(korvan::admin::Command::UserPriority)
KORVAN_RECORD(korvan::admin::Command::MemberCustomRole)
KORVAN_RECORD(korvan::admin::Command::Medals)
KORVAN_RECORD(korvan::admin::Command::FloorSet)
KORVAN_RECORD(korvan::admin::Command::Access)
KORVAN_RECORD(korvan::admin::Command::UpdateNow)
KORVAN_RECORD(korvan::admin::Command::UpdateSettings)
KORVAN_RECORD(korvan::admin::Command::AiSet)
KORVAN_RECORD(korvan::admin::Command::AiChannels)
KORVAN_RECORD(korvan::admin::Command::InviteRevoke)
KORVAN_RECORD(korvan::admin::Command::SetupImport)
KORVAN_RECORD(korvan::admin::Command::BlackboxList)
KORVAN_RECORD(korvan::admin::Command::Replay)
KORVAN_RECORD(korvan::admin::Command::Report)
KORVAN_RECORD(korvan::admin::Command::LogTail)
