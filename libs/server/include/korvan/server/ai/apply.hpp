#pragma once
// The server's AI start: from ai.json and the key store to the running AI,
// its keys for the login, its look for the clients and its channels' flags.
#include <string>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/server/core/ai_control.hpp"
#include "korvan/server/records/error.hpp"

namespace korvan::server {
class Server;
}

namespace korvan::ai {

// Stops the running AI and starts it again from the saved settings. Whole
// starts run one at a time.
expected<void, server::Error> apply_settings(server::Server& s);
// The same for a caller that already holds the server's AI start lock.
expected<void, server::Error> apply_settings_held(server::Server& s);
// Flags exactly the listed channels while the AI runs, none otherwise.
void mark_channels(server::Server& s, bool running, const std::vector<std::string>& paths);
// Drops the running AI of a stopping server; its tasks end on their own.
void stop(server::Server& s);
// What the administration asks of the AI, for the server's control.
server::AiControl control();

}  // namespace korvan::ai
