/*
 * Holds the plain value types that form one snapshot of a connected server for a front end to
 * show. SessionView is the root: its channels carry their users and those users their medals,
 * while roles, the waiting list and the floor hang beside them. Each type compares member by
 * member through a defaulted operator==, so one == on two SessionViews covers the whole tree.
 */
#pragma once
// The whole picture of a connected server that a `view` event carries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::client {

struct MedalView {
  std::uint32_t id = 0;
  std::string title, icon, event;
  std::uint64_t date = 0;
  std::string given_by;
  bool operator==(const MedalView&) const = default;
};

struct UserView {
  std::uint32_t session = 0;
  std::string name;
  std::string fingerprint;  // empty for an invalid key
  std::string short_;       // "short": its first 10 characters
  bool mute = false, deaf = false, server_mute = false, me = false;
  // Compared as a plain float, so a NaN here would make an entry unequal even to its own copy.
  float volume = 1.0f;
  // No value is distinct from a measured 0, in the comparison too.
  std::optional<std::uint32_t> rtt_ms;
  std::optional<float> loss_pct;
  std::string safety;  // empty for the own entry and an invalid key
  std::uint32_t role = 0;
  bool waiting = false;
  std::vector<std::uint32_t> custom_roles;
  std::uint64_t priority_until = 0;
  bool bot = false;
  std::uint32_t seat = 0;
  std::vector<MedalView> medals;
  bool operator==(const UserView&) const = default;
};

struct ChannelView {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t parent = 0;
  std::string topic;
  bool has_password = false;
  std::uint32_t min_role = 0;
  std::vector<std::uint32_t> allowed_roles;
  bool chat_off = false, ai = false, temporary = false;
  // The channel list is flat, so the nesting has to be read from parent and depth.
  std::uint32_t depth = 0;
  std::vector<UserView> users;
  bool operator==(const ChannelView&) const = default;
};

struct RoleView {
  std::uint32_t id = 0;
  std::string name, color;
  // Views own no text: the names must sit in storage that outlives every copy of the snapshot, as
  // string literals do.
  std::vector<std::string_view> rights;  // right names, in table order
  bool operator==(const RoleView&) const = default;
};

struct SeatView {
  std::uint32_t id = 0;
  std::string label;
  std::uint32_t x = 0, y = 0;
  bool operator==(const SeatView&) const = default;
};
struct TableView {
  std::string label;
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const TableView&) const = default;
};
struct FloorView {
  std::uint32_t width = 0, height = 0;
  bool self_pick = false;
  std::vector<SeatView> seats;
  std::vector<TableView> tables;
  bool operator==(const FloorView&) const = default;
};

struct SessionView {
  std::string server_name, server_version, ai_color;
  std::uint32_t session = 0;
  std::optional<std::uint32_t> current;
  bool secured = false;
  std::uint64_t members = 0;
  std::vector<ChannelView> channels;  // tree order
  bool mute = false, deaf = false;
  std::vector<std::uint32_t> whisper_channels, whisper_sessions;
  bool whisper_ready = false;
  std::uint32_t my_role = 0;
  std::vector<std::string_view> my_rights;
  std::vector<RoleView> roles, custom_roles;
  std::vector<UserView> waiting;
  std::optional<FloorView> floor;
  bool operator==(const SessionView&) const = default;
};

}  // namespace korvan::client
