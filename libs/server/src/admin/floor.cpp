// The floor plan and who sits where; every answer is the whole floor.
#include <algorithm>

#include "groups.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/server/core/people.hpp"
#include "korvan/server/store/floor.hpp"
#include "korvan/server/store/store.hpp"
#include "person.hpp"
#include "korvan/server/records/admin.hpp"
#include "korvan/server/records/audit.hpp"

namespace korvan::admin {
namespace {

using server::State;

bool ascii_iequal(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as much of b as a is long. The casts are
  // needed since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The label asked for is trimmed and case is ignored, so " b4 " finds "B4". If two seats share a
// label, the first in plan order wins.
std::optional<std::uint32_t> seat_by_label(const std::vector<floor::Seat>& seats, std::string_view label) {
  auto l = trim_white_space(label);
  for (auto& seat : seats)
    if (ascii_iequal(seat.label, l)) return seat.id;
  return std::nullopt;
}

}  // namespace

// Copies what it needs from the floor, the store and the state in three separate steps, none
// nested in another, so no two of them are held at once here.
json::Value floor_json(Server& s) {
  struct Snapshot {
    floor::Plan plan;
    std::vector<floor::SeatRow> rows;
  };
  // Plan and seats from one moment.
  auto snap = s.with_floor([](floor::FloorStore& f) { return Snapshot{f.plan, floor::seats(f)}; });
  const auto& plan = snap.plan;
  auto& rows = snap.rows;
  // Sorting by seat, then fingerprint, then name gives the same floor the same answer each time.
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) {
    return std::tie(a.seat, a.fingerprint, a.name) < std::tie(b.seat, b.fingerprint, b.name);
  });
  // Builds a table indexed by rank id, so a role finds its color directly. Ranks with ids 0 and 3
  // give four entries, of which 1 and 2 are empty strings.
  auto colors = s.with_store([](store::Store& st) {
    std::vector<std::string> out;
    for (auto& r : st.ranks) {
      if (out.size() <= r.id) out.resize(r.id + 1);
      out[r.id] = r.color;
    }
    return out;
  });
  server::records::FloorAnswer out{plan, {}};
  s.with_state([&](State& st) {
    auto ids = st.sessions().ids();
    // One key may be connected more than once; with the ids in order, the session with the lowest
    // id stands for the person.
    std::sort(ids.begin(), ids.end());
    for (auto& row : rows) {
      const server::SessionEntry* e = nullptr;
      for (auto id : ids)
        if (auto* x = st.sessions().find(id); store::key_fingerprint(x->user.identity_key) == row.fingerprint) {
          e = x;
          break;
        }
      // A connected person's present display name goes before the name kept with the seat.
      server::records::FloorOccupant o{row.seat, row.fingerprint, e ? e->user.display_name : row.name};
      if (e) o.session = e->id;
      o.online = e != nullptr;
      o.talking = e && e->talking(st.clock().now());
      o.muted = e && (e->user.self_mute || e->user.server_mute);
      // The bound check matters because a role may lie beyond the last rank; such a person gets no
      // color from here.
      if (e && e->user.role < colors.size()) o.color = colors[e->user.role];
      out.occupants.push_back(std::move(o));
    }
  });
  return out.to_json();
}

Result on(Ctx& ctx, const Command::FloorGet&) { return floor_json(ctx.server); }

// The plan is validated before the store is touched, so a bad plan changes nothing. Seats are
// refreshed before the new plan is broadcast, and the black-box line holds only the numbers of
// seats and tables.
Result on(Ctx& ctx, const Command::FloorSet& a) {
  auto& s = ctx.server;
  auto plan = floor::validate_plan(a.plan);
  if (!plan) return fail(Code::invalid, plan.error().text());
  auto unseated = s.with_floor([&](floor::FloorStore& f) { return floor::set_plan(f, *plan); });
  if (!unseated) return fail(Code::invalid, unseated.error().text());
  server::refresh_seats(s, *unseated);
  auto message = floor::plan_message(*plan);
  s.with_state([&](State& st) { state::broadcast(st, message); });
  record_change(ctx, server::records::FloorChange{plan->seats.size(), plan->tables.size()}.to_json());
  return floor_json(s);
}

// A label that is not blank goes before the seat number, even when both are given. With neither,
// seat 0 is passed on to take_seat, which has the last word on it.
Result on(Ctx& ctx, const Command::FloorSeat& a) {
  auto& s = ctx.server;
  auto who = resolve_person(s, a.session, a.fingerprint);
  if (!who) return unexpected(who.error());
  if (!*who) return fail(Code::invalid, "give a session or fingerprint");
  std::uint32_t seat = a.seat.value_or(0);
  if (a.label && !trim_white_space(*a.label).empty()) {
    auto found = s.with_floor([&](floor::FloorStore& f) { return seat_by_label(f.plan.seats, *a.label); });
    if (!found) return fail(Code::not_found, "no seat with that label");
    seat = *found;
  }
  if (auto taken = server::take_seat(s, (*who)->fingerprint, (*who)->name, seat, true); !taken)
    return fail(Code::invalid, taken.error().text());
  // Read after the move, from the plan as it then stands, so the record names the seat by its
  // label instead of its number.
  auto label = s.with_floor([&](floor::FloorStore& f) { return floor::seat_label(f, seat); });
  record_change(ctx, server::records::PersonChange{.name = (*who)->name, .seat = label}.to_json());
  return floor_json(s);
}


}  // namespace korvan::admin
