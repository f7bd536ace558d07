// Every name the page's calls are read with, in one place.
#include "korvan/bridge/names.hpp"

#include "tagged.hpp"

namespace korvan::bridge {

using json::Ctx;
using json::Need;
using json::Status;
using json::Value;

// Exact, case-sensitive linear scan that gives the position of the first match. read_enum turns
// this position into an enumerator, so the order of a table is part of its meaning.
std::optional<std::size_t> find_name(std::span<const std::string_view> table, std::string_view name) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i] == name) return i;
  return std::nullopt;
}

// Accepts two spellings of a name: the bare string "x", or an object whose single key is "x".
// `out` is written only on success, so a failed read leaves the caller's value as it was.
Status read_name(Ctx& c, const Value& v, std::span<const std::string_view> names, bool empty_object_is_unit,
                 std::size_t& out) {
  const std::string* name = nullptr;
  const Value* unit = nullptr;
  if (v.is_string()) {
    name = &v.as_string();
  } else if (v.is_object()) {
    // This check also guards the [0] accesses below: {} and {"a":null,"b":null} both stop here.
    if (v.as_object().size() != 1) return unexpected(c.invalid_value(v, "map with a single key"));
    name = &v.as_object()[0].key;
    unit = &v.as_object()[0].value;
  } else {
    return unexpected(c.invalid_type(v, "string or map"));
  }
  // `name` can't be null at this point, since the branch that sets nothing has returned. The name
  // is looked up before the value is checked, so {"nope": 5} is reported as an unknown variant and
  // not as a wrong type.
  auto i = find_name(names, *name);
  if (!i) return unexpected(json::Error{json::unknown_variant(*name, names)});
  // {"x": null} passes, {"x": 5} fails, and {"x": {}} passes only with empty_object_is_unit. The
  // bare string form leaves `unit` null and skips the check.
  if (unit && !unit->is_null() && !(empty_object_is_unit && unit->is_object() && unit->as_object().empty()))
    return unexpected(c.invalid_type(*unit, "unit"));
  out = *i;
  return {};
}

template <class E, std::size_t N>
Status read_enum(Ctx& c, const Value& v, const std::array<std::string_view, N>& names, bool empty_object_is_unit,
                 E& out) {
  std::size_t i = 0;
  auto st = read_name(c, v, names, empty_object_is_unit, i);
  if (!st) return st;
  // The index is below N, and the cast gives the enumerator with that value. E must therefore
  // count up from 0 in the order of `names`: index 2 becomes the enumerator whose value is 2.
  out = static_cast<E>(i);
  return {};
}

namespace {

using client::Audio;
using client::HostSettings;

Status read_mode(Ctx& c, const Value& v, Audio& a) { return read_enum(c, v, kAudioModeNames, false, a.mode); }
Status read_saver(Ctx& c, const Value& v, Audio& a) { return read_enum(c, v, kSaverNames, false, a.saver); }

// Keys are picked by position, so each index must stay beside the member it belongs to; inserting
// a key in kAudioKeys shifts all those after it. The two enum members go through their own
// readers, which know the name tables.
constexpr json::Field<Audio> kAudioFields[] = {
    rd<&Audio::input>(kAudioKeys[0], Need::optional),
    rd<&Audio::output>(kAudioKeys[1], Need::optional),
    rd<Audio>(kAudioKeys[2], Need::optional, &read_mode),
    rd<&Audio::threshold_db>(kAudioKeys[3], Need::optional),
    rd<&Audio::ptt_key>(kAudioKeys[4], Need::optional),
    rd<&Audio::ptt_label>(kAudioKeys[5], Need::optional),
    rd<&Audio::whisper_key>(kAudioKeys[6], Need::optional),
    rd<&Audio::whisper_label>(kAudioKeys[7], Need::optional),
    rd<&Audio::mute_keys>(kAudioKeys[8], Need::optional),
    rd<&Audio::mute_label>(kAudioKeys[9], Need::optional),
    rd<&Audio::deaf_keys>(kAudioKeys[10], Need::optional),
    rd<&Audio::deaf_label>(kAudioKeys[11], Need::optional),
    rd<&Audio::noise_suppression>(kAudioKeys[12], Need::optional),
    rd<&Audio::input_gain>(kAudioKeys[13], Need::optional),
    rd<&Audio::output_volume>(kAudioKeys[14], Need::optional),
    rd<&Audio::effect_sounds>(kAudioKeys[15], Need::optional),
    rd<Audio>(kAudioKeys[16], Need::optional, &read_saver),
};
constexpr json::Record<Audio> kAudio{"Audio", kAudioFields};

constexpr json::Field<HostSettings> kHostFields[] = {
    rd<&HostSettings::name>(kHostSettingsKeys[0], Need::optional),
    rd<&HostSettings::channels>(kHostSettingsKeys[1], Need::optional),
    rd<&HostSettings::port>(kHostSettingsKeys[2], Need::optional),
    rd<&HostSettings::open_router>(kHostSettingsKeys[3], Need::optional),
    rd<&HostSettings::hostname>(kHostSettingsKeys[4], Need::optional),
};
constexpr json::Record<HostSettings> kHost{"HostSettings", kHostFields};

}  // namespace


const json::Record<Audio>& audio_record() { return kAudio; }
const json::Record<HostSettings>& host_settings_record() { return kHost; }

// The way back from read_enum: the enumerator's value is the index. There is no range check, so
// the value must be one that the table covers.
std::string_view name_of(client::TalkMode m) { return kAudioModeNames[static_cast<std::size_t>(m)]; }
std::string_view name_of(client::Saver s) { return kSaverNames[static_cast<std::size_t>(s)]; }

}  // namespace korvan::bridge

namespace korvan::backend {
json::Status read_into(json::Ctx& c, const json::Value& v, SitePage& out) {
  return bridge::read_enum(c, v, bridge::kSitePageNames, false, out);
}
}  // namespace korvan::backend

namespace korvan::bossroom {
// Only here may the one key of the object form also hold an empty object.
json::Status read_into(json::Ctx& c, const json::Value& v, ServiceAction& out) {
  return bridge::read_enum(c, v, bridge::kServiceActionNames, true, out);
}
}  // namespace korvan::bossroom
