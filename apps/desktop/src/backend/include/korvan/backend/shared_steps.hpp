#pragma once
// Steps that several calls share, and that the problem report and the setup
// export use as well.
#include <filesystem>
#include <string_view>

#include "korvan/app/backend.hpp"
#include "korvan/backend/execute.hpp"
#include "korvan/platform/audio_device.hpp"

namespace korvan::backend {

// {"default_input", "default_output", "inputs", "outputs"} of the backend's
// sound devices.
json::Value devices_json(const app::Backend& b);
// {"fingerprint", "short"} of the identity in `folder`, made when missing.
Answer identity_view(const std::filesystem::path& folder);
// The host status as the page sees it: in this build always a stopped host
// carrying the last host error.
json::Value current_host_status(const app::Backend& b);
// The first path in `folder` with nothing at it: "stem.ext", then
// "stem (2).ext", "stem (3).ext", ...; an empty `ext` adds no dot.
std::filesystem::path free_path(const std::filesystem::path& folder, std::string_view stem, std::string_view ext);

// The korvan-session thread (2 MiB stack) for one session.
client::SessionHandle start_session(client::SessionConfig config, client::Settings settings,
                                    client::EventSink sink, std::shared_ptr<platform::AudioBackend> audio = {});
// Starts the microphone test with the settings' devices, then stops a test
// that still runs (waiting for it) and keeps the new one.
void start_audio_test(app::Backend& b, bool echo);
// Stops the running test, if any, and waits for its thread.
void stop_audio_test(app::Backend& b);

}  // namespace korvan::backend
