// Settings the page changes directly, remembered servers and chat history.
#include "calls.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/bridge/records.hpp"
#include "korvan/client/address_file.hpp"
#include "korvan/client/secrets.hpp"

namespace korvan::backend {

using json::Value;

namespace {

// A failed save changes nothing in memory and is not the page's concern.
void save(const app::Backend& b) { (void)b.settings.save(b.data_dir); }

Answer done(const expected<void, client::Error>& r) {
  if (!r) return unexpected(desktop::Error::failed(r.error().text()));
  return Value(nullptr);
}

}  // namespace

Answer set_language(app::Backend& b, const req::SetLanguage& r) {
  b.settings.language = r.language;
  save(b);
  return Value(nullptr);
}

// Removes the saved password and the server's pinned key, then saves the settings. A failure to
// remove the pin is ignored. The reply is the list of recent servers as it now stands, for the
// page to show.
Answer forget(app::Backend& b, const req::Forget& r) {
  client::saved_password_remove(b.settings, b.data_dir, r.address);
  auto pins = client::AddressFile::known_servers(b.data_dir);
  (void)pins.remove(trim_white_space(r.address));
  save(b);
  return bridge::recent_json(b.settings.recent);
}

Answer set_password(app::Backend& b, const req::SetPassword& r) {
  const auto set = client::saved_password_set(b.settings, b.data_dir, trim_white_space(r.address), r.password);
  // Returns before the settings are written, so a password that could not be stored does not reach
  // the settings file.
  if (!set) return unexpected(desktop::Error::failed(set.error().text()));
  save(b);
  return bridge::recent_json(b.settings.recent);
}

Answer history_load(app::Backend& b, const req::HistoryLoad& r) {
  auto h = client::history_load(b.data_dir, r.server);
  // No history to give is an ordinary case: the page gets null, not an error.
  return h ? Value(std::move(*h)) : Value(nullptr);
}

Answer history_save(app::Backend& b, const req::HistorySave& r) {
  return done(client::history_save(b.data_dir, r.server, r.data));
}

Answer history_clear(app::Backend& b, const req::HistoryClear&) { return done(client::history_clear(b.data_dir)); }

Answer set_hide_chat(app::Backend& b, const req::SetHideChat& r) {
  b.settings.hide_chat = r.hide;
  save(b);
  return Value(nullptr);
}

Answer set_chat_history(app::Backend& b, const req::SetChatHistory& r) {
  // Stored the other way round: keep = false sets forget_chat to true.
  b.settings.forget_chat = !r.keep;
  save(b);
  // Turning history off also deletes what is stored, for all servers and not just the current one.
  // The setting is saved first, so if the deletion fails the page gets an error but the choice
  // stands.
  if (!r.keep) return done(client::history_clear(b.data_dir));
  return Value(nullptr);
}

}  // namespace korvan::backend
