/*
 * Keeps a floor plan and the record of which fingerprint holds which seat, in memory and, when a
 * folder is given, in the server database as well. open loads both; without a folder there is no
 * connection, and changes live in memory only. The seats map is keyed by fingerprint, so each has
 * at most one seat, and save_seat clears an earlier holder before giving a seat away. set_plan
 * stores what it is given, so a plan has to pass validate_plan first.
 */
#include "korvan/server/store/floor.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
#include <span>
#include <tuple>

#include <fmt/format.h>

#include "korvan/base/unicode.hpp"
#include "korvan/server/records/text.hpp"
#include "server_db.hpp"

namespace korvan::floor {
namespace {

// The CHECK on id allows a single plan row, which kStorePlan overwrites. IF NOT EXISTS lets this
// run at every open.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS floor_plan (id INTEGER PRIMARY KEY CHECK (id = 1), json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS floor_seats (fingerprint TEXT PRIMARY KEY, seat INTEGER NOT NULL, "
    "name TEXT NOT NULL);";
constexpr std::string_view kLoadPlan = "SELECT json FROM floor_plan WHERE id = 1";
constexpr std::string_view kLoadSeats = "SELECT fingerprint, seat, name FROM floor_seats";
constexpr std::string_view kStorePlan =
    "INSERT INTO floor_plan (id, json) VALUES (1, ?1) ON CONFLICT (id) DO UPDATE SET json = excluded.json";
constexpr std::string_view kSaveSeat =
    "INSERT INTO floor_seats (fingerprint, seat, name) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (fingerprint) DO UPDATE SET seat = excluded.seat, name = excluded.name";
constexpr std::string_view kClearSeat = "DELETE FROM floor_seats WHERE fingerprint = ?1";
// An UPDATE of a missing row changes nothing, so a rename cannot create a seat entry.
constexpr std::string_view kRename = "UPDATE floor_seats SET name = ?2 WHERE fingerprint = ?1";

bool has_seat(const Plan& p, std::uint32_t id) {
  return std::any_of(p.seats.begin(), p.seats.end(), [&](const Seat& s) { return s.id == id; });
}

std::set<std::uint32_t> seat_ids(const Plan& p) {
  std::set<std::uint32_t> ids;
  for (auto& s : p.seats) ids.insert(s.id);
  return ids;
}

expected<void, server::Error> load(FloorStore& s, db::Connection& c) {
  KORVAN_TRY(c.exec(kSchema));
  auto plan_rows = c.query(kLoadPlan);
  KORVAN_TRY(plan_rows);
  if (!plan_rows->empty()) {
    auto json = db::as_text(plan_rows->front()[0], "json");
    KORVAN_TRY(json);
    // A stored plan that no longer reads or passes the checks gives way to the default.
    if (auto plan = Plan::from_json(*json))
      if (auto valid = validate_plan(std::move(*plan))) s.plan = std::move(*valid);
  }
  // The plan must be in place before this, because each row is checked against it below.
  auto seat_rows = c.query(kLoadSeats);
  KORVAN_TRY(seat_rows);
  for (auto& row : *seat_rows) {
    auto fp = db::as_text(row[0], "fingerprint");
    KORVAN_TRY(fp);
    auto seat = db::as_u32(row[1], "seat");
    KORVAN_TRY(seat);
    auto name = db::as_text(row[2], "name");
    KORVAN_TRY(name);
    // A row for a seat the plan lacks is skipped here but stays in the table until write_plan
    // deletes it.
    if (has_seat(s.plan, *seat)) s.seats[*fp] = SeatEntry{*seat, std::move(*name)};
  }
  return {};
}

// Stores the plan and deletes every seat row it lacks, also rows that never
// came into memory, so no stale seat comes back under a later plan.
expected<void, server::Error> write_plan(db::Connection& c, const Plan& plan) {
  auto ids = seat_ids(plan);
  KORVAN_TRY(c.query(kStorePlan, {plan.to_json_text()}));
  auto rows = c.query("SELECT fingerprint, seat FROM floor_seats");
  KORVAN_TRY(rows);
  for (auto& row : *rows) {
    auto fp = db::as_text(row[0], "fingerprint");
    if (!fp) continue;
    auto seat = db::as_u32(row[1], "seat");
    // A seat value that does not read as an unsigned 32-bit number counts as missing, so its row
    // is deleted too.
    if (seat && ids.contains(*seat)) continue;
    KORVAN_TRY(c.query(kClearSeat, {*fp}));
  }
  return {};
}

}  // namespace

Plan default_plan() { return Plan{24, 14, true, {}, {}}; }

// Works on its own copy and returns it with labels cleaned and filled in, so callers must go on
// with the returned plan. The first broken rule ends the check with a refusal.
expected<Plan, server::Error> validate_plan(Plan p) {
  if (p.width < kMinWidth || p.width > kMaxWidth)
    return unexpected(server::Error::refused(fmt::format("width must be {} to {}", kMinWidth, kMaxWidth)));
  if (p.height < kMinHeight || p.height > kMaxHeight)
    return unexpected(server::Error::refused(fmt::format("height must be {} to {}", kMinHeight, kMaxHeight)));
  // The counts are limited before the loops, since each seat is compared with all seats before it.
  if (p.seats.size() > kMaxSeats) return unexpected(server::Error::refused(fmt::format("at most {} seats", kMaxSeats)));
  if (p.tables.size() > kMaxTables)
    return unexpected(server::Error::refused(fmt::format("at most {} tables", kMaxTables)));

  std::vector<std::string> lowered;  // cleaned labels of the seats before, in lower case
  for (std::size_t i = 0; i < p.seats.size(); ++i) {
    auto& seat = p.seats[i];
    // Looking only at earlier seats compares each pair once and keeps a seat from clashing with
    // itself.
    auto earlier = std::span(p.seats).first(i);
    if (seat.id == 0 || std::any_of(earlier.begin(), earlier.end(), [&](const Seat& e) { return e.id == seat.id; }))
      return unexpected(server::Error::refused(fmt::format("seat id {} is 0 or used twice", seat.id)));
    // Positions count from 0: at width 24 the last column is 23.
    if (seat.x >= p.width || seat.y >= p.height)
      return unexpected(server::Error::refused(fmt::format("seat {} is outside the plan", seat.id)));
    if (std::any_of(earlier.begin(), earlier.end(), [&](const Seat& e) { return e.x == seat.x && e.y == seat.y; }))
      return unexpected(server::Error::refused(fmt::format("two seats on the same spot ({}, {})", seat.x, seat.y)));
    seat.label = text::collapse_join(seat.label);
    // The id stands in before the duplicate check, so an unlabelled seat 7 clashes with another
    // seat labelled "7".
    if (seat.label.empty()) seat.label = std::to_string(seat.id);
    if (text::char_count(seat.label) > kSeatLabelMax)
      return unexpected(server::Error::refused(
          fmt::format("seat label \"{}\" is longer than {} characters", seat.label, kSeatLabelMax)));
    // Labels are compared in lower case, so "A1" and "a1" clash, but the stored label keeps its
    // case.
    auto lower = text::lower(seat.label);
    if (std::find(lowered.begin(), lowered.end(), lower) != lowered.end())
      return unexpected(server::Error::refused(fmt::format("seat label \"{}\" is used twice", seat.label)));
    lowered.push_back(std::move(lower));
  }
  for (auto& t : p.tables) {
    // Added in 64 bits, since in 32 bits 4294967295 + 2 would wrap to 1 and pass. A table may
    // touch the edge: at width 24, x 20 with w 4 fits and w 5 does not.
    if (t.w == 0 || t.h == 0 || std::uint64_t{t.x} + t.w > p.width || std::uint64_t{t.y} + t.h > p.height)
      return unexpected(server::Error::refused("a table is outside the plan or has no size"));
    t.label = text::collapse_join(t.label);
    if (text::char_count(t.label) > kTableLabelMax)
      return unexpected(
          server::Error::refused(fmt::format("table label is longer than {} characters", kTableLabelMax)));
  }
  return p;
}

expected<FloorStore, server::Error> open(const std::optional<std::filesystem::path>& folder) {
  FloorStore s;
  if (!folder) return s;
  auto c = db::open_server_db(*folder);
  KORVAN_TRY(c);
  KORVAN_TRY(load(s, **c));
  // The store gets the connection only once loading has succeeded; load is handed it directly
  // until then.
  s.db = std::move(*c);
  return s;
}

// Seat 0 means giving the seat up. Otherwise the result names the other fingerprint that lost the
// seat to this one, or is empty if the seat was free or already its own.
expected<std::optional<std::string>, server::Error> save_seat(FloorStore& s, const std::string& fingerprint,
                                                              std::string_view name, std::uint32_t seat) {
  if (seat == 0) {
    KORVAN_TRY(clear_seat(s, fingerprint));
    return std::optional<std::string>();
  }
  if (!has_seat(s.plan, seat)) return unexpected(server::Error::refused("no such seat"));
  std::optional<std::string> earlier;
  // holder_of returns a copy, so the fingerprint outlives the entry that clear_seat erases. A
  // holder saving its own seat again only refreshes the name.
  if (auto holder = holder_of(s, seat); holder && *holder != fingerprint) {
    KORVAN_TRY(clear_seat(s, *holder));
    earlier = std::move(*holder);
  }
  auto stored = truncate_chars(trim_white_space(name), kNameMax);
  if (s.db) {
    // The row is written before the map changes, so a failed write adds no entry that the database
    // lacks.
    KORVAN_TRY(s.db->query(kSaveSeat, {fingerprint, std::int64_t{seat}, stored}));
  }
  s.seats[fingerprint] = SeatEntry{seat, std::move(stored)};
  return earlier;
}

expected<void, server::Error> clear_seat(FloorStore& s, const std::string& fingerprint) {
  // A fingerprint without a seat in memory counts as success, and the database is not touched.
  if (s.seats.erase(fingerprint) == 0 || !s.db) return {};
  KORVAN_TRY(s.db->query(kClearSeat, {fingerprint}));
  return {};
}

// Has no way to report failure: if the write fails, a warning is logged and memory keeps the new
// name. An unchanged name costs no write.
void rename_seat(FloorStore& s, const std::string& fingerprint, const std::string& name) {
  auto it = s.seats.find(fingerprint);
  if (it == s.seats.end() || it->second.name == name) return;
  it->second.name = name;
  if (s.db) {
    if (auto q = s.db->query(kRename, {fingerprint, name}); !q)
      SPDLOG_WARN("saving seat name failed: {}", q.error().text());
  }
}

// Returns 0 for no seat, which cannot be mistaken for a real one because validate_plan refuses id
// 0.
std::uint32_t seat_of(const FloorStore& s, const std::string& fingerprint) {
  auto it = s.seats.find(fingerprint);
  return it == s.seats.end() ? 0 : it->second.seat;
}

// The map is keyed by fingerprint, so finding a holder by seat takes a scan.
std::optional<std::string> holder_of(const FloorStore& s, std::uint32_t seat) {
  for (auto& [fp, e] : s.seats)
    if (e.seat == seat) return fp;
  return std::nullopt;
}

std::vector<SeatRow> seats(const FloorStore& s) {
  std::vector<SeatRow> out;
  for (auto& [fp, e] : s.seats) out.push_back({fp, e.seat, e.name});
  // Seat number comes first; the fingerprint settles ties, so the order does not depend on the
  // map.
  std::sort(out.begin(), out.end(), [](const SeatRow& a, const SeatRow& b) {
    return std::tie(a.seat, a.fingerprint, a.name) < std::tie(b.seat, b.fingerprint, b.name);
  });
  return out;
}

// Replaces the plan and returns the fingerprints whose seats are not in the new one. Holders of
// ids that remain keep them, even if the seat has moved or changed its label.
expected<std::vector<std::string>, server::Error> set_plan(FloorStore& s, Plan plan) {
  if (s.db) {
    // One transaction: a failure leaves both the table and memory as they were.
    KORVAN_TRY(s.db->exec("BEGIN IMMEDIATE"));
    auto written = write_plan(*s.db, plan);
    if (written) {
      // A failed COMMIT is turned into a failed write, so both take the same path to the rollback.
      if (auto r = s.db->exec("COMMIT"); !r) written = unexpected(r.error());
    }
    if (!written) {
      (void)s.db->exec("ROLLBACK");
      // The caller gets the error that caused the rollback, whatever the rollback itself returned.
      return unexpected(written.error());
    }
  }
  // Memory changes only from here on, after the commit, so the early return above leaves it
  // untouched.
  auto ids = seat_ids(plan);
  std::vector<std::string> dropped;
  for (auto it = s.seats.begin(); it != s.seats.end();) {
    if (ids.contains(it->second.seat)) {
      ++it;
      continue;
    }
    // The key is copied before erase destroys it; erase then gives the next position, so the loop
    // does not advance by itself.
    dropped.push_back(it->first);
    it = s.seats.erase(it);
  }
  s.plan = std::move(plan);
  return dropped;
}

// An unknown seat gives an empty string, which no seat of a validated plan has as its label.
std::string seat_label(const FloorStore& s, std::uint32_t seat) {
  for (auto& e : s.plan.seats)
    if (e.id == seat) return e.label;
  return {};
}

// Carries only the layout; who holds which seat is not part of the message and comes from seats.
proto::FloorPlan plan_message(const Plan& plan) {
  proto::FloorPlan m;
  m.width = plan.width;
  m.height = plan.height;
  m.self_pick = plan.self_pick;
  for (auto& s : plan.seats) m.seats.push_back(proto::Seat{s.id, s.label, s.x, s.y});
  for (auto& t : plan.tables) m.tables.push_back(proto::FloorTable{t.x, t.y, t.w, t.h, t.label});
  return m;
}

}  // namespace korvan::floor
