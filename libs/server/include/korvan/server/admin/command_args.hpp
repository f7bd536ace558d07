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

// An argument record: its members, compared member by member.
#define KORVAN_ARGS(NAME, ...)                    \
  struct Command::NAME {                          \
    __VA_ARGS__                                   \
    bool operator==(const NAME&) const = default; \
  };

// Channels
KORVAN_ARGS(ChannelCreate,
  std::string name;
  std::uint32_t parent = 0;  // 0: a top-level channel
)
KORVAN_ARGS(ChannelRename,
  std::uint32_t id = 0;
  std::string name;
)
KORVAN_ARGS(ChannelDelete,
  std::uint32_t id = 0;
)
KORVAN_ARGS(ChannelPassword,
  std::uint32_t id = 0;
  std::optional<std::string> password;  // none or "" removes it
)
KORVAN_ARGS(ChannelMinRole,
  std::uint32_t id = 0;
  std::uint32_t role = 0;
)
KORVAN_ARGS(ChannelChat,
  std::uint32_t id = 0;
  bool on = false;
)
KORVAN_ARGS(ChannelRoles,
  std::uint32_t id = 0;
  std::vector<std::uint32_t> roles;  // as given: order and repeats kept
)

// Server settings
KORVAN_ARGS(PasswordSet,
  std::optional<std::string> password;
  bool logout_all = false;
)
KORVAN_ARGS(AdmitRequired,
  bool on = false;
)
KORVAN_ARGS(MaxUsers,
  std::uint32_t max = 0;
)
KORVAN_ARGS(Port,
  std::uint16_t port = 0;
)
KORVAN_ARGS(KeyImport,
  std::string seed;
)
KORVAN_ARGS(ServerRename,
  std::string name;
)
KORVAN_ARGS(PublicHostSet,
  std::string host;  // empty: the address the router reports
)
KORVAN_ARGS(ListingSet,
  std::string mode;
  std::string description;
  std::string contact;
  std::string lang;
  bool terms = false;
  std::string terms_version;
  std::string server_lang;
)
KORVAN_ARGS(DirectKnownSet,
  bool on = false;
)
KORVAN_ARGS(NewcomerRole,
  std::optional<std::uint32_t> role;
)

// People, ranks and roles
KORVAN_ARGS(UserMove,
  std::uint32_t session = 0;
  std::uint32_t channel = 0;
)
KORVAN_ARGS(UserKick,
  std::uint32_t session = 0;
  std::string reason;
)
KORVAN_ARGS(UserAdmit,
  std::uint32_t session = 0;
  std::uint32_t role = 1;  // let in as a Player
)
KORVAN_ARGS(UserBan,
  std::uint32_t session = 0;
  std::string reason;
  std::uint64_t until_unix = 0;  // Unix seconds; 0: for ever
  bool by_ip = false;
)
KORVAN_ARGS(BanRemove,
  std::int64_t id = 0;
)
KORVAN_ARGS(UserRole,
  std::uint32_t session = 0;
  std::uint32_t role = 0;
)
KORVAN_ARGS(MemberRole,
  std::string key;  // identity key, 64 hexadecimal digits
  std::string name;
  std::uint32_t role = 0;
)
// The role's keys stand beside "cmd" in the command object.
KORVAN_ARGS(RoleCreate,
  server::records::CustomRole role;
)
KORVAN_ARGS(RoleUpdate,
  server::records::CustomRole role;
)
KORVAN_ARGS(RoleDelete,
  std::uint32_t id = 0;
)
KORVAN_ARGS(UserCustomRole,
  std::uint32_t session = 0;
  std::uint32_t role = 0;
  bool on = false;
)
KORVAN_ARGS(UserPriority,
  std::uint32_t session = 0;
  bool on = false;
  std::uint32_t minutes = 0;  // 0: until the person leaves
)
KORVAN_ARGS(MemberCustomRole,
  std::string fingerprint;
  std::uint32_t role = 0;
  bool on = false;
)

// Medals, floor and access
KORVAN_ARGS(Medals,
  std::optional<std::uint32_t> session;
  std::optional<std::string> fingerprint;
)
KORVAN_ARGS(FloorSet,
  server::records::Plan plan;
)
KORVAN_ARGS(Access,
  std::optional<std::uint32_t> session;
  std::optional<std::string> fingerprint;
)

// AI, updates and invites
KORVAN_ARGS(UpdateNow,
  bool force = true;
)
KORVAN_ARGS(UpdateSettings,
  std::optional<bool> auto_app;  // none keeps the setting
  std::optional<bool> auto_server;
)
KORVAN_ARGS(AiSet,
  server::records::AiSettings settings;
  std::optional<std::string> api_key;  // none keeps the stored key
)
KORVAN_ARGS(AiChannels,
  std::optional<std::string> add;
  std::optional<std::string> remove;
)
KORVAN_ARGS(InviteRevoke,
  std::int64_t id = 0;
)

// Setup and diagnostics
KORVAN_ARGS(SetupImport,
  server::records::Setup setup;
  bool dry_run = false;
)
KORVAN_ARGS(BlackboxList,
  std::uint64_t after = 0;
)
KORVAN_ARGS(Replay,
  std::uint64_t after_ms = 0;
)
KORVAN_ARGS(Report,
  std::string period;
  std::string lang;
)
KORVAN_ARGS(LogTail,
  std::uint64_t after = 0;
)

#define KORVAN_COMMAND_TYPE(T, ...) , Command::T
// The leading void keeps the list's commas regular; it is dropped below.
template <class, class... T>
using WithoutFirst = std::variant<T...>;
using CommandVariant = WithoutFirst<void KORVAN_ADMIN_COMMANDS(KORVAN_COMMAND_TYPE, KORVAN_COMMAND_TYPE, KORVAN_COMMAND_TYPE)>;
#undef KORVAN_COMMAND_TYPE
#undef KORVAN_ARGS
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
