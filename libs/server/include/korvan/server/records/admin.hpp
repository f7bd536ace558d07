#pragma once
// Answers of administration methods that are only ever written, never read
// back or stored. Objects keep their members sorted by name.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvan/server/records/common.hpp"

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

}  // namespace korvan::server::records

KORVAN_RECORD(korvan::server::records::AccessWhy)
KORVAN_RECORD(korvan::server::records::AccessEntry)
KORVAN_RECORD(korvan::server::records::AccessRole)
KORVAN_RECORD(korvan::server::records::AccessChannel)
KORVAN_RECORD(korvan::server::records::AccessPerson)
KORVAN_RECORD(korvan::server::records::AccessAnswer)
