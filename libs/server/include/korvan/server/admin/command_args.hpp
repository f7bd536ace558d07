#pragma once
// The arguments of every admin::Command variant, each declared in the key
// order of its method (which is also its positional order), with the
// defaults that an absent key takes. Optionals take null as absence; every
// other type refuses null even where it has a default.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvan/server/admin/command.hpp"
#include "korvan/server/records/ai.hpp"
#include "korvan/server/records/commands.hpp"
#include "korvan/server/records/floor.hpp"
#include "korvan/server/records/roles.hpp"
#include "korvan/server/records/setup.hpp"

namespace korvan::admin {

#define KORVAN_UNIT_COMMAND(NAME, ...)            \
  struct Command::NAME {                          \
    bool operator==(const NAME&) const = default; \
  };
#define KORVAN_NO_STRUCT(...)
KORVAN_ADMIN_COMMANDS(KORVAN_UNIT_COMMAND, KORVAN_NO_STRUCT, KORVAN_NO_STRUCT)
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

#define KORVAN_COMMAND_TYPE(T, ...) , Command::T
// The leading void keeps the list's commas regular; it is dropped below.
template <class, class... T>
using WithoutFirst = std::variant<T...>;
using CommandVariant = WithoutFirst<void KORVAN_ADMIN_COMMANDS(KORVAN_COMMAND_TYPE, KORVAN_COMMAND_TYPE, KORVAN_COMMAND_TYPE)>;
#undef KORVAN_COMMAND_TYPE
static_assert(std::variant_size_v<CommandVariant> == Command::kCount);

struct Command::Variant : CommandVariant {
  using CommandVariant::CommandVariant;
  using CommandVariant::operator=;
  const CommandVariant& base() const { return *this; }
};

// The argument keys of a method in declaration order; none for a unit method.
std::vector<std::string_view> argument_keys(std::size_t method);

// The arguments of a command if it is of variant T.
template <class T>
const T* get_if(const Command& c) {
  return std::get_if<T>(&c.variant().base());
}

}  // namespace korvan::admin

// The argument tables of the variants declared here (the record rows use
// the records' own tables; RoleCreate and RoleUpdate read their role's keys
// in place and have none).
#define KORVAN_COMMAND_RECORD(T, ...) KORVAN_RECORD(korvan::admin::Command::T)
KORVAN_ADMIN_COMMANDS(KORVAN_NO_STRUCT, KORVAN_COMMAND_RECORD, KORVAN_NO_STRUCT)
#undef KORVAN_COMMAND_RECORD
#undef KORVAN_NO_STRUCT
