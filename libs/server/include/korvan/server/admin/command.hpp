#pragma once
// One administrative command, read strictly from JSON bytes, text or an
// already parsed value. The roads that carry commands include only this
// header; the arguments of each variant are in command_args.hpp, which the
// executor includes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"

namespace korvan::server::records {
struct RelayLimitsArgs;
struct RoleEditArgs;
struct MedalGiveArgs;
struct MedalTakeArgs;
struct FloorSeatArgs;
struct AnnounceArgs;
struct InviteCreateArgs;
struct ProblemReportArgs;
}  // namespace korvan::server::records

namespace korvan::admin {

class Command {
 public:
  static constexpr std::size_t kCount = 67;

  // The variants in the order of the method table ("status" is 0,
  // "server.restart" 66). Unit variants carry nothing, RoleCreate and
  // RoleUpdate one CustomRole, the others their named arguments.
  struct Status;
  struct Users;
  struct Channels;
  struct ChannelCreate;
  struct ChannelRename;
  struct ChannelDelete;
  struct UserMove;
  struct UserKick;
  struct PasswordSet;
  struct UserAdmit;
  struct UserBan;
  struct Bans;
  struct BanRemove;
  struct AdmitRequired;
  struct MaxUsers;
  struct UpdateStatus;
  struct UpdateCheck;
  struct UpdateNow;
  struct UpdateSettings;
  struct Port;
  struct ChannelPassword;
  struct ChannelMinRole;
  struct KeyImport;
  struct ChannelChat;
  struct ServerRename;
  struct PublicHostSet;
  struct ListingSet;
  struct DirectKnownSet;
  using RelayLimitsSet = server::records::RelayLimitsArgs;
  struct UserRole;
  struct NewcomerRole;
  struct MemberRole;
  struct Roles;
  using RoleEdit = server::records::RoleEditArgs;
  struct RoleCreate;
  struct RoleUpdate;
  struct RoleDelete;
  struct UserCustomRole;
  struct UserPriority;
  struct MemberCustomRole;
  struct Medals;
  using MedalGive = server::records::MedalGiveArgs;
  using MedalTake = server::records::MedalTakeArgs;
  struct FloorGet;
  struct FloorSet;
  using FloorSeat = server::records::FloorSeatArgs;
  struct ChannelRoles;
  struct Access;
  struct AiGet;
  struct AiSet;
  struct AiTest;
  struct AiChannels;
  using Announce = server::records::AnnounceArgs;
  using InviteCreate = server::records::InviteCreateArgs;
  struct Invites;
  struct InviteRevoke;
  struct SetupExport;
  struct SetupImport;
  struct BlackboxList;
  struct Replay;
  struct Report;
  struct ReportsList;
  using ProblemReport = server::records::ProblemReportArgs;
  struct BlackboxVerify;
  struct LogTail;
  struct Stop;
  struct Restart;

  // A std::variant of the 67 types above, index = method number.
  struct Variant;

  // The three entry forms. Text and bytes: faults of the envelope carry
  // " at line L column C"; faults of the arguments never do. Value: keys
  // are taken in ascending byte order at every level, and nothing carries a
  // position. The input is not referenced afterwards.
  static expected<Command, json::Error> from_json_slice(std::span<const std::uint8_t> bytes);
  static expected<Command, json::Error> from_json_str(std::string_view text);
  static expected<Command, json::Error> from_json_value(const json::Value& value);

  Command(Variant v);
  Command(const Command& o);
  Command(Command&& o) noexcept;
  Command& operator=(const Command& o);
  Command& operator=(Command&& o) noexcept;
  ~Command();

  // Method number, 0 to 66.
  std::size_t index() const { return index_; }
  // "channel.create"
  std::string_view method() const;
  // "ChannelCreate"
  std::string_view variant_name() const;
  const Variant& variant() const { return *v_; }

  bool operator==(const Command& o) const;

 private:
  std::unique_ptr<Variant> v_;
  std::size_t index_ = 0;
};

}  // namespace korvan::admin
