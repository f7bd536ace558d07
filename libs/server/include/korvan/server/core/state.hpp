#pragma once
// The one shared picture of a running server: sessions and their send queues,
// the channel tree under the Lobby, whisper targets and end-to-end group
// records. Every function here expects the caller to hold the State lock and
// returns at once; nothing waits.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/proto/messages.hpp"
#include "korvan/server/core/clock.hpp"
#include "korvan/server/core/send_queue.hpp"

namespace korvan::server {

enum class LinkKind { quic, webtransport, webrtc };

struct LinkStats {
  std::uint64_t lost = 0;
  std::uint64_t sent = 0;
  std::chrono::nanoseconds rtt{0};
};

struct Traffic {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

// What the State needs of a client's connection; the transport's Link is
// wrapped in one of these by the session task.
class SessionLink {
 public:
  virtual ~SessionLink() = default;
  virtual LinkKind kind() const = 0;
  // Ends the link without waiting.
  virtual void close(std::uint32_t code, const std::string& reason) = 0;
  virtual LinkStats stats() const = 0;
  virtual Traffic traffic() const = 0;
  // Sends one voice datagram; failures are ignored.
  virtual void send_datagram(ByteSpan data) = 0;
};

struct SessionEntry {
  std::uint32_t id = 0;
  std::shared_ptr<SessionLink> link;
  proto::UserState user;
  std::shared_ptr<SendQueue> queue;
  bool via_relay = false;
  std::uint64_t webrtc_sent = 0;
  std::uint64_t webrtc_lost = 0;
  std::uint32_t webrtc_rtt_ms = 0;
  std::uint64_t prev_sent = 0;
  std::uint64_t prev_lost = 0;
  std::uint32_t rtt_ms = 0;
  std::uint32_t loss_permille = 0;
  std::uint32_t jitter_ms = 0;
};

struct GroupState {
  bool exists = false;
  std::uint64_t epoch = 0;
  std::optional<Bytes> group_info;
  std::set<std::uint32_t> waiting;
};

struct ChannelEntry {
  proto::Channel info;
  GroupState group;
  std::optional<std::string> password_hash;
  std::optional<std::uint32_t> owner;
};

struct WhisperEntry {
  GroupState group;
  std::vector<std::uint32_t> channels;
  std::vector<std::uint32_t> sessions;
  std::uint32_t id = 0;
  std::set<std::uint32_t> recipients;
};

struct State {
  // The Lobby and the configured channel paths.
  State(std::string name, const std::vector<std::string>& channel_paths,
        std::shared_ptr<Clock> clock = system_clock());

  std::string name;
  std::unordered_map<std::uint32_t, SessionEntry> sessions;
  std::map<std::uint32_t, ChannelEntry> channels;
  std::map<std::uint32_t, WhisperEntry> whispers;
  std::mutex kicked_mutex;  // taken only under the State lock
  std::unordered_map<std::string, std::chrono::system_clock::time_point> kicked;
  std::uint32_t next_session = 1;
  std::shared_ptr<Clock> clock;
  // Runs the close of a replaced connection 0.3 s later; tests run it at once.
  std::function<void(std::function<void()>)> after_replace_delay;
  // Channels removed since the lock was last released; SharedState passes them on.
  std::vector<std::uint32_t> removed_channels;
};

// The State behind its one lock; `with` runs a short function under it.
class SharedState {
 public:
  template <class... A>
  explicit SharedState(A&&... args) : state_(std::forward<A>(args)...) {}
  template <class F>
  auto with(F&& f) {
    std::unique_lock lock(mutex_);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, State&>>) {
      f(state_);
      after_unlock(lock);
    } else {
      auto result = f(state_);
      after_unlock(lock);
      return result;
    }
  }

  // Told, with no lock held, which channels a call removed: stores that name
  // channels (invites) must forget them before a new channel reuses the id.
  std::function<void(const std::vector<std::uint32_t>&)> on_channels_removed;

 private:
  void after_unlock(std::unique_lock<std::mutex>& lock);
  std::mutex mutex_;
  State state_;
};

inline constexpr std::uint32_t kLobby = 1;
inline constexpr std::uint32_t kMaxChannels = 256;
inline constexpr std::uint32_t kWhisperBit = 0x80000000u;
inline constexpr std::uint64_t kPriorityForever = ~std::uint64_t{0};

}  // namespace korvan::server

namespace korvan::state {

using server::State;
using Error = proto::Error;

// Sessions and queues.
std::uint32_t next_session_id(State& s);
void send(State& s, std::uint32_t session, std::uint32_t request_id, proto::Body item);
void broadcast(State& s, const proto::Body& item, bool skip_flag = false, std::uint32_t skip_session = 0);
void send_to_members(State& s, std::uint32_t target, const proto::Body& item, bool skip_flag = false,
                     std::uint32_t skip_session = 0);
void send_to_browsers(State& s, const proto::Body& item);
void send_stats(State& s);
void replace_session(State& s, std::uint32_t old_session);
void note_kicked(State& s, std::uint32_t session);
bool was_kicked_recently(State& s, std::uint32_t session);

// Channels.
std::uint32_t add_channel(State& s, std::uint32_t parent, const std::string& name, bool temporary);
std::optional<std::uint32_t> find_child(const State& s, std::uint32_t parent, const std::string& name);
expected<proto::Channel, Error> create_channel(State& s, std::uint32_t parent, const std::string& name);
expected<proto::Channel, Error> create_temp_channel(State& s, std::uint32_t owner, std::uint32_t parent,
                                                    const std::string& name);
expected<proto::Channel, Error> rename_channel(State& s, std::uint32_t id, const std::string& name);
std::string channel_path(const State& s, std::uint32_t id);
std::optional<std::uint32_t> find_by_path(const State& s, const std::string& path);
std::vector<std::string> permanent_paths(const State& s);
struct ChannelOptionsView {
  std::optional<std::string> password_hash;
  std::uint32_t min_role = 0;
  std::vector<std::uint32_t> roles;
  bool chat_off = false;
  bool operator==(const ChannelOptionsView&) const = default;
};
std::map<std::string, ChannelOptionsView> channel_options(const State& s);
std::vector<std::uint32_t> subtree(const State& s, std::uint32_t id);
// Also takes the removed ids out of every whisper target.
std::vector<std::uint32_t> remove_channels(State& s, const std::vector<std::uint32_t>& ids);
void broadcast_channel_removed(State& s, const std::vector<std::uint32_t>& ids);
std::vector<std::uint32_t> leave_channel(State& s, std::uint32_t session, std::uint32_t old_channel);
proto::ChannelTree channel_tree(const State& s);

// Whisper targets.
expected<void, Error> set_whisper_target(State& s, std::uint32_t session, const proto::WhisperTarget& target);
void refresh_whisper_routes(State& s);
std::vector<std::shared_ptr<server::SessionLink>> whisper_recipients(const State& s, std::uint32_t sender,
                                                                     std::uint32_t target);
std::vector<std::uint32_t> members_of(const State& s, std::uint32_t target);
bool target_includes(const State& s, std::uint32_t target, std::uint32_t session);
void drop_whisper_targets(State& s, std::uint32_t session);
inline std::uint32_t whisper_key(std::uint32_t session, std::uint32_t id) {
  return server::kWhisperBit | (session << 5) | (id & 31);
}

// Person operations.
struct SetChannelResult {
  proto::UserState user;
  std::vector<std::uint32_t> removed;
};
std::optional<SetChannelResult> set_channel(State& s, std::uint32_t session, std::uint32_t channel);
void move_person(State& s, std::uint32_t session, std::uint32_t channel);
std::optional<proto::UserState> set_priority(server::SharedState& shared, std::uint32_t session, bool on,
                                             std::uint32_t minutes);
void announce(State& s, const std::string& text, const std::string& from, const std::string& update_version,
              std::uint32_t seconds);
// Ends priority speaker whose time has come; tells everybody.
void expire_priority(State& s);

}  // namespace korvan::state

namespace korvan::group {
using server::State;
// True when the commit is refused.
bool accept_commit(State& s, std::uint32_t target, std::uint64_t epoch);
enum class Upload { accepted, refused };
Upload upload(State& s, std::uint32_t target, std::uint64_t epoch, const Bytes& info, bool create);
void request(State& s, std::uint32_t session, std::uint32_t target);
void reset(State& s, std::uint32_t target);
void forget_waiter(State& s, std::uint32_t target, std::uint32_t session);
void announce_gone(State& s, std::uint32_t target, const std::set<std::uint32_t>& sessions);
}  // namespace korvan::group

namespace korvan::access {
struct Outcome {
  int code = 0;  // 0 by right, 1 by role, 2 may enter, 3 rank too low, 4 role missing
  std::vector<std::uint32_t> matching;
};
Outcome check(std::uint64_t rights, std::uint32_t rank, const std::vector<std::uint32_t>& held, std::uint32_t min_role,
              const std::vector<std::uint32_t>& allowed_roles);
}  // namespace korvan::access
