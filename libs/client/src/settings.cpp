/*
 * Turns the settings records into JSON text and back, and loads and saves that text in a folder.
 * Each record has a static field table, which the generic JSON code uses for reading and for
 * writing; the two enums and the volume map have converters of their own. Loading falls back to
 * default settings when the file cannot be read or parsed, so a caller gets a usable value without
 * an error path. Saving does report its errors.
 */
#include "korvan/client/settings.hpp"

#include <cerrno>
#include <cstdlib>

#include "korvan/base/files.hpp"
#include "korvan/base/json_read.hpp"
#include "korvan/base/utf8.hpp"

KORVAN_RECORD(korvan::client::Audio)
KORVAN_RECORD(korvan::client::Recent)
KORVAN_RECORD(korvan::client::HostSettings)
KORVAN_RECORD(korvan::client::Settings)

namespace korvan::client {
namespace {

using json::Ctx;
using json::Layout;
using json::Status;
using json::Value;

// The position in each array is the enumerator's numeric value, in both directions. The order here
// must follow the enum, and a new enumerator needs its name at the same position.
constexpr std::string_view kModeNames[] = {"voice", "push_to_talk", "always"};
constexpr std::string_view kSaverNames[] = {"auto", "on", "off"};

// A unit variant: its name, or an object holding the name as its one key with null.
template <class E, std::size_t N>
Status read_variant(Ctx& c, const Value& v, const std::string_view (&names)[N], E& out) {
  // Points into `v`, so no string is copied; it is used only while `v` is alive.
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.as_string();
  } else if (v.is_object() && v.as_object().size() == 1 && v.as_object()[0].value.is_null()) {
    name = &v.as_object()[0].key;
  } else {
    return unexpected(c.invalid_type(v, "a variant name"));
  }
  for (std::size_t i = 0; i < N; ++i)
    if (*name == names[i]) {
      // For "push_to_talk" the loop stops at i = 1 and stores the enumerator with value 1. `out`
      // is untouched when no name matches.
      out = static_cast<E>(i);
      return {};
    }
  return unexpected(c.about(v, json::unknown_variant(*name, names)));
}

}  // namespace

// These overloads live beside the enums so that argument-dependent lookup finds them from the JSON
// code.
Status read_into(Ctx& c, const Value& v, TalkMode& out) { return read_variant(c, v, kModeNames, out); }
Status read_into(Ctx& c, const Value& v, Saver& out) { return read_variant(c, v, kSaverNames, out); }
// Indexes the name table without a range check: the value must be one of the named enumerators.
Value to_value(TalkMode m, Layout) { return Value(kModeNames[static_cast<std::size_t>(m)]); }
Value to_value(Saver s, Layout) { return Value(kSaverNames[static_cast<std::size_t>(s)]); }

}  // namespace korvan::client

namespace korvan::json {

// Volumes by fingerprint: a later duplicate key wins, as the file may have been edited by hand.
Status read_into(Ctx& c, const Value& v, std::map<std::string, float>& out) {
  if (!v.is_object()) return unexpected(c.invalid_type(v, "a map"));
  // Old entries go first, so the result holds only what the file says. When a value fails to read,
  // `out` keeps the entries read before it.
  out.clear();
  for (const auto& m : v.as_object()) {
    float f = 0;
    auto st = read_into(c, m.value, f);
    if (!st) return st;
    // Assignment through [] is what lets the later duplicate win; emplace would keep the first.
    out[m.key] = f;
  }
  return {};
}

// The map iterates in key order, so equal volumes give the same text on each save.
Value to_value(const std::map<std::string, float>& volumes, Layout layout) {
  Value obj = Value::object();
  for (const auto& [k, f] : volumes) obj.push(k, to_value(f, layout));
  return obj;
}

using client::Audio;
using client::HostSettings;
using client::Recent;
using client::Settings;

// The table and the record are function statics: built on the first call, then shared by reference
// for the rest of the program.
const Record<Audio>& record_of<Audio>::get() {
  static const Field<Audio> fields[] = {
      field<&Audio::input>("input", Need::optional),
      field<&Audio::output>("output", Need::optional),
      field<&Audio::mode>("mode", Need::optional),
      field<&Audio::threshold_db>("threshold_db", Need::optional),
      field<&Audio::ptt_key>("ptt_key", Need::optional),
      field<&Audio::ptt_label>("ptt_label", Need::optional),
      field<&Audio::whisper_key>("whisper_key", Need::optional),
      field<&Audio::whisper_label>("whisper_label", Need::optional),
      field<&Audio::mute_keys>("mute_keys", Need::optional),
      field<&Audio::mute_label>("mute_label", Need::optional),
      field<&Audio::deaf_keys>("deaf_keys", Need::optional),
      field<&Audio::deaf_label>("deaf_label", Need::optional),
      field<&Audio::noise_suppression>("noise_suppression", Need::optional),
      field<&Audio::input_gain>("input_gain", Need::optional),
      field<&Audio::output_volume>("output_volume", Need::optional),
      field<&Audio::effect_sounds>("effect_sounds", Need::optional),
      field<&Audio::saver>("saver", Need::optional),
  };
  static const Record<Audio> rec{"Audio", fields};
  return rec;
}

const Record<Recent>& record_of<Recent>::get() {
  static const Field<Recent> fields[] = {
      field<&Recent::address>("address", Need::required),
      field<&Recent::server_name>("server_name", Need::optional),
      field<&Recent::has_password>("has_password", Need::optional),
  };
  static const Record<Recent> rec{"Recent", fields};
  return rec;
}

const Record<HostSettings>& record_of<HostSettings>::get() {
  static const Field<HostSettings> fields[] = {
      field<&HostSettings::name>("name", Need::optional),
      field<&HostSettings::channels>("channels", Need::optional),
      field<&HostSettings::port>("port", Need::optional),
      field<&HostSettings::open_router>("open_router", Need::optional),
      field<&HostSettings::hostname>("hostname", Need::optional),
  };
  static const Record<HostSettings> rec{"HostSettings", fields};
  return rec;
}

const Record<Settings>& record_of<Settings>::get() {
  static const Field<Settings> fields[] = {
      field<&Settings::name>("name", Need::optional),
      field<&Settings::audio>("audio", Need::optional),
      field<&Settings::volumes>("volumes", Need::optional),
      field<&Settings::recent>("recent", Need::optional),
      field<&Settings::host>("host", Need::optional),
      field<&Settings::language>("language", Need::optional),
      field<&Settings::forget_chat>("forget_chat", Need::optional),
      field<&Settings::hide_chat>("hide_chat", Need::optional),
  };
  static const Record<Settings> rec{"Settings", fields};
  return rec;
}

}  // namespace korvan::json

namespace korvan::client {

std::string Settings::to_text() const {
  return json::pretty(json::to_value(*this, json::Layout::file));
}

// Gives nullopt both for text that is not UTF-8 and for JSON that does not fit the record; the
// caller cannot tell the two apart.
std::optional<Settings> Settings::from_text(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  auto r = json::read_text<Settings>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

Settings Settings::load(const std::filesystem::path& folder) {
  const auto path = folder / kSettingsFile;
  auto text = files::read_file(path);
  if (!text) {
    // A missing file is the normal first start and leaves nothing to keep. After other read errors
    // the file is set aside, because the next `save` writes to the same path. A failure to set it
    // aside is ignored, and defaults are returned either way.
    if (text.error().kind != files::Error::Kind::missing) (void)files::keep_bad(path);
    return {};
  }
  auto s = from_text(*text);
  if (!s) {
    (void)files::keep_bad(path);
    return {};
  }
  return std::move(*s);
}

expected<void, Error> Settings::save(const std::filesystem::path& folder) const {
  // The folder has to exist before the file can be written into it, so a failure here ends the
  // save early.
  if (auto d = files::private_dir(folder); !d) return unexpected(Error::io(d.error()));
  if (auto w = files::write_atomic(folder / kSettingsFile, to_text()); !w) return unexpected(Error::io(w.error()));
  return {};
}

// Moves the address to the front of the list: with [A, B], remembering B gives [B, A], with B's
// server name replaced by the new one.
void Settings::remember_recent(std::string_view address, std::string_view server_name) {
  bool has_password = false;
  // The password flag is not a parameter, so it is carried over from the old entry. This must
  // happen before the erase below; an address not yet listed starts with false.
  for (const auto& r : recent)
    if (r.address == address) {
      has_password = r.has_password;
      break;
    }
  std::erase_if(recent, [&](const Recent& r) { return r.address == address; });
  recent.insert(recent.begin(), Recent{std::string(address), std::string(server_name), has_password});
  // Drops entries from the end, which are the ones remembered longest ago.
  if (recent.size() > kMaxRecent) recent.resize(kMaxRecent);
}

// Uses find, so asking for an unknown fingerprint adds no entry; such a user plays at 1.0.
float Settings::volume_for(std::string_view fingerprint) const {
  auto it = volumes.find(std::string(fingerprint));
  return it == volumes.end() ? 1.0f : it->second;
}

}  // namespace korvan::client
