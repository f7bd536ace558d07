#pragma once
// The details the audit log keeps of each administrative change. A key that
// an action does not name is left out; a key written as null says that part
// was left as it was.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvan/server/records/common.hpp"

namespace korvan::server::records {

// "channel.create", "channel.rename", "channel.delete", "channel.password",
// "channel.min_role", "channel.chat", "channel.roles".
struct ChannelChange {
  std::uint32_t id = 0;
  std::optional<std::string> name{};
  std::optional<std::uint32_t> parent{};
  std::optional<bool> on{};
  std::optional<std::uint32_t> role{};
  std::optional<std::vector<std::uint32_t>> roles{};
  bool operator==(const ChannelChange&) const = default;
  Value to_json() const;
};

// A change to one person: "user.role", "user.custom_role", "user.priority",
// "user.move", "user.kick", "user.admit", "user.ban", "floor.seat".
struct PersonChange {
  std::string name;
  std::optional<std::uint32_t> role{};
  std::optional<bool> on{};
  std::optional<std::uint32_t> minutes{};
  std::optional<std::uint32_t> channel{};
  std::optional<std::string> reason{};
  std::optional<std::uint64_t> until_unix{};
  std::optional<bool> by_ip{};
  std::optional<std::string> seat{};  // the seat's label
  bool operator==(const PersonChange&) const = default;
  Value to_json() const;
};

// "role.edit": the parts not changed are null.
struct RoleEdit {
  std::uint32_t role = 0;
  std::optional<std::string> name{};
  std::optional<std::string> color{};
  std::optional<proto::Rights> rights{};
  bool operator==(const RoleEdit&) const = default;
  Value to_json() const;
};

// "role.create" and "role.delete".
struct RoleChange {
  std::uint32_t id = 0;
  std::optional<std::string> name{};
  bool operator==(const RoleChange&) const = default;
  Value to_json() const;
};

// "server.newcomer_role": null for the default.
struct NewcomerChange {
  std::optional<std::uint32_t> role{};
  bool operator==(const NewcomerChange&) const = default;
  Value to_json() const;
};

// "ban.remove": the name is null when the ban had none on record.
struct BanRemoved {
  std::int64_t id = 0;
  std::optional<std::string> name{};
  bool operator==(const BanRemoved&) const = default;
  Value to_json() const;
};

// "invite.create" and "invite.revoke".
struct InviteChange {
  std::int64_t id = 0;
  std::optional<std::uint32_t> rank{};
  bool operator==(const InviteChange&) const = default;
  Value to_json() const;
};

// "medal.give" and "medal.take".
struct MedalChange {
  std::string name;
  std::uint32_t id = 0;
  std::string title;
  std::optional<std::string> icon{};
  std::optional<std::string> event{};
  bool operator==(const MedalChange&) const = default;
  Value to_json() const;
};

// "floor.set".
struct FloorChange {
  std::uint64_t seats = 0;
  std::uint64_t tables = 0;
  bool operator==(const FloorChange&) const = default;
  Value to_json() const;
};

// "password.set", and its removal when an open server is approved.
struct PasswordChange {
  bool on = false;
  std::optional<bool> logout_all{};
  std::optional<std::string> reason{};
  bool operator==(const PasswordChange&) const = default;
  Value to_json() const;
};

// "server.key_import".
struct KeyChange {
  std::string fingerprint;
  bool operator==(const KeyChange&) const = default;
  Value to_json() const;
};

// "update.now": what was asked and the version the updater was at.
struct UpdateAsked {
  bool force = true;
  std::uint64_t people = 0;
  std::optional<std::string> version{};
  bool operator==(const UpdateAsked&) const = default;
  Value to_json() const;
};

// "server.announce": the text and the update version it named.
struct AnnounceNote {
  std::string text;
  std::string update;
  bool operator==(const AnnounceNote&) const = default;
  Value to_json() const;
};

// "user.invite": the invite a newcomer came in by and the rank it gave.
struct InviteUsed {
  std::int64_t invite = 0;
  std::uint32_t rank = 0;
  bool operator==(const InviteUsed&) const = default;
  Value to_json() const;
};

// "problem.report": the reference the receiving side gave it.
struct ProblemSent {
  bool feedback = false;
  std::string reference;
  bool operator==(const ProblemSent&) const = default;
  Value to_json() const;
};

// "setup.import": the number of changes applied.
struct SetupImported {
  std::uint64_t changes = 0;
  bool operator==(const SetupImported&) const = default;
  Value to_json() const;
};

// A server setting changed: "server.listing" names the mode,
// "server.admit_required" and "server.direct_known" whether it is on,
// "server.max_users" the limit, "server.port" the port, "server.rename" the
// name and "server.public_host" whether one is set.
struct SettingChange {
  std::optional<std::string> mode{};
  std::optional<bool> on{};
  std::optional<std::uint32_t> max{};
  std::optional<std::uint16_t> port{};
  std::optional<std::string> name{};
  std::optional<bool> set{};
  bool operator==(const SettingChange&) const = default;
  Value to_json() const;
};

// "remote.login": the remote administrator's key and address.
struct RemoteLogin {
  std::string fingerprint;
  std::string ip;
  bool operator==(const RemoteLogin&) const = default;
  Value to_json() const;
};

// "server.start": the log's length at the start, and the version started.
struct ServerStart {
  std::uint64_t entries = 0;
  std::string version;
  bool operator==(const ServerStart&) const = default;
  Value to_json() const;
};

}  // namespace korvan::server::records

KORVAN_RECORD(korvan::server::records::ChannelChange)
KORVAN_RECORD(korvan::server::records::PersonChange)
KORVAN_RECORD(korvan::server::records::RoleEdit)
KORVAN_RECORD(korvan::server::records::RoleChange)
KORVAN_RECORD(korvan::server::records::NewcomerChange)
KORVAN_RECORD(korvan::server::records::BanRemoved)
KORVAN_RECORD(korvan::server::records::InviteChange)
KORVAN_RECORD(korvan::server::records::MedalChange)
KORVAN_RECORD(korvan::server::records::FloorChange)
KORVAN_RECORD(korvan::server::records::PasswordChange)
KORVAN_RECORD(korvan::server::records::KeyChange)
KORVAN_RECORD(korvan::server::records::UpdateAsked)
KORVAN_RECORD(korvan::server::records::AnnounceNote)
KORVAN_RECORD(korvan::server::records::InviteUsed)
KORVAN_RECORD(korvan::server::records::ProblemSent)
KORVAN_RECORD(korvan::server::records::SetupImported)
KORVAN_RECORD(korvan::server::records::RemoteLogin)
KORVAN_RECORD(korvan::server::records::ServerStart)
KORVAN_RECORD(korvan::server::records::SettingChange)
