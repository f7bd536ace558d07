#pragma once
// The floor plan of a LAN party and who sits where (by identity fingerprint).
// Plan and seats live in memory and every change is written through at once.
// The caller holds the floor lock for each call.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/proto/messages.hpp"
#include "korvan/server/records/error.hpp"
#include "korvan/server/records/floor.hpp"

namespace korvan::db {
class Connection;
}

namespace korvan::floor {

using server::records::Plan;
using server::records::Seat;
using server::records::Table;

inline constexpr std::uint32_t kMinWidth = 4, kMaxWidth = 48;
inline constexpr std::uint32_t kMinHeight = 4, kMaxHeight = 32;
inline constexpr std::size_t kMaxSeats = 400, kMaxTables = 64;
inline constexpr std::size_t kSeatLabelMax = 8, kTableLabelMax = 24, kNameMax = 64;

struct SeatEntry {
  std::uint32_t seat = 0;
  std::string name;
};

struct SeatRow {
  std::string fingerprint;
  std::uint32_t seat = 0;
  std::string name;
  bool operator==(const SeatRow&) const = default;
};

// 24 by 14, people pick their seats, no seats and no tables.
Plan default_plan();

struct FloorStore {
  Plan plan = default_plan();
  std::map<std::string, SeatEntry> seats;  // by fingerprint
  std::shared_ptr<db::Connection> db;
};

// The cleaned plan (labels), or the first problem found.
expected<Plan, server::Error> validate_plan(Plan plan);

// Without a folder plan and seats live in memory only.
expected<FloorStore, server::Error> open(const std::optional<std::filesystem::path>& folder);
// Seat 0 gives the seat up. Gives the fingerprint of an earlier holder who lost the seat.
expected<std::optional<std::string>, server::Error> save_seat(FloorStore& s, const std::string& fingerprint,
                                                              std::string_view name, std::uint32_t seat);
expected<void, server::Error> clear_seat(FloorStore& s, const std::string& fingerprint);
void rename_seat(FloorStore& s, const std::string& fingerprint, const std::string& name);
std::uint32_t seat_of(const FloorStore& s, const std::string& fingerprint);
std::optional<std::string> holder_of(const FloorStore& s, std::uint32_t seat);
// Sorted by seat, fingerprint, name.
std::vector<SeatRow> seats(const FloorStore& s);
// Takes a validated plan; gives the fingerprints whose seats the new plan lacks.
expected<std::vector<std::string>, server::Error> set_plan(FloorStore& s, Plan plan);
// The seat's label on the current plan; empty for no such seat.
std::string seat_label(const FloorStore& s, std::uint32_t seat);
// The message clients get.
proto::FloorPlan plan_message(const Plan& plan);

}  // namespace korvan::floor
