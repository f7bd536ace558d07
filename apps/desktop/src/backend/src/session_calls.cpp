// The first call, the device list and the voice session.
#include "calls.hpp"
#include "korvan/backend/shared_steps.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/bridge/records.hpp"
#include "korvan/client/links.hpp"
#include "korvan/client/secrets.hpp"
#include "korvan/client/session_end.hpp"
#include "korvan/desktop/entry.hpp"
#include "korvan/desktop/log.hpp"
#include "korvan/desktop/status.hpp"
#include "korvan/platform/audio_streams.hpp"
#include "korvan/platform/keys.hpp"

namespace korvan::backend {

using json::Value;

namespace {

Value optional_text(const std::optional<std::string>& t) { return t ? Value(*t) : Value(nullptr); }

// An empty list becomes an empty array, not null.
Value text_list(const std::vector<std::string>& items) {
  Value v = Value::array();
  for (const auto& s : items) v.push(Value(s));
  return v;
}

// The address the host panel joins by, byte for byte.
bool is_own_server(const app::Backend& b, std::string_view address) {
  return b.host && b.host->stored().local_address == address;
}

}  // namespace

Value devices_json(const app::Backend& b) {
  // The backend's own audio comes first, PulseAudio otherwise. The local pointer keeps either one
  // alive while the devices are read.
  std::shared_ptr<platform::AudioBackend> sound = b.audio;
  if (!sound) sound = platform::pulse_backend();
  const auto d = platform::audio_devices(*sound);
  Value v = Value::object();
  v.set("default_input", optional_text(d.default_input));
  v.set("default_output", optional_text(d.default_output));
  v.set("inputs", text_list(d.inputs));
  v.set("outputs", text_list(d.outputs));
  return v;
}

// Creates the identity if the folder has none yet, so merely looking at it can write to the
// folder. Only forms of the public key go to the page.
Answer identity_view(const std::filesystem::path& folder) {
  const auto id = client::identity_load_or_create(folder);
  if (!id) return unexpected(desktop::Error::failed(id.error().text()));
  Value v = Value::object();
  v.set("fingerprint", identity::fingerprint(id->public_key()));
  v.set("short", identity::short_fingerprint(id->public_key()));
  return v;
}

Value current_host_status(const app::Backend& b) {
  return bridge::host_status_json(desktop::current_host_status(b.host.get(), b.last_host_error));
}

// The default way to start a session; connect uses it when the backend carries no session_start of
// its own.
client::SessionHandle start_session(client::SessionConfig config, client::Settings settings, client::EventSink sink,
                                    std::shared_ptr<platform::AudioBackend> audio) {
  client::SessionOptions options;
  options.audio = std::move(audio);
  return client::SessionHandle::spawn(std::move(config), std::move(settings), std::move(sink), std::move(options));
}

// Gathers in one reply what the page needs to draw its first view. An identity that can be neither
// loaded nor created fails the whole call, so it is asked for before the rest is collected.
Answer init(app::Backend& b, const req::Init&) {
  auto identity = identity_view(b.data_dir);
  if (!identity) return identity;
  Value v = Value::object();
  v.set("version", std::string(client::kClientVersion));
  v.set("settings", bridge::settings_json(b.settings));
  v.set("devices", devices_json(b));
  // Push-to-talk reads the keyboard through X11; without a display it cannot.
  v.set("ptt_supported", platform::key_state_available());
  v.set("host", current_host_status(b));
  v.set("connected", b.connection.has_value());
  v.set("identity", std::move(*identity));
  v.set("open_link", optional_text(desktop::find_open_link()));
  v.set("resume", desktop::has_resume_arg());
  return v;
}

Answer attention(app::Backend&, const req::Attention&) { return Value(nullptr); }

Answer devices(app::Backend& b, const req::Devices&) { return devices_json(b); }

// Works out the address, checks the input, ends the old session, picks a password and starts the
// new session. The null reply only says that the session was started; how it fares arrives through
// the session's sink.
Answer connect(app::Backend& b, const req::Connect& r) {
  client::SessionConfig config;
  bool link_with_invite = false;
  // A link can bring the server's key and an invite besides the address. Text that is no link is
  // taken as a plain address, without the white space around it.
  if (auto link = client::parse_link(r.address)) {
    config.address = std::move(link->address);
    config.server_key = std::move(link->key);
    config.invite_code = std::move(link->invite);
    link_with_invite = config.invite_code.has_value();
  } else {
    config.address = std::string(trim_white_space(r.address));
  }
  config.name = std::string(trim_white_space(r.name));
  // Both checks come before the old session is dropped, so a refused address or name leaves a
  // running session alone.
  if (config.address.empty()) return unexpected(desktop::Error::refused("address"));
  if (config.name.empty()) return unexpected(desktop::Error::refused("name"));

  // The old session is told to end and is not waited for.
  b.connection.reset();

  const bool own = is_own_server(b, config.address);
  // The first match wins: a typed password, then the one in use by the server on this PC, then the
  // saved one if the page asked for it. The typed one is used as it is, spaces included. If none
  // applies, the password stays unset.
  if (!r.password.empty())
    config.password = r.password;
  else if (own)
    config.password = b.password_in_use;
  else if (r.use_saved)
    config.password = client::saved_password_load(b.data_dir, config.address);
  desktop::app_log("connect: " + std::string(app::route_name(config.address, own)));

  config.data_dir = b.data_dir;
  config.client = "korvan-app";
  // An invite decides for itself where the user lands, so with one the channel keeps its default.
  if (!link_with_invite) config.join_channel = 2;
  config.with_audio = true;

  // The same number goes to the sink and into the connection, so late events of the old session,
  // which may still be ending, can be told from those of the new one.
  const std::uint64_t serial = b.next_serial++;
  // Copied now because the config is moved into the session below, while the connection record
  // still needs these values.
  std::string address = config.address, name = config.name;
  std::optional<std::string> password = config.password;
  auto sink = b.session_sink(serial);
  auto handle = b.session_start ? b.session_start(std::move(config), b.settings, std::move(sink))
                                : start_session(std::move(config), b.settings, std::move(sink), b.audio);
  b.connection.emplace(
      app::Connection{std::move(address), std::move(name), std::move(password), r.remember, serial, std::move(handle)});
  b.remember = r.remember;
  return Value(nullptr);
}

// Without a session the command is dropped and the reply is still null, so the page cannot tell
// from it whether anything was sent.
Answer client(app::Backend& b, const req::Client& r) {
  if (b.connection) b.connection->handle.send(r.command);
  return Value(nullptr);
}

}  // namespace korvan::backend
