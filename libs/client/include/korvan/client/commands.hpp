/*
 * Defines plain value structs and gathers them in one `Command` variant, so a front end builds a
 * struct, wraps it and hands it over as a single type. `command_name` then gives the text for the
 * alternative held. The structs own their strings and vectors, so a queued command does not depend
 * on the sender's buffers. They check nothing themselves: ranges and limits are up to the code
 * that handles them.
 */
#pragma once
// What a front end asks of a running client session, one variant per "cmd".
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvan/client/settings.hpp"
#include "korvan/crypto/e2e/chat.hpp"

namespace korvan::client {

namespace cmd {
using e2e::Quote;
// As the first alternative of `Command`, this is what a default-constructed `Command` holds, and
// its default is a refusal.
struct Trust { bool accept = false; };
// No password and an empty password are different values here.
struct Join { std::uint32_t channel = 0; std::optional<std::string> password; };
struct SetWhisper { std::vector<std::uint32_t> channels; std::vector<std::uint32_t> sessions; };
struct PushToWhisper { bool down = false; };
struct CreateChannel { std::uint32_t parent = 0; std::string name; };
struct Chat { std::string text; std::optional<Quote> quote; };
// The reason is not optional, so a reason left out and an empty one look the same.
struct Kick { std::uint32_t session = 0; std::string reason; };
struct MoveUser { std::uint32_t session = 0; std::uint32_t channel = 0; };
struct Ban { std::uint32_t session = 0; std::string reason; std::uint64_t until_unix = 0; bool by_ip = false; };
struct Admit { std::uint32_t session = 0; std::uint32_t role = 0; };
struct PrivateChat { std::uint32_t session = 0; std::string text; std::optional<Quote> quote; };
struct Announce { std::string text; };
// An aggregate: positional initialisers follow the field order, and swapping `channel` and
// `max_uses` would still compile because both are 32-bit.
struct CreateInvite {
  std::uint32_t rank = 0;
  std::vector<std::uint32_t> custom_roles;
  std::uint32_t channel = 0;
  std::uint64_t expires_unix = 0;
  std::uint32_t max_uses = 0;
  std::string note;
};
struct GiveMedal { std::uint32_t session = 0; std::string title; std::string icon; std::string event; };
struct TakeSeat { std::uint32_t seat = 0; };
struct TakeMedal { std::uint32_t session = 0; std::uint32_t id = 0; };
struct SetPriority { std::uint32_t session = 0; bool on = false; std::uint32_t minutes = 0; };
struct SetCustomRole { std::uint32_t session = 0; std::uint32_t role = 0; bool on = false; };
struct SetRole { std::uint32_t session = 0; std::uint32_t role = 0; };
// Session 0 is distinct from no peer, so test `peer` itself, not its number.
struct SendImage { std::string data; std::optional<std::uint32_t> peer; };
struct SetMute { bool on = false; };
struct SetDeaf { bool on = false; };
// Keyed by fingerprint text, unlike the commands above that take a session number.
struct SetVolume { std::string fingerprint; float volume = 1.0f; };
struct AudioSettings { client::Audio audio; };  // "audio"
struct PushToTalk { bool down = false; };
struct Disconnect {};
}  // namespace cmd

// In the order of the variant index.
using Command = std::variant<cmd::Trust, cmd::Join, cmd::SetWhisper, cmd::PushToWhisper, cmd::CreateChannel, cmd::Chat,
                             cmd::Kick, cmd::MoveUser, cmd::Ban, cmd::Admit, cmd::PrivateChat, cmd::Announce,
                             cmd::CreateInvite, cmd::GiveMedal, cmd::TakeSeat, cmd::TakeMedal, cmd::SetPriority,
                             cmd::SetCustomRole, cmd::SetRole, cmd::SendImage, cmd::SetMute, cmd::SetDeaf,
                             cmd::SetVolume, cmd::AudioSettings, cmd::PushToTalk, cmd::Disconnect>;

// The "cmd" name of each variant.
std::string_view command_name(const Command& c);

inline constexpr std::size_t kMaxWhisperChannels = 32;
inline constexpr std::size_t kMaxWhisperSessions = 64;

}  // namespace korvan::client
