/*
 * Changes medals and seats in their stores, then brings the live state into line with them. The
 * store is written first; a refresh then reads it again and hands the result to the State, so what
 * is shown comes from what was saved. A refresh leaves the store before it enters the State, and
 * the two are never nested here.
 */
#include "korvan/server/core/people.hpp"

#include <map>
#include <set>

#include "korvan/server/core/server.hpp"
#include "korvan/server/store/floor.hpp"
#include "korvan/server/store/medals.hpp"

namespace korvan::server {
namespace {

proto::Medal medal_message(const medals::MedalRecord& m) {
  return proto::Medal{m.id, m.title, m.icon, m.event, m.date_ms, m.given_by};
}

}  // namespace

expected<medals::MedalRecord, server::Error> give_medal(Server& s, const std::string& fingerprint,
                                                        std::string_view name, const medals::NewMedal& medal) {
  auto given = s.with_medals([&](medals::MedalStore& st) { return medals::give(st, fingerprint, name, medal); });
  if (given) refresh_medals(s, fingerprint);
  return given;
}

expected<std::optional<medals::MedalRecord>, server::Error> take_medal(Server& s, std::uint32_t id) {
  auto taken = s.with_medals([&](medals::MedalStore& st) { return medals::take(st, id); });
  // Success may still carry no medal, and then there is no fingerprint to refresh.
  if (taken && *taken) refresh_medals(s, (*taken)->fingerprint);
  return taken;
}

// Reads the person's whole list again instead of patching it, so it serves giving and taking
// alike.
void refresh_medals(Server& s, const std::string& fingerprint) {
  std::vector<proto::Medal> list;
  s.with_medals([&](medals::MedalStore& st) {
    for (auto& m : medals::of(st, fingerprint)) list.push_back(medal_message(m));
  });
  s.with_state([&](State& st) { state::set_medals(st, fingerprint, list); });
}

expected<void, server::Error> take_seat(Server& s, const std::string& fingerprint, std::string_view name,
                                        std::uint32_t seat, bool assigned) {
  // Seat 0 and an assigned seat skip the check; an assigned one goes through even while its holder
  // is connected.
  bool check = seat != 0 && !assigned;
  // Who is connected is read first (State before floor); the holder is then
  // checked and the seat saved under one floor lock, so two takers of one
  // free seat cannot both pass the check.
  std::set<std::string> connected;
  if (check) connected = s.with_state([](State& st) { return state::connected_fingerprints(st); });
  auto saved = s.with_floor([&](floor::FloorStore& st) -> expected<std::optional<std::string>, server::Error> {
    if (check) {
      // Only a connected holder blocks the seat. If A holds seat 4, B is refused while A is
      // connected, but gets as far as the save once A has left. Taking one's own seat again
      // passes.
      auto holder = floor::holder_of(st, seat);
      if (holder && *holder != fingerprint && connected.contains(*holder))
        return unexpected(Error::of(Error::Kind::seat_taken));
    }
    return floor::save_seat(st, fingerprint, name, seat);
  });
  KORVAN_TRY(saved);
  // The save may name a second fingerprint, whose seat in the live state must be refreshed as
  // well.
  std::vector<std::string> changed{fingerprint};
  if (*saved) changed.push_back(**saved);
  refresh_seats(s, changed);
  return {};
}

void refresh_seats(Server& s, const std::vector<std::string>& fingerprints) {
  std::map<std::string, std::uint32_t> seats;
  s.with_floor([&](floor::FloorStore& st) {
    for (auto& fp : fingerprints) seats[fp] = floor::seat_of(st, fp);
  });
  s.with_state([&](State& st) { state::set_seats(st, seats); });
}

}  // namespace korvan::server
