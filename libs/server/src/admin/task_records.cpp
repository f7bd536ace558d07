// The public-listing and relay records as "status" writes them.
#include "korvan/server/admin/status.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/core/relay_status.hpp"

namespace korvan::admin {

TaskRecords task_records(server::Server& s) {
  return {s.listing_status().to_json(), s.relay_status().to_json()};
}

}  // namespace korvan::admin
