/*
 * Gives fixed answers to page calls without touching the backend or the request: an error for the
 * calls that are not available, and null for the one that needs no work. The functions have the
 * same signatures as those in session_calls.cpp and settings_calls.cpp, so a program that linked
 * these files together would define them twice.
 */
#include "calls.hpp"

namespace korvan::backend {

namespace {
// The text becomes the error of the Answer, so the page sees a failed call and not an empty
// success.
Answer not_yet() { return unexpected(std::string("not available in this build")); }
}  // namespace

Answer init(app::Backend&, const req::Init&) { return not_yet(); }
Answer attention(app::Backend&, const req::Attention&) { return json::Value(nullptr); }
Answer devices(app::Backend&, const req::Devices&) { return not_yet(); }
Answer connect(app::Backend&, const req::Connect&) { return not_yet(); }
Answer client(app::Backend&, const req::Client&) { return not_yet(); }
Answer save_audio(app::Backend&, const req::SaveAudio&) { return not_yet(); }
Answer set_volume(app::Backend&, const req::SetVolume&) { return not_yet(); }
Answer set_language(app::Backend&, const req::SetLanguage&) { return not_yet(); }
Answer test(app::Backend&, const req::Test&) { return not_yet(); }
Answer forget(app::Backend&, const req::Forget&) { return not_yet(); }
Answer set_password(app::Backend&, const req::SetPassword&) { return not_yet(); }
Answer identity_export(app::Backend&, const req::IdentityExport&) { return not_yet(); }
Answer identity_import(app::Backend&, const req::IdentityImport&) { return not_yet(); }
Answer history_load(app::Backend&, const req::HistoryLoad&) { return not_yet(); }
Answer history_save(app::Backend&, const req::HistorySave&) { return not_yet(); }
Answer history_clear(app::Backend&, const req::HistoryClear&) { return not_yet(); }
Answer set_hide_chat(app::Backend&, const req::SetHideChat&) { return not_yet(); }
Answer set_chat_history(app::Backend&, const req::SetChatHistory&) { return not_yet(); }

}  // namespace korvan::backend
