#pragma once
// The State's parts as its own operations change them; nothing outside this
// folder's operations includes this.
#include "korvan/server/core/state.hpp"

namespace korvan::server {

struct StateAccess {
  static Sessions& sessions(State& s) { return s.sessions_; }
  static ChannelTree& channels(State& s) { return s.channels_; }
  static WhisperRoutes& whispers(State& s) { return s.whispers_; }
  static KickedKeys& kicked(State& s) { return s.kicked_; }
  static const std::function<void(std::function<void()>)>& replace_delay(State& s) { return s.replace_delay_; }
  static void channels_removed(State& s, const std::vector<std::uint32_t>& ids) {
    s.removed_channels_.insert(s.removed_channels_.end(), ids.begin(), ids.end());
  }
  static std::vector<std::uint32_t> take_removed(State& s) { return std::exchange(s.removed_channels_, {}); }
};

}  // namespace korvan::server
