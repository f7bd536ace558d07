#pragma once
// Whisper targets under their keys, with the recipients last resolved for
// each. A key names its whisperer, who is never among its recipients.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "korvan/proto/messages.hpp"
#include "korvan/server/core/groups.hpp"

namespace korvan::server {

inline constexpr std::uint32_t kWhisperBit = 0x80000000u;
inline constexpr std::uint32_t kSessionMask = 0x3ffffff;

inline std::uint32_t whisperer_of(std::uint32_t key) { return (key >> 5) & kSessionMask; }

struct WhisperEntry {
  GroupState group;
  std::vector<std::uint32_t> channels;  // at most 32
  std::vector<std::uint32_t> sessions;  // at most 64
  std::uint32_t id = 0;
  std::set<std::uint32_t> recipients;
};

class WhisperRoutes {
 public:
  // Stores the target's lists, keeping its group and recipients; both lists
  // empty remove it and give the recipients it had.
  std::optional<std::set<std::uint32_t>> set(std::uint32_t key, const proto::WhisperTarget& target);
  // Removes every target of the whisperer; gives each key with its recipients.
  std::vector<std::pair<std::uint32_t, std::set<std::uint32_t>>> drop_whisperer(std::uint32_t session);
  // Takes removed channels out of every target, so a channel that later gets
  // one of their ids is not whispered to.
  void forget_channels(const std::vector<std::uint32_t>& removed);
  // Stores newly resolved recipients (never the whisperer); gives the old ones.
  std::set<std::uint32_t> set_recipients(std::uint32_t key, std::set<std::uint32_t> recipients);

  const WhisperEntry* find(std::uint32_t key) const;
  GroupState* group(std::uint32_t key);
  std::vector<std::uint32_t> keys() const;
  bool empty() const { return entries_.empty(); }

 private:
  std::map<std::uint32_t, WhisperEntry> entries_;
};

}  // namespace korvan::server
