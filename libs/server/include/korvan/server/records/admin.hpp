#pragma once
// Answers of administration methods that are only ever written, never read
// back or stored. Objects keep their members sorted by name.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvan/server/records/answers.hpp"
#include "korvan/server/records/blackbox.hpp"
#include "korvan/server/records/common.hpp"
#include "korvan/server/records/floor.hpp"
#include "korvan/server/records/perf.hpp"
#include "korvan/server/records/reports.hpp"
#include "korvan/server/records/roles.hpp"

namespace korvan::server::records {

// "access.list": why a subject may or may not enter one channel.
struct AccessWhy {
  std::string reason;  // "enter_locked", "role", "open", "rank_too_low", "no_role"
  std::optional<std::vector<std::uint32_t>> via;  // the roles that let in or lock out; left out when none apply
  bool operator==(const AccessWhy&) const = default;
};
struct AccessEntry {
  bool allowed = false;
  bool password = false;
  AccessWhy why;
  bool operator==(const AccessEntry&) const = default;
};
struct AccessRole {
  std::uint32_t id = 0;
  std::string name;
  std::string color;
  bool operator==(const AccessRole&) const = default;
};
struct AccessChannel {
  std::uint32_t id = 0;
  std::uint32_t parent = 0;
  std::string name;
  std::string path;
  bool closed = false;
  std::uint32_t min_role = 0;
  bool has_password = false;
  std::vector<std::uint32_t> roles;
  std::optional<AccessEntry> entry;  // only with a subject
  bool operator==(const AccessChannel&) const = default;
};
struct AccessPerson {
  std::string name;
  std::uint32_t role = 0;
  std::vector<std::uint32_t> custom_roles;
  bool enter_locked = false;
  bool operator==(const AccessPerson&) const = default;
};
struct AccessAnswer {
  std::vector<AccessChannel> channels;
  std::vector<AccessRole> custom;
  std::optional<AccessPerson> person;
  bool operator==(const AccessAnswer&) const = default;
  Value to_json() const;
};

// The id of what a "….create" made.
struct Created {
  std::int64_t id = 0;
  bool operator==(const Created&) const = default;
  Value to_json() const;
};

// "roles.list".
struct RolesAnswer {
  std::vector<RankRole> roles;
  std::vector<CustomRole> custom;
  std::vector<MemberRoles> tagged;
  std::vector<MemberRecord> members;
  std::optional<std::uint32_t> newcomer_role;  // null: by the password rule
  bool admit_required = false;
  bool operator==(const RolesAnswer&) const = default;
  Value to_json() const;
};

// "floor.get": the plan and who is in each taken seat.
struct FloorOccupant {
  std::uint32_t seat = 0;
  std::string fingerprint;
  std::string name;
  std::optional<std::uint32_t> session{};  // null while away
  bool online = false;
  bool talking = false;
  bool muted = false;
  std::string color{};  // the rank's colour; empty while away
  bool operator==(const FloorOccupant&) const = default;
};
struct FloorAnswer {
  Plan plan;
  std::vector<FloorOccupant> occupants;
  bool operator==(const FloorAnswer&) const = default;
  Value to_json() const;
};

// "invite.create": the new invite's code and its four links.
struct InviteMade {
  std::int64_t id = 0;
  std::string code;
  std::string link;
  std::string app_link;
  std::string internet_link;
  std::string internet_app_link;
  bool operator==(const InviteMade&) const = default;
  Value to_json() const;
};

// "server.port" and "server.key_import": in force after a restart.
struct PortMoved {
  std::uint16_t port = 0;
  bool restart = true;
  bool operator==(const PortMoved&) const = default;
  Value to_json() const;
};
// "update.now" and "update.settings".
struct UpdateStarted {
  bool started = false;
  std::uint64_t people = 0;
  bool operator==(const UpdateStarted&) const = default;
  Value to_json() const;
};
struct UpdateSwitches {
  bool auto_app = true;
  bool auto_server = true;
  bool operator==(const UpdateSwitches&) const = default;
  Value to_json() const;
};
struct KeyImported {
  std::string fingerprint;
  bool restart = true;
  bool operator==(const KeyImported&) const = default;
  Value to_json() const;
};

// "password.set": how many were logged out with it.
struct LoggedOut {
  std::uint32_t logged_out = 0;
  bool operator==(const LoggedOut&) const = default;
  Value to_json() const;
};

// "server.announce": how many were connected to see it.
struct Announced {
  std::uint64_t sent = 0;
  bool operator==(const Announced&) const = default;
  Value to_json() const;
};

// "setup.import": what the setup changes, and whether it was applied.
struct SetupChangeLine {
  std::string action;
  std::string detail;
  std::string kind;
  std::string name;
  bool operator==(const SetupChangeLine&) const = default;
};
struct SetupAnswer {
  bool applied = false;
  std::vector<SetupChangeLine> changes;
  bool operator==(const SetupAnswer&) const = default;
  Value to_json() const;
};

// Every administration answer: the method's data, or the failure's code and
// message. The API's own refusals have the failure form.
struct CommandAnswer {
  bool ok = false;
  std::optional<Value> data{};
  std::optional<std::string> error{};
  std::optional<std::string> message{};
  bool operator==(const CommandAnswer&) const = default;
  Value to_json() const;
};

// "blackbox.list": a page of the audit log and how many entries it holds.
struct BlackBoxPage {
  std::vector<Entry> entries;
  std::uint64_t count = 0;
  bool operator==(const BlackBoxPage&) const = default;
  Value to_json() const;
};

// "blackbox.verify": where the chain broke and why are left out while it holds.
struct ChainCheck {
  bool ok = true;
  std::uint64_t entries = 0;
  std::optional<std::uint64_t> broken_at{};
  std::optional<std::string> reason{};
  bool operator==(const ChainCheck&) const = default;
  Value to_json() const;
};

// "perf.replay": the live meter's samples, one a minute.
struct ReplayAnswer {
  std::uint64_t interval_s = 60;
  std::vector<PerfSample> samples;
  bool operator==(const ReplayAnswer&) const = default;
  Value to_json() const;
};

// "reports.list".
struct ReportList {
  std::vector<Report> reports;
  bool operator==(const ReportList&) const = default;
  Value to_json() const;
};

}  // namespace korvan::server::records

KORVAN_RECORD(korvan::server::records::AccessWhy)
KORVAN_RECORD(korvan::server::records::AccessEntry)
KORVAN_RECORD(korvan::server::records::AccessRole)
KORVAN_RECORD(korvan::server::records::AccessChannel)
KORVAN_RECORD(korvan::server::records::AccessPerson)
KORVAN_RECORD(korvan::server::records::AccessAnswer)
KORVAN_RECORD(korvan::server::records::Created)
KORVAN_RECORD(korvan::server::records::RolesAnswer)
KORVAN_RECORD(korvan::server::records::FloorOccupant)
KORVAN_RECORD(korvan::server::records::FloorAnswer)
KORVAN_RECORD(korvan::server::records::InviteMade)
KORVAN_RECORD(korvan::server::records::PortMoved)
KORVAN_RECORD(korvan::server::records::KeyImported)
KORVAN_RECORD(korvan::server::records::UpdateStarted)
KORVAN_RECORD(korvan::server::records::UpdateSwitches)
KORVAN_RECORD(korvan::server::records::Announced)
KORVAN_RECORD(korvan::server::records::SetupChangeLine)
KORVAN_RECORD(korvan::server::records::SetupAnswer)
KORVAN_RECORD(korvan::server::records::CommandAnswer)
KORVAN_RECORD(korvan::server::records::BlackBoxPage)
KORVAN_RECORD(korvan::server::records::ChainCheck)
KORVAN_RECORD(korvan::server::records::ReplayAnswer)
KORVAN_RECORD(korvan::server::records::ReportList)
KORVAN_RECORD(korvan::server::records::LoggedOut)
