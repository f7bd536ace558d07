#include "korvan/client/commands.hpp"
#include "korvan/client/events.hpp"

namespace korvan::client {
namespace {

constexpr std::string_view kCommandNames[] = {
    "trust",      "join",         "set_whisper",  "push_to_whisper", "create_channel", "chat",
    "kick",       "move_user",    "ban",          "admit",           "private_chat",   "announce",
    "create_invite", "give_medal", "take_seat",   "take_medal",      "set_priority",   "set_custom_role",
    "set_role",   "send_image",   "set_mute",     "set_deaf",        "set_volume",     "audio",
    "push_to_talk", "disconnect"};
static_assert(std::size(kCommandNames) == std::variant_size_v<Command>);

constexpr std::string_view kEventNames[] = {
    "web_cert", "announcement", "invite", "phase",  "trust", "key_changed", "logged_in", "waiting", "direct_link", "view",
    "talking",  "chat",         "private", "image", "notice", "level",      "stats",     "audio_error", "ended"};
static_assert(std::size(kEventNames) == std::variant_size_v<UiEvent>);

constexpr std::string_view kPhases[] = {"resolving", "connecting", "logging_in", "securing"};
constexpr std::string_view kNotices[] = {"connected", "arrived", "moved", "left", "server_error",
                                         "not_sent",  "image_refused", "role_changed", "waiting"};
constexpr std::string_view kEnds[] = {"disconnected", "cancelled", "untrusted", "timeout", "key_changed", "password_wrong",
                                      "rejected", "kicked", "replaced", "lost", "failed"};

}  // namespace

std::string_view command_name(const Command& c) { return kCommandNames[c.index()]; }
std::string_view event_name(const UiEvent& e) { return kEventNames[e.index()]; }
std::string_view phase_name(Phase p) { return kPhases[static_cast<std::size_t>(p)]; }
std::string_view notice_name(NoticeKind k) { return kNotices[static_cast<std::size_t>(k)]; }
std::string_view end_reason_name(EndReason r) { return kEnds[static_cast<std::size_t>(r)]; }

bool end_reason_is_error(EndReason r) {
  switch (r) {
    case EndReason::disconnected:
    case EndReason::cancelled:
    case EndReason::untrusted:
    case EndReason::replaced: return false;
    default: return true;
  }
}

}  // namespace korvan::client
