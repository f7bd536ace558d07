#pragma once
// "status": the running server at this moment, as one object built under
// the State lock so that the counts, the name and the session flags agree.
#include <optional>
#include <string>

#include "korvan/base/json.hpp"

namespace korvan::server {
class Server;
}

namespace korvan::admin {

using LanLookup = std::optional<std::string> (*)();

// Never fails. `lan` finds this PC's LAN address; tests give their own.
json::Value status_json(server::Server& server, LanLookup lan = nullptr);

// What the listing and relay tasks keep, with exactly the keys status
// shows; the records of a server that runs neither task are empty ones.
struct TaskRecords {
  json::Value listing;
  json::Value relay;
};
// Takes each task's own small lock; may be called under the State lock.
TaskRecords task_records(server::Server& server);

}  // namespace korvan::admin
