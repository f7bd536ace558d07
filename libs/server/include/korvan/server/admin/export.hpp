#pragma once
// The server's setup as one document: permanent channels, ranks and custom
// roles, members and medals, as "setup.export" answers it and the setup
// files are written from it.
#include <cstdint>
#include <string>
#include <vector>

#include "korvan/server/records/setup.hpp"
#include "korvan/server/store/store.hpp"

namespace korvan::server {
class Server;
class State;
}  // namespace korvan::server

namespace korvan::store {
struct Store;
}

namespace korvan::admin {

// Never fails; every part is present, possibly empty.
server::records::Setup build_setup(server::Server& server);

// The rows of the permanent channels with these paths, under the State lock;
// the rank and custom role names come from `store`.
std::vector<server::records::ChannelRow> channel_rows(const server::State& state, const store::Store& store,
                                                      const std::vector<std::string>& paths);

// The UTC calendar date of a Unix time in ms, "YYYY-MM-DD"; any u64 is a date.
std::string utc_date(std::uint64_t unix_ms);

}  // namespace korvan::admin
