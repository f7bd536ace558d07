#include "korvan/server/core/sessions.hpp"

#include <algorithm>

#include "korvan/server/core/whispers.hpp"

namespace korvan::server {
namespace {

std::uint64_t saturating_permille(std::uint64_t lost, std::uint64_t sent) {
  std::uint64_t product = lost > UINT64_MAX / 1000 ? UINT64_MAX : lost * 1000;
  return std::min<std::uint64_t>(1000, product / sent);
}

}  // namespace

std::uint32_t Sessions::next_id() {
  auto advance = [&] {
    std::uint32_t c = next_;
    next_ = (next_ + 1) & kSessionMask;
    if (next_ == 0) next_ = 1;
    return c;
  };
  std::uint32_t candidate = advance();
  while (entries_.contains(candidate)) candidate = advance();
  return candidate;
}

bool Sessions::insert(SessionEntry entry) {
  auto id = entry.id;
  if (id == 0 || id > kSessionMask || entries_.contains(id)) return false;
  entry.user.session = id;
  entries_.emplace(id, std::move(entry));
  return true;
}

std::optional<SessionEntry> Sessions::erase(std::uint32_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  auto e = std::move(it->second);
  entries_.erase(it);
  return e;
}

const SessionEntry* Sessions::find(std::uint32_t id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::uint32_t> Sessions::ids() const {
  std::vector<std::uint32_t> out;
  out.reserve(entries_.size());
  for (auto& [id, e] : entries_) out.push_back(id);
  return out;
}

std::vector<Sessions::StatsRow> Sessions::measure() {
  std::vector<StatsRow> rows;
  for (auto& [id, e] : entries_) {
    std::uint64_t lost = 0, sent = 0, rtt = 0;
    if (e.link && e.link.kind() != Link::Kind::WebRtc) {
      auto st = link::transport_stats(e.link);
      lost = st.lost;
      sent = st.sent;
      auto r = link::rtt(e.link).value_or(std::chrono::microseconds(0));
      rtt = static_cast<std::uint64_t>(std::max<std::int64_t>(0, r.count())) / 1000;
    } else {
      lost = e.counters.webrtc_lost;
      sent = e.counters.webrtc_sent;
      rtt = e.counters.webrtc_rtt_ms;
    }
    auto& q = e.quality;
    std::uint64_t d_lost = lost > q.prev_lost ? lost - q.prev_lost : 0;
    std::uint64_t d_sent = sent > q.prev_sent ? sent - q.prev_sent : 0;
    auto loss = static_cast<std::uint32_t>(d_sent > 0 ? saturating_permille(d_lost, d_sent) : 0);
    q.prev_sent = sent;
    q.prev_lost = lost;
    auto rtt32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(rtt, 0xffffffffu));
    std::uint32_t jitter = 0;
    if (q.rtt_ms != 0) {
      std::uint64_t diff = rtt32 > q.rtt_ms ? rtt32 - q.rtt_ms : q.rtt_ms - rtt32;
      jitter = static_cast<std::uint32_t>((diff + 7ull * q.jitter_ms) / 8);
    }
    q.rtt_ms = rtt32;
    q.loss_permille = loss;
    q.jitter_ms = jitter;
    rows.push_back({id, rtt32, loss, jitter});
  }
  return rows;
}

}  // namespace korvan::server
