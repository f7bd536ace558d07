#pragma once
// The connected clients under their 26-bit session ids: each one's link,
// UserState, send queue and link quality. An id is never held by two
// sessions, also after the id counter wraps.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <optional>
#include <unordered_map>
#include <vector>

#include "korvan/net/link.hpp"
#include "korvan/proto/messages.hpp"
#include "korvan/server/core/send_queue.hpp"

namespace korvan::server {

// The results of the last statistics pass and the counts it started from.
struct LinkQuality {
  std::uint64_t prev_sent = 0;
  std::uint64_t prev_lost = 0;
  std::uint32_t rtt_ms = 0;
  std::uint32_t loss_permille = 0;
  std::uint32_t jitter_ms = 0;
};

// What a person's own traffic keeps up to date as it comes: the one part of
// an entry that State::change_counters hands out. Nobody else sees it change.
struct SessionCounters {
  std::chrono::steady_clock::time_point last_active{};
  // When a voice datagram last arrived from the person, and when one was last
  // forwarded to anybody; nothing while none has.
  std::optional<std::chrono::steady_clock::time_point> voice_arrived_at;
  std::optional<std::chrono::steady_clock::time_point> voice_forwarded_at;
  // The voice sequence counts of the datagram task: datagrams expected and
  // lost. On a WebRTC link they are the link's loss figures; `webrtc_rtt_ms`
  // is the round trip the client last reported.
  std::optional<std::uint16_t> voice_last_seq;
  std::uint64_t webrtc_sent = 0;
  std::uint64_t webrtc_lost = 0;
  std::uint32_t webrtc_rtt_ms = 0;
  // A Join's channel password is being checked; a further one is refused
  // until it ends, so that one member keeps at most one check waiting.
  bool channel_check_pending = false;
};

// Built by the login; `id` is repeated in `user.session`.
struct SessionEntry {
  std::uint32_t id = 0;
  Link link;
  proto::UserState user;
  std::shared_ptr<SendQueue> queue;
  bool via_relay = false;
  // The rights of the person's rank and custom roles, kept current by
  // whoever changes either.
  std::uint64_t rights = 0;
  std::string ip;  // the peer's address without port, as bans compare it
  std::chrono::steady_clock::time_point connected_at{};
  SessionCounters counters;
  LinkQuality quality;
  // What serves the person once logged in: held here alone (its callbacks
  // hold it weakly), it goes with the entry.
  std::shared_ptr<void> owner;
  // A voice frame of the person went out less than 400 ms ago.
  bool talking(std::chrono::steady_clock::time_point now) const {
    return counters.voice_forwarded_at && now - *counters.voice_forwarded_at < std::chrono::milliseconds(400);
  }
};

class Sessions {
 public:
  // The id to give a new session: never 0, never one in use.
  std::uint32_t next_id();
  // Refuses id 0, ids above 26 bits and ids in use.
  bool insert(SessionEntry entry);
  // Gives the removed entry; nothing when there was none.
  std::optional<SessionEntry> erase(std::uint32_t id);

  const SessionEntry* find(std::uint32_t id) const;
  bool contains(std::uint32_t id) const { return entries_.contains(id); }
  std::size_t size() const { return entries_.size(); }
  std::vector<std::uint32_t> ids() const;
  const std::unordered_map<std::uint32_t, SessionEntry>& all() const { return entries_; }

  // Changes what everybody sees of the person (the session id stays); gives the new state.
  template <class F>
  std::optional<proto::UserState> change_user(std::uint32_t id, F&& f) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    f(it->second.user);
    it->second.user.session = id;
    return it->second.user;
  }

  // Changes the rest of a person's entry in place; the ids stay.
  template <class F>
  bool change_entry(std::uint32_t id, F&& f) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    f(it->second);
    it->second.id = id;
    it->second.user.session = id;
    return true;
  }

  struct StatsRow {
    std::uint32_t session, rtt, loss, jitter;
  };
  // Reads every link's counters and updates its quality.
  std::vector<StatsRow> measure();

 private:
  std::unordered_map<std::uint32_t, SessionEntry> entries_;
  std::uint32_t next_ = 1;
};

}  // namespace korvan::server
