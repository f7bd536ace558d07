#pragma once
// The setup document: permanent channels, ranks and custom roles, members
// and medals, as "setup.export" answers and a ".json" setup file holds them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/server/records/common.hpp"

namespace korvan::server::records {

// Every row ends with `row`: the sheet row or CSV line it came from, 0 when none.
struct ChannelRow {
  std::optional<std::uint32_t> id;
  std::string path;
  std::string password;
  std::string min_role;
  std::vector<std::string> only_for;
  std::uint64_t row = 0;
  bool operator==(const ChannelRow&) const = default;
};

struct RoleRow {
  std::string kind;
  std::optional<std::uint32_t> id;
  std::string name;
  std::string color;
  proto::Rights rights;
  std::uint64_t row = 0;
  bool operator==(const RoleRow&) const = default;
};

struct MemberRow {
  std::string fingerprint;
  std::string name;
  std::string rank;
  std::vector<std::string> custom_roles;
  std::uint64_t row = 0;
  bool operator==(const MemberRow&) const = default;
};

struct MedalRow {
  std::optional<std::uint32_t> id;
  std::string fingerprint;
  std::string name;
  std::string title;
  std::string icon;
  std::string event;
  std::string date;
  std::string given_by;
  std::uint64_t row = 0;
  bool operator==(const MedalRow&) const = default;
};

// A part that is absent differs from an empty list.
struct Setup {
  std::optional<std::vector<ChannelRow>> channels;
  std::optional<std::vector<RoleRow>> roles;
  std::optional<std::vector<MemberRow>> members;
  std::optional<std::vector<MedalRow>> medals;
  bool operator==(const Setup&) const = default;

  // The answer value: keys sorted by name at every level.
  Value to_json() const;
  // The ".json" setup file: keys in declared order, indented by two spaces.
  Value to_file_value() const;
  std::string to_json_text() const;
  static expected<Setup, server::Error> from_json_text(std::string_view text);
  // The already parsed argument `setup` of "setup.import"; no position in messages.
  static expected<Setup, server::Error> from_content(const Value& v);
};

// Row-list readers from a parsed value.
expected<std::vector<ChannelRow>, server::Error> channel_rows_from_content(const Value& v);
expected<std::vector<RoleRow>, server::Error> role_rows_from_content(const Value& v);
expected<std::vector<MemberRow>, server::Error> member_rows_from_content(const Value& v);
expected<std::vector<MedalRow>, server::Error> medal_rows_from_content(const Value& v);

}  // namespace korvan::server::records

KORVAN_RECORD(korvan::server::records::ChannelRow)
KORVAN_RECORD(korvan::server::records::RoleRow)
KORVAN_RECORD(korvan::server::records::MemberRow)
KORVAN_RECORD(korvan::server::records::MedalRow)
KORVAN_RECORD(korvan::server::records::Setup)
