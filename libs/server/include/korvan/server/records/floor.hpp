#pragma once
// The floor plan of a LAN party: grid size, seats and tables.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/server/records/common.hpp"

namespace korvan::server::records {

struct Seat {
  std::uint32_t id = 0;
  std::string label;
  std::uint32_t x = 0;
  std::uint32_t y = 0;

  bool operator==(const Seat&) const = default;
};

struct Table {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::string label;

  bool operator==(const Table&) const = default;
};

struct Plan {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool self_pick = true;
  std::vector<Seat> seats;
  std::vector<Table> tables;

  bool operator==(const Plan&) const = default;

  // Compact text with every key in declaration order (the stored form).
  std::string to_json_text() const;
  // The value put into answers: members sorted by name.
  Value to_json() const;
  static expected<Plan, server::Error> from_json(std::string_view text);
  static expected<Plan, server::Error> from_json_slice(std::string_view text) { return from_json(text); }
  // The already parsed argument `plan` of "floor.set"; messages carry no position.
  static expected<Plan, server::Error> from_content(const Value& v);
};

// The list readers of seats and tables from a parsed value.
expected<std::vector<Seat>, server::Error> seats_from_content(const Value& v);
expected<std::vector<Table>, server::Error> tables_from_content(const Value& v);

}  // namespace korvan::server::records

KORVAN_RECORD(korvan::server::records::Seat)
KORVAN_RECORD(korvan::server::records::Table)
KORVAN_RECORD(korvan::server::records::Plan)
