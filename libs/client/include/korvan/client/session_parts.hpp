#pragma once
// The pieces of the session loop that are plain functions of its state: the
// view state and view, and the handling of the end-to-end layer's events.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/client/commands.hpp"
#include "korvan/client/events.hpp"
#include "korvan/client/session_end.hpp"
#include "korvan/crypto/e2e/session.hpp"

namespace korvan::client::detail {

struct KnownUser {
  std::string name;
  std::uint32_t channel = 0;
};
struct PeerStat {
  std::uint32_t rtt_ms = 0;
  std::uint32_t loss_permille = 0;
};

struct ViewState {
  std::string display_name;
  std::string server_name;
  std::optional<std::uint32_t> join_channel;
  bool joined = false;
  std::vector<std::uint32_t> whisper_channels, whisper_sessions;
  std::optional<std::uint32_t> my_role;
  std::map<std::uint32_t, KnownUser> known_users;
  std::map<std::uint32_t, PeerStat> peer_stats;
  std::uint64_t members = 0;
  bool self_mute = false, self_deaf = false, view_dirty = false, ptt_held = false, whisper_held = false;
};

using VolumeLookup = std::function<float(std::string_view fingerprint)>;

SessionView session_user_view(const ViewState& vs, const e2e::Session& s, const VolumeLookup& volume);
UserView user_view(const ViewState& vs, const e2e::Session& s, const proto::UserState& u, const VolumeLookup& volume);

// What the loop itself must do after an event.
struct Outcome {
  enum class Kind { none, end, joined_channel, user_left, image, pong, direct_link };
  Kind kind = Kind::none;
  End end;
  std::uint32_t session = 0;
  std::uint64_t t = 0;
  std::optional<e2e::Event::Image> image;
  std::string image_from_name;
  std::string link;
};

Outcome on_e2e_event(ViewState& vs, e2e::Session& s, const e2e::Event& event, std::uint64_t now_ms,
                     const EventSink& emit);

void send_notice(const EventSink& emit, NoticeKind kind, std::string name, std::string channel, std::string detail);

// What the shared command handling needs of the driver around it.
class CommandHost {
 public:
  virtual ~CommandHost() = default;
  // Deafening drops every speaker's voice.
  virtual void forget_voices() = 0;
  // The volume is already clamped to 0 to 2.
  virtual void set_volume(std::string fingerprint, float volume) = 0;
  virtual std::uint64_t wall_ms() = 0;
};
struct SharedCommandResult {
  bool handled = false;     // false: images, audio settings, trust and disconnect stay with the driver
  std::optional<End> end;   // the session must end
};
SharedCommandResult handle_shared_command(ViewState& vs, e2e::Session& s, Command& c, CommandHost& host,
                                          const EventSink& emit);

// The name and fingerprint of a session of the user table; both empty when it is not there.
std::pair<std::string, std::string> session_peer_fingerprint(const e2e::Session& s, std::uint32_t session);

}  // namespace korvan::client::detail
