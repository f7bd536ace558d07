#pragma once
// The channel tree under the Lobby: ids, names, limits and the options the
// administration sets. The Lobby (id 1) always exists and keeps its name.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/proto/messages.hpp"
#include "korvan/server/core/groups.hpp"
#include "korvan/server/records/common.hpp"

namespace korvan::server {

inline constexpr std::uint32_t kMaxChannels = 256;

// A permanent channel's path to the id it keeps from one run to the next.
using ChannelIds = std::map<std::string, std::uint32_t>;

struct ChannelEntry {
  proto::Channel info;
  GroupState group;
  std::optional<std::string> password_hash;
  std::optional<std::uint32_t> owner;  // the session that opened a temporary channel
};

// What the settings keep of a permanent channel.
struct ChannelOptionsView {
  std::optional<std::string> password_hash;
  std::uint32_t min_role = 0;
  std::vector<std::uint32_t> roles;
  bool chat_off = false;
  bool operator==(const ChannelOptionsView&) const = default;
};

class ChannelTree {
 public:
  // The Lobby and the configured paths; paths that break the rules are skipped.
  // A path keeps its id from `ids` while that id is free; the others take the
  // smallest ids that no path keeps. The ids of `ids` that no path of this
  // run takes stay set aside: saved channels this run leaves out keep them,
  // so invites naming them still lead there once they are back.
  explicit ChannelTree(const std::vector<std::string>& paths = {}, const ChannelIds& ids = {});

  // Ids kept for saved channels this run leaves out; no new channel takes one.
  const std::set<std::uint32_t>& set_aside() const { return set_aside_; }
  // Once the run's channels are saved over them those channels are gone:
  // their ids are handed back, as a deletion's are.
  std::vector<std::uint32_t> release_set_aside();

  // No checks: the callers enforce the limits; a set-aside id is skipped.
  std::uint32_t add(std::uint32_t parent, const std::string& name, bool temporary);
  std::optional<std::uint32_t> find_child(std::uint32_t parent, const std::string& name) const;
  expected<proto::Channel, proto::Error> create(std::uint32_t parent, const std::string& name);
  expected<proto::Channel, proto::Error> create_temp(std::uint32_t owner, std::uint32_t parent,
                                                     const std::string& name);
  expected<proto::Channel, proto::Error> rename(std::uint32_t id, const std::string& name);
  // Replaces the channel's password hash, lowest rank (at most 3), roles and chat switch.
  bool set_options(std::uint32_t id, const ChannelOptionsView& options);
  // Whether the AI sits in the channel; true when the flag changed.
  bool set_ai(std::uint32_t id, bool on);

  std::string path(std::uint32_t id) const;
  std::optional<std::uint32_t> find_by_path(const std::string& path) const;
  std::vector<std::string> permanent_paths() const;
  // Every permanent channel but the Lobby.
  ChannelIds permanent_ids() const;
  std::map<std::string, ChannelOptionsView> options() const;
  std::vector<std::uint32_t> subtree(std::uint32_t id) const;

  // From the end of the list; the Lobby and unknown ids are skipped.
  std::vector<std::uint32_t> remove(const std::vector<std::uint32_t>& ids);
  // Walks up from an emptied channel: removes empty temporary channels without
  // children, resets the group of the first one that stays. Deepest first.
  std::vector<std::uint32_t> prune(std::uint32_t channel, const std::function<bool(std::uint32_t)>& occupied);

  const ChannelEntry* find(std::uint32_t id) const;
  GroupState* group(std::uint32_t id);
  bool contains(std::uint32_t id) const { return entries_.contains(id); }
  std::size_t size() const { return entries_.size(); }
  // In ascending id order.
  const std::map<std::uint32_t, ChannelEntry>& all() const { return entries_; }

 private:
  expected<void, proto::Error> check_new(std::uint32_t parent) const;
  std::uint32_t insert(std::uint32_t id, std::uint32_t parent, const std::string& name, bool temporary);
  std::map<std::uint32_t, ChannelEntry> entries_;
  std::set<std::uint32_t> set_aside_;
};

}  // namespace korvan::server

namespace korvan::access {
struct Outcome {
  int code = 0;  // 0 by right, 1 by role, 2 may enter, 3 rank too low, 4 role missing
  std::vector<std::uint32_t> matching;
};
Outcome check(std::uint64_t rights, std::uint32_t rank, const std::vector<std::uint32_t>& held, std::uint32_t min_role,
              const std::vector<std::uint32_t>& allowed_roles);
}  // namespace korvan::access
