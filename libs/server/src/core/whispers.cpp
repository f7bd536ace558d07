/*
 * Stores whisper entries by key, each with its targets, recipients and group. Who the recipients
 * are is worked out by the caller, which hands them to set_recipients and gets the former set back
 * for comparison. Deleting an entry, through set or drop_whisperer, likewise returns its
 * recipients so that they can be told. Pointers from find and group lead into the stored entry and
 * must not be used after it is erased.
 */
#include "korvan/server/core/whispers.hpp"

#include <algorithm>

namespace korvan::server {

std::optional<std::set<std::uint32_t>> WhisperRoutes::set(std::uint32_t key, const proto::WhisperTarget& t) {
  if (t.channels.empty() && t.sessions.empty()) {
    auto it = entries_.find(key);
    // Nothing deleted gives no value, whereas a deleted entry without recipients gives an empty
    // set.
    if (it == entries_.end()) return std::nullopt;
    auto recipients = std::move(it->second.recipients);
    entries_.erase(it);
    return recipients;
  }
  // Creates the entry or reuses the present one, whose recipients and group stay until they are
  // changed separately.
  auto& w = entries_[key];
  w.channels = t.channels;
  w.sessions = t.sessions;
  w.id = t.id;
  return std::nullopt;
}

std::vector<std::pair<std::uint32_t, std::set<std::uint32_t>>> WhisperRoutes::drop_whisperer(std::uint32_t session) {
  std::vector<std::pair<std::uint32_t, std::set<std::uint32_t>>> out;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (whisperer_of(it->first) != session) {
      ++it;
      continue;
    }
    // The recipients are moved out before the erase destroys them.
    out.emplace_back(it->first, std::move(it->second.recipients));
    it = entries_.erase(it);
  }
  return out;
}

void WhisperRoutes::forget_channels(const std::vector<std::uint32_t>& removed) {
  if (removed.empty()) return;
  // An entry that loses its last channel stays, and its recipients are untouched until the next
  // set_recipients.
  for (auto& [key, w] : entries_)
    std::erase_if(w.channels,
                  [&](std::uint32_t c) { return std::find(removed.begin(), removed.end(), c) != removed.end(); });
}

std::set<std::uint32_t> WhisperRoutes::set_recipients(std::uint32_t key, std::set<std::uint32_t> recipients) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  recipients.erase(whisperer_of(key));
  return std::exchange(it->second.recipients, std::move(recipients));
}

const WhisperEntry* WhisperRoutes::find(std::uint32_t key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

GroupState* WhisperRoutes::group(std::uint32_t key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second.group;
}

std::vector<std::uint32_t> WhisperRoutes::keys() const {
  std::vector<std::uint32_t> out;
  for (auto& [key, w] : entries_) out.push_back(key);
  return out;
}

}  // namespace korvan::server
