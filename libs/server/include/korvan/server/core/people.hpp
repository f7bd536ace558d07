#pragma once
// Person operations that go through the medal and floor stores: each store
// call runs under its own lock, and everybody is told afterwards under the
// State lock. Rights are the callers' business.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/server/records/error.hpp"
#include "korvan/server/store/medals.hpp"

namespace korvan::server {

class Server;

expected<medals::MedalRecord, server::Error> give_medal(Server& s, const std::string& fingerprint,
                                                        std::string_view name, const medals::NewMedal& medal);
// The removed medal, or nothing when no medal has the id.
expected<std::optional<medals::MedalRecord>, server::Error> take_medal(Server& s, std::uint32_t id);
// Sets the medals of that person's connected sessions and tells everybody.
void refresh_medals(Server& s, const std::string& fingerprint);

// Seat 0 gives the seat up. Unless assigned by the administration, a seat
// whose holder is connected is refused with "seat_taken".
expected<void, server::Error> take_seat(Server& s, const std::string& fingerprint, std::string_view name,
                                        std::uint32_t seat, bool assigned);
// Sets the seat of those people's connected sessions from the floor store and tells everybody.
void refresh_seats(Server& s, const std::vector<std::string>& fingerprints);

}  // namespace korvan::server
