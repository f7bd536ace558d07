#pragma once
// The one shared picture of a running server: the sessions with their send
// queues, the channel tree under the Lobby, the whisper targets, their
// end-to-end group records and the recently kicked keys. Each part keeps its
// own rules; the operations below keep the rules between them (a removed
// channel leaves every whisper target). Every operation expects the caller to
// hold the State lock and returns at once; nothing waits.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/proto/messages.hpp"
#include "korvan/server/core/channels.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/server/core/kicked.hpp"
#include "korvan/server/core/ranked_mutex.hpp"
#include "korvan/server/core/sessions.hpp"
#include "korvan/server/core/whispers.hpp"

namespace korvan::server {

inline constexpr std::uint64_t kPriorityForever = ~std::uint64_t{0};

struct StateAccess;

class State {
 public:
  // The Lobby and the configured channel paths, with the ids they kept.
  State(std::string name, const std::vector<std::string>& channel_paths,
        std::shared_ptr<Clock> clock = system_clock(), const ChannelIds& channel_ids = {});

  const std::string& name() const { return name_; }
  // The server's name as later logins and listings show it.
  void set_name(std::string name) { name_ = std::move(name); }
  const Sessions& sessions() const { return sessions_; }
  const ChannelTree& channels() const { return channels_; }
  const WhisperRoutes& whispers() const { return whispers_; }
  const KickedKeys& kicked() const { return kicked_; }
  Clock& clock() const { return *clock_; }
  // Changes the counters of one person's traffic; false when not connected.
  // The rest of the entry, what everybody sees, rank, roles and rights, goes
  // through the state operations.
  template <class F>
  bool change_counters(std::uint32_t id, F&& f) {
    return sessions_.change_entry(id, [&](SessionEntry& e) { f(e.counters); });
  }
  // Runs the close of a replaced connection 0.3 s later; tests run it when they like.
  void set_replace_delay(std::function<void(std::function<void()>)> delay) { replace_delay_ = std::move(delay); }
  // Runs f 0.3 s later the same way (the close of a kicked connection).
  void later(std::function<void()> f) const {
    if (replace_delay_) replace_delay_(std::move(f));
  }

 private:
  friend struct StateAccess;
  std::string name_;
  Sessions sessions_;
  ChannelTree channels_;
  WhisperRoutes whispers_;
  KickedKeys kicked_;
  std::shared_ptr<Clock> clock_;
  std::function<void(std::function<void()>)> replace_delay_;
  // Channels removed since the lock was last released; SharedState passes them on.
  std::vector<std::uint32_t> removed_channels_;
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
  void on_channels_removed(std::function<void(const std::vector<std::uint32_t>&)> f) {
    on_channels_removed_ = std::move(f);
  }

 private:
  void after_unlock(std::unique_lock<RankedMutex>& lock);
  RankedMutex mutex_{rank::state};
  State state_;
  std::function<void(const std::vector<std::uint32_t>&)> on_channels_removed_;
};

}  // namespace korvan::server

namespace korvan::store {
struct Store;
}

namespace korvan::state {

using server::State;
using Error = proto::Error;

// Sessions and queues.
std::uint32_t next_session_id(State& s);
// False when the id is 0, wider than 26 bits or in use.
bool insert_session(State& s, server::SessionEntry entry);
// Takes the person out of the sessions; nothing when not connected.
std::optional<server::SessionEntry> erase_session(State& s, std::uint32_t session);
// Hands the person's entry what serves them; false when the person is gone.
bool own_session(State& s, std::uint32_t session, std::shared_ptr<void> owner);
// Takes back what serves the person, to be let go of outside the lock.
std::shared_ptr<void> disown_session(State& s, std::uint32_t session);
void send(State& s, std::uint32_t session, std::uint32_t request_id, proto::Body item);
void broadcast(State& s, const proto::Body& item, bool skip_flag = false, std::uint32_t skip_session = 0);
void send_to_members(State& s, std::uint32_t target, const proto::Body& item, bool skip_flag = false,
                     std::uint32_t skip_session = 0);
void send_to_browsers(State& s, const proto::Body& item);
// One person's Stats, encoded once for everybody in the channel.
struct StatsItem {
  std::uint32_t session;
  server::OutItem item;
};
// Every link's statistics, measured now; each session's quality follows them.
std::vector<StatsItem> measure_stats(State& s);
// To each of `recipients` still here, the Stats of everybody still here in
// its channel of the moment: all of them in one go, so they leave together.
void send_stats(State& s, std::span<const StatsItem> stats, std::span<const std::uint32_t> recipients);
void replace_session(State& s, std::uint32_t old_session);
void note_kicked(State& s, std::uint32_t session);
bool was_kicked_recently(const State& s, std::uint32_t session);

// Channels.
std::uint32_t add_channel(State& s, std::uint32_t parent, const std::string& name, bool temporary);
std::optional<std::uint32_t> find_child(const State& s, std::uint32_t parent, const std::string& name);
expected<proto::Channel, Error> create_channel(State& s, std::uint32_t parent, const std::string& name);
expected<proto::Channel, Error> create_temp_channel(State& s, std::uint32_t owner, std::uint32_t parent,
                                                    const std::string& name);
expected<proto::Channel, Error> rename_channel(State& s, std::uint32_t id, const std::string& name);
// False when there is no such channel.
bool set_channel_options(State& s, std::uint32_t id, const server::ChannelOptionsView& options);
std::string channel_path(const State& s, std::uint32_t id);
// Flags exactly the channels whose paths are listed for the AI; each channel
// whose flag changes goes to everybody.
void mark_ai_channels(State& s, const std::vector<std::string>& paths);
std::optional<std::uint32_t> find_by_path(const State& s, const std::string& path);
std::vector<std::string> permanent_paths(const State& s);
server::ChannelIds permanent_ids(const State& s);
using server::ChannelOptionsView;
std::map<std::string, ChannelOptionsView> channel_options(const State& s);
std::vector<std::uint32_t> subtree(const State& s, std::uint32_t id);
// Also takes the removed ids out of every whisper target.
std::vector<std::uint32_t> remove_channels(State& s, const std::vector<std::uint32_t>& ids);
void broadcast_channel_removed(State& s, const std::vector<std::uint32_t>& ids);
// The saved channels this run left out are saved over: their ids are freed
// and, once the lock is released, their invites go where a deleted
// channel's go.
void release_set_aside(State& s);
std::vector<std::uint32_t> leave_channel(State& s, std::uint32_t session, std::uint32_t old_channel);
proto::ChannelTree channel_tree(const State& s);

// Whisper targets.
expected<void, Error> set_whisper_target(State& s, std::uint32_t session, const proto::WhisperTarget& target);
void refresh_whisper_routes(State& s);
std::vector<Link> whisper_recipients(const State& s, std::uint32_t sender, std::uint32_t target);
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
// The person's own mute and deaf switches; nothing when not connected.
std::optional<proto::UserState> set_self(State& s, std::uint32_t session, bool mute, bool deaf);
void announce(State& s, const std::string& text, const std::string& from, const std::string& update_version,
              std::uint32_t seconds);
// Ends priority speaker whose time has come; tells everybody.
void expire_priority(State& s);
// Sets the medals, or the seat, of every connected session whose key has
// that fingerprint, and tells everybody.
void set_medals(State& s, const std::string& fingerprint, const std::vector<proto::Medal>& medals);
void set_seats(State& s, const std::map<std::string, std::uint32_t>& seats_by_fingerprint);
// The fingerprints of everybody connected.
std::set<std::string> connected_fingerprints(const State& s);

// Rank and custom roles. Each sets the rights that follow from `table` (its
// ranks and custom roles) with the change and tells everybody once; nothing
// when the person is not connected.
std::optional<proto::UserState> set_rank(State& s, std::uint32_t session, std::uint32_t rank,
                                         const store::Store& table);
std::optional<proto::UserState> set_custom_roles(State& s, std::uint32_t session, std::vector<std::uint32_t> held,
                                                 const store::Store& table);
// Lets a waiting person into the Lobby at `rank`: first their welcome (the
// login's answer, `roles` and the channel tree), then everybody else is told.
std::optional<proto::UserState> admit(State& s, std::uint32_t session, std::uint32_t rank, const store::Store& table,
                                      const proto::RoleTable& roles);
// Takes a deleted custom role from everybody who holds it, telling everybody
// of each; their rights follow with the next refresh_rights.
void drop_custom_role(State& s, std::uint32_t role);
// Everybody's rights again from `table`; the AI participants get `ai` besides.
void refresh_rights(State& s, const store::Store& table, std::uint64_t ai);

}  // namespace korvan::state

namespace korvan::group {
using server::State;
// True when the commit, which leads to `next`, is refused.
bool accept_commit(State& s, std::uint32_t target, const mls::EpochTree& next);
// `forged`: the group info describes another tree than the members hold.
enum class Upload { accepted, refused, forged };
// `described`: the epoch that `info` describes, as its signer vouches.
Upload upload(State& s, std::uint32_t target, const mls::EpochTree& described, const Bytes& info, bool create);
// Stored group info, or else the requester waits and one that can upload it
// is asked; with nobody who can, those waiting start the group anew.
void request(State& s, std::uint32_t session, std::uint32_t target);
// The member with the lowest session id other than `skip` that can upload the
// target's group info: those waiting for it hold no group.
std::optional<std::uint32_t> info_holder(const State& s, std::uint32_t target, std::optional<std::uint32_t> skip);
// After a member left the target: the one asked for the info, or the one that
// owed it after its commit, may have been that member.
void member_gone(State& s, std::uint32_t target);
void reset(State& s, std::uint32_t target);
void forget_waiter(State& s, std::uint32_t target, std::uint32_t session);
void announce_gone(State& s, std::uint32_t target, const std::set<std::uint32_t>& sessions);
// The record of a channel or whisper target, or none.
const server::GroupState* of(const State& s, std::uint32_t target);
}  // namespace korvan::group
