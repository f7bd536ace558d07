/*
 * Declares one function per call, all of one shape: the backend, then the request type of that
 * call, with an Answer as result. The table in execute.cpp takes them as template arguments by
 * exactly this signature, so a changed parameter or return type stops the build there. Through the
 * backend a call sees what earlier ones left, as save_audio does with the echo choice kept by
 * test.
 */
#pragma once
// The handlers of the calls that change the window's own state: the session,
// settings, the audio test, the identity, chat history, the hosted server
// and the update calls.
#include "korvan/backend/execute.hpp"

namespace korvan::backend {

Answer init(app::Backend& b, const req::Init& r);
Answer attention(app::Backend& b, const req::Attention& r);
Answer devices(app::Backend& b, const req::Devices& r);
Answer connect(app::Backend& b, const req::Connect& r);
Answer client(app::Backend& b, const req::Client& r);
Answer save_audio(app::Backend& b, const req::SaveAudio& r);
// The volume is held between 0 and 2; NaN becomes 0, and a value within a hair of 1 erases the
// stored entry.
Answer set_volume(app::Backend& b, const req::SetVolume& r);
Answer set_language(app::Backend& b, const req::SetLanguage& r);
Answer test(app::Backend& b, const req::Test& r);
Answer forget(app::Backend& b, const req::Forget& r);
Answer set_password(app::Backend& b, const req::SetPassword& r);
Answer host_start(app::Backend& b, const req::HostStart& r);
Answer host_stop(app::Backend& b, const req::HostStop& r);
// Ports below 1024 are refused: 1023 gives the error "port", 1024 passes.
Answer host_port(app::Backend& b, const req::HostPort& r);
Answer service_server(app::Backend& b, const req::ServiceServer& r);
Answer host_password(app::Backend& b, const req::HostPassword& r);
Answer check_update(app::Backend& b, const req::CheckUpdate& r);
Answer host_reach(app::Backend& b, const req::HostReach& r);
Answer party_count(app::Backend& b, const req::PartyCount& r);
Answer identity_export(app::Backend& b, const req::IdentityExport& r);
Answer identity_import(app::Backend& b, const req::IdentityImport& r);
Answer history_load(app::Backend& b, const req::HistoryLoad& r);
Answer history_save(app::Backend& b, const req::HistorySave& r);
Answer history_clear(app::Backend& b, const req::HistoryClear& r);
Answer update_status(app::Backend& b, const req::UpdateStatus& r);
Answer update_now(app::Backend& b, const req::UpdateNow& r);
Answer update_settings(app::Backend& b, const req::UpdateSettings& r);
Answer in_call(app::Backend& b, const req::InCall& r);
Answer set_hide_chat(app::Backend& b, const req::SetHideChat& r);
Answer set_chat_history(app::Backend& b, const req::SetChatHistory& r);

}  // namespace korvan::backend
