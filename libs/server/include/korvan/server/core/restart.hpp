#pragma once
// The process-wide can-restart mark and the exit code that asks for a restart.

namespace korvan::server {

inline constexpr int kRestartExitCode = 75;

// Set only by the service layer once the service manager restarts a failed
// service; never cleared. Without it "server.restart" is refused.
void mark_can_restart();
bool can_restart();

}  // namespace korvan::server
