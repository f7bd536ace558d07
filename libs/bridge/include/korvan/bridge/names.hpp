#pragma once
// The names the page's calls are read with: the client command tags, the keys
// of the records read from the page, and the small enumerations.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "korvan/base/json_read.hpp"
#include "korvan/client/settings.hpp"

namespace korvan::backend {
// The key "page" of "open_site".
enum class SitePage : std::uint8_t { tool, donate };
json::Status read_into(json::Ctx& c, const json::Value& v, SitePage& out);
}  // namespace korvan::backend

namespace korvan::bossroom {
// The key "action" of the Boss Room call "service".
enum class ServiceAction : std::uint8_t { status, start, stop };
json::Status read_into(json::Ctx& c, const json::Value& v, ServiceAction& out);
}  // namespace korvan::bossroom

namespace korvan::bridge {

inline constexpr std::array<std::string_view, 26> kCommandTags = {
    "trust",        "join",        "set_whisper",     "push_to_whisper", "create_channel", "chat",
    "kick",         "move_user",   "ban",             "admit",           "private_chat",   "announce",
    "create_invite", "give_medal", "take_seat",       "take_medal",      "set_priority",   "set_custom_role",
    "set_role",     "send_image",  "set_mute",        "set_deaf",        "set_volume",     "audio",
    "push_to_talk", "disconnect",
};
inline constexpr std::array<std::string_view, 17> kAudioKeys = {
    "input",      "output",     "mode",      "threshold_db",      "ptt_key",    "ptt_label",
    "whisper_key", "whisper_label", "mute_keys", "mute_label",     "deaf_keys",  "deaf_label",
    "noise_suppression", "input_gain", "output_volume", "effect_sounds", "saver",
};
inline constexpr std::array<std::string_view, 5> kHostSettingsKeys = {"name", "channels", "port", "open_router", "hostname"};
inline constexpr std::array<std::string_view, 5> kConnectKeys = {"address", "name", "password", "remember", "use_saved"};
inline constexpr std::array<std::string_view, 3> kAudioModeNames = {"voice", "push_to_talk", "always"};
inline constexpr std::array<std::string_view, 3> kSaverNames = {"auto", "on", "off"};
inline constexpr std::array<std::string_view, 2> kSitePageNames = {"tool", "donate"};
inline constexpr std::array<std::string_view, 3> kServiceActionNames = {"status", "start", "stop"};

// The position of a name in a table, exactly and case-sensitively.
std::optional<std::size_t> find_name(std::span<const std::string_view> table, std::string_view name);

// An enumeration read from the page: its name, or an object whose one key is
// the name and whose value is null (or, where `empty_object_is_unit`, {}).
json::Status read_name(json::Ctx& c, const json::Value& v, std::span<const std::string_view> names,
                       bool empty_object_is_unit, std::size_t& out);

// The records read from the page, with the keys and defaults of the settings file.
const json::Record<client::Audio>& audio_record();
const json::Record<client::HostSettings>& host_settings_record();

std::string_view name_of(client::TalkMode m);
std::string_view name_of(client::Saver s);

}  // namespace korvan::bridge
