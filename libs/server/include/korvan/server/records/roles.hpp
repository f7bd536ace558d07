#pragma once
// A custom role as "role.create" and "role.update" carry it and answers show it.
#include <cstdint>
#include <span>
#include <string>

#include "korvan/server/records/common.hpp"

namespace korvan::server::records {

struct CustomRole {
  std::uint32_t id = 0;
  std::string name;
  std::string color;
  proto::Rights rights;

  bool operator==(const CustomRole&) const = default;

  // Reads the members of a command object (or an array of up to four values).
  static expected<CustomRole, server::Error> from_content(const Value& v);
  static expected<CustomRole, server::Error> from_json_str(std::string_view text);
  Value to_json() const;
  static Value list_to_json(std::span<const CustomRole> roles);
};

}  // namespace korvan::server::records

KORVAN_RECORD(korvan::server::records::CustomRole)
