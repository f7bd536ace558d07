/*
 * Plain data structs carry the answers: code fills the fields, then calls to_json for one record
 * or list_to_json for a span of them. MemberRecord, MemberRoles, LogLine and RankRole declare only
 * the list form. WornMedal, StatusListing and StatusRelay declare no writer of their own and
 * travel as parts of PersonRecord and StatusRecord. The structs own their texts and lists, share
 * no state and compare member by member, which includes fields that the answer leaves out.
 */
#pragma once
// Records that admin methods answer with. Each writer builds a JSON value
// whose objects keep their members sorted by name; none can fail.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvan/server/records/common.hpp"
#include "korvan/server/records/options.hpp"

namespace korvan::server::records {

// Two bans that differ only in identity_key compare unequal, although that difference does not
// show in the answer.
struct BanRecord {
  std::int64_t id = 0;
  std::string fingerprint;
  std::string name;
  std::string reason;
  std::string identity_key;  // kept by the store; not part of the answer
  std::optional<std::string> ip;
  std::int64_t until_ms = 0;  // 0: no end
  std::int64_t created_ms = 0;

  bool operator==(const BanRecord&) const = default;
  Value to_json() const;
  // The span borrows the records, so they must stay alive and unchanged during the call.
  static Value list_to_json(std::span<const BanRecord> bans);
};

struct MemberRecord {
  std::string fingerprint;
  std::string name;
  std::uint32_t role = 0;

  bool operator==(const MemberRecord&) const = default;
  static Value list_to_json(std::span<const MemberRecord> members);
};

// Holds a list of roles per person, where MemberRecord holds exactly one.
struct MemberRoles {
  std::string fingerprint;
  std::string name;
  std::vector<std::uint32_t> roles;

  bool operator==(const MemberRoles&) const = default;
  static Value list_to_json(std::span<const MemberRoles> members);
};

struct MedalRecord {
  std::uint32_t id = 0;
  std::string fingerprint;
  std::string name;
  std::string title;
  std::string icon;
  std::string event;
  std::string given_by;
  // Unsigned, unlike created_ms in BanRecord and InviteRecord; comparing the two directly would
  // turn a negative time into a huge one.
  std::uint64_t date_ms = 0;

  bool operator==(const MedalRecord&) const = default;
  Value to_json() const;
  static Value list_to_json(std::span<const MedalRecord> medals);
};

// A medal as the users list shows it on its wearer: no wearer's fields.
struct WornMedal {
  std::uint32_t id = 0;
  std::string title;
  std::string icon;
  std::string event;
  std::uint64_t date_ms = 0;
  std::string given_by;

  bool operator==(const WornMedal&) const = default;
};

// One person of the users list.
struct PersonRecord {
  std::uint32_t session = 0;
  std::string name;
  std::uint32_t channel = 0;
  std::string channel_name;
  std::uint32_t role = 0;
  std::vector<std::uint32_t> custom_roles;
  // Each entry leaves out the wearer's name and fingerprint, since this record already carries
  // both.
  std::vector<WornMedal> medals;
  bool waiting = false;
  bool muted = false;
  bool deafened = false;
  bool browser = false;
  bool bot = false;
  std::string ip;
  bool relay = false;
  std::uint32_t ping_ms = 0;
  // In thousandths, so 25 means 2.5 percent.
  std::uint32_t loss_permille = 0;
  // This and idle_s count seconds, while ping_ms and a medal's date_ms count milliseconds: 90000
  // ms is 90 here.
  std::uint64_t connected_s = 0;
  std::uint64_t idle_s = 0;
  std::uint32_t seat = 0;
  bool talking = false;
  std::string fingerprint;  // empty without a usable key

  // Changing values such as ping_ms and idle_s take part, so two snapshots of the same person can
  // differ although nobody changed anything.
  bool operator==(const PersonRecord&) const = default;
  Value to_json() const;
};

// One channel of the channel list.
struct ChannelRecord {
  std::uint32_t id = 0;
  std::uint32_t parent = 0;
  std::string name;
  bool temporary = false;
  // Only tells that a password exists; the record has no field for the password itself.
  bool has_password = false;
  std::uint32_t min_role = 0;
  std::vector<std::uint32_t> roles;
  bool chat_off = false;
  std::uint32_t users = 0;

  bool operator==(const ChannelRecord&) const = default;
  Value to_json() const;
};

// The "status" answer. The listing and relay status objects and the
// insights come written by their own records.
struct StatusListing {
  Value settings;  // null without a settings file
  Value status;
  bool operator==(const StatusListing&) const = default;
};
struct StatusRelay {
  Value status;
  RelayLimits limits;
  std::uint64_t guests = 0;
  bool operator==(const StatusRelay&) const = default;
};
struct StatusRecord {
  // Starts as an empty array, so a status filled without insights still holds a list.
  Value insights = Value::array();
  std::string name;
  std::string version;
  std::uint64_t uptime_s = 0;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> web_port;
  std::optional<std::string> lan_address;
  std::optional<std::string> web_link;
  std::optional<std::string> public_address;
  std::string public_host;
  std::optional<std::string> public_source;  // "manual" or "router"
  std::optional<std::string> internet_link;
  std::string fingerprint;
  bool password = false;
  StatusListing listing;
  bool direct_known = true;
  StatusRelay relay;
  std::uint64_t users = 0;
  std::uint32_t max_users = 0;
  std::uint64_t people = 0;
  std::uint64_t channels = 0;
  std::string os;
  bool can_restart = false;

  bool operator==(const StatusRecord&) const = default;
  Value to_json() const;
};

struct InviteRecord {
  std::int64_t id = 0;
  std::string hint;
  std::uint32_t rank = 0;
  std::vector<std::uint32_t> custom_roles;
  std::uint32_t channel = 0;
  std::int64_t created_ms = 0;
  std::int64_t expires_ms = 0;
  std::uint32_t max_uses = 0;
  std::uint32_t uses = 0;
  std::string note;
  std::string created_by;
  // The braces zero the 32 bytes; without them a default-initialised record would hold
  // indeterminate bytes, which the comparison below would read.
  std::array<std::uint8_t, 32> hash{};  // kept by the store; not part of the answer

  bool operator==(const InviteRecord&) const = default;
  Value to_json() const;
  static Value list_to_json(std::span<const InviteRecord> invites);
};

struct LogLine {
  std::uint64_t seq = 0;
  std::uint64_t time_ms = 0;
  std::string level;
  std::string text;

  bool operator==(const LogLine&) const = default;
  static Value list_to_json(std::span<const LogLine> lines);
};

struct RankRole {
  std::uint32_t id = 0;
  std::string name;
  std::string color;
  // A set, not a list; the shared to_value for rights turns it into names in the order of the
  // right table.
  proto::Rights rights;

  bool operator==(const RankRole&) const = default;
  static Value list_to_json(std::span<const RankRole> ranks);
};

// The defaults describe an unbroken log. Nothing ties the fields together, so code that reports a
// break has to clear ok itself besides filling broken_at and reason.
struct VerifyResult {
  bool ok = true;
  std::uint64_t entries = 0;
  // Optional, so that a break at 0 stays distinct from no break.
  std::optional<std::uint64_t> broken_at;
  std::optional<std::string> reason;  // "order", "chain", "hash", "signature", "unreadable"

  bool operator==(const VerifyResult&) const = default;
  Value to_json() const;
};

// Both arguments are bool, so swapping them still compiles; the order matches
// update_settings_field, where auto_app is 0 and auto_server is 1.
Value update_settings_json(bool auto_app, bool auto_server);

// Value of a list of ids.
Value ids_to_value(std::span<const std::uint32_t> ids);

}  // namespace korvan::server::records

// These lines stand outside the namespace and so spell each name in full. Every struct of this
// header has one, including those that only occur inside another record.
KORVAN_RECORD(korvan::server::records::BanRecord)
KORVAN_RECORD(korvan::server::records::MemberRecord)
KORVAN_RECORD(korvan::server::records::MemberRoles)
KORVAN_RECORD(korvan::server::records::MedalRecord)
KORVAN_RECORD(korvan::server::records::WornMedal)
KORVAN_RECORD(korvan::server::records::PersonRecord)
KORVAN_RECORD(korvan::server::records::ChannelRecord)
KORVAN_RECORD(korvan::server::records::StatusListing)
KORVAN_RECORD(korvan::server::records::StatusRelay)
KORVAN_RECORD(korvan::server::records::StatusRecord)
KORVAN_RECORD(korvan::server::records::InviteRecord)
KORVAN_RECORD(korvan::server::records::LogLine)
KORVAN_RECORD(korvan::server::records::RankRole)
KORVAN_RECORD(korvan::server::records::VerifyResult)
