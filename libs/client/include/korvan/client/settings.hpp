#pragma once
// The client's settings file "instellingen.json" in the client data folder:
// the display name, the audio choices, per-person volumes, recent servers,
// the hosting form, the language and the two chat options.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/client/error.hpp"

namespace korvan::client {

inline constexpr std::string_view kSettingsFile = "instellingen.json";
inline constexpr std::size_t kMaxRecent = 12;

enum class TalkMode : std::uint8_t { Voice = 0, PushToTalk = 1, Always = 2 };
enum class Saver : std::uint8_t { Auto = 0, On = 1, Off = 2 };

struct Audio {
  std::optional<std::string> input;   // none: the system's default capture device
  std::optional<std::string> output;  // none: the default playback device
  TalkMode mode = TalkMode::Voice;
  float threshold_db = -45.0f;
  std::uint32_t ptt_key = 0;  // Windows virtual-key codes; 0 is none
  std::string ptt_label;
  std::uint32_t whisper_key = 0;
  std::string whisper_label;
  std::vector<std::uint32_t> mute_keys;
  std::string mute_label;
  std::vector<std::uint32_t> deaf_keys;
  std::string deaf_label;
  bool noise_suppression = true;
  float input_gain = 1.0f;
  float output_volume = 1.0f;
  bool effect_sounds = false;
  Saver saver = Saver::Auto;
  bool operator==(const Audio&) const = default;
};

struct Recent {
  std::string address;  // exactly as it was used to connect
  std::string server_name;
  bool has_password = false;
  bool operator==(const Recent&) const = default;
};

struct HostSettings {
  std::string name = "Korvan";
  std::vector<std::string> channels = {"General", "Game 1", "Game 2", "AFK"};
  std::uint16_t port = 33700;
  bool open_router = false;
  std::string hostname;
  static HostSettings defaults() { return {}; }
  bool operator==(const HostSettings&) const = default;
};

struct Settings {
  std::string name;
  Audio audio;
  std::map<std::string, float> volumes;  // by fingerprint text
  std::vector<Recent> recent;            // most recent first
  HostSettings host;
  std::string language;
  bool forget_chat = false;
  bool hide_chat = false;
  bool operator==(const Settings&) const = default;

  // Never fails: a missing or unusable file gives the defaults. A file that
  // exists but does not read is first kept as "instellingen.json.bad".
  static Settings load(const std::filesystem::path& folder);
  // Creates the folder; replaces the file atomically.
  expected<void, Error> save(const std::filesystem::path& folder) const;

  // The text "instellingen.json" holds, and the reading of such a text.
  std::string to_text() const;
  static std::optional<Settings> from_text(std::string_view text);

  // The address moves to the front with the new server name; at most 12 stay.
  void remember_recent(std::string_view address, std::string_view server_name);
  // 1.0 for a person without an entry.
  float volume_for(std::string_view fingerprint) const;
};

}  // namespace korvan::client
