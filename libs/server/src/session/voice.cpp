// Voice datagrams: checked, stamped with the sender's session id and sent on
// to everyone who may hear them; nothing here waits on a recipient.
#include <algorithm>

#include "common.hpp"
#include "korvan/crypto/e2e/voice.hpp"
#include "korvan/server/core/server.hpp"

namespace korvan::session {

// Sequence numbers wrap at 65536, so distances are taken modulo that: from 65534 to 1 is 3 ahead,
// which adds 3 to expected and 2 to lost.
void count_sequence(VoiceCounts& c, std::uint16_t seq) {
  if (!c.last_seq) {
    c.last_seq = seq;
    c.expected += 1;
    return;
  }
  const auto ahead = static_cast<std::uint16_t>(seq - *c.last_seq);
  if (ahead == 0) return;
  if (ahead <= 100) {
    c.expected += ahead;
    c.lost += ahead - 1;
    c.last_seq = seq;
    return;
  }
  // A packet at most 100 behind is taken as a late one already counted as lost, so one loss is
  // given back and last_seq stays. Anything farther off counts as a fresh start without losses.
  const auto behind = static_cast<std::uint16_t>(*c.last_seq - seq);
  if (behind >= 101) {
    c.expected += 1;
    c.last_seq = seq;
    return;
  }
  if (c.lost > 0) --c.lost;
}

Voice::Voice(std::shared_ptr<Server> server, std::uint32_t session)
    : server_(std::move(server)), session_(session), budget_(RateBucket::full(60.0, 60.0, server_->clock->now())) {}

void Voice::forward(Bytes& d) {
  if (gone_) return;
  const auto now = server_->clock->now();
  if (!budget_.take(now)) return;
  auto header = e2e::read_voice_header(d);
  if (!header) return;
  const auto session = session_;
  const auto seq = header->sequence;
  const std::uint8_t target = header->whisper;
  // Whatever the client claimed, the speaker is the session it came on.
  header->sender = session;
  stamp_.clear();
  ByteWriter w(stamp_);
  e2e::write_voice_header(*header, w);
  // Only the header at the front is replaced; it must take the same room as the one read, or the
  // copy would run into the payload.
  std::copy(stamp_.begin(), stamp_.end(), d.begin());
  auto& recipients = recipients_;
  recipients.clear();
  const bool present = server_->with_state([&](State& s) {
    const bool found = s.change_counters(session, [&](server::SessionCounters& e) {
      e.last_active = now;
      e.voice_arrived_at = now;
      VoiceCounts c{e.voice_last_seq, e.webrtc_sent, e.webrtc_lost};
      count_sequence(c, seq);
      e.voice_last_seq = c.last_seq;
      e.webrtc_sent = c.expected;
      e.webrtc_lost = c.lost;
    });
    if (!found) return false;
    const auto& me = *s.sessions().find(session);
    // A muted, waiting or unentitled speaker still has arrivals counted above; the recipient list
    // just stays empty.
    if (me.user.self_mute || me.user.server_mute || me.user.waiting || !has(me.rights, proto::Right::speak))
      return true;
    if (target != 0) {
      recipients = state::whisper_recipients(s, session, target);
    } else {
      for (auto& [id, e] : s.sessions().all())
        if (id != session && e.user.channel == me.user.channel && !e.user.self_deaf && !e.user.waiting && e.link)
          recipients.push_back(e.link);
    }
    if (!recipients.empty())
      s.change_counters(session, [&](server::SessionCounters& e) { e.voice_forwarded_at = now; });
    return true;
  });
  // The session has left the state, so later datagrams are dropped at the top without another
  // lookup.
  if (!present) {
    gone_ = true;
    return;
  }
  // Sending happens after with_state has returned, so the state is not held during it.
  for (auto& r : recipients) (void)link::send_datagram(r, d);
  // The links are not held between datagrams.
  recipients.clear();
}

}  // namespace korvan::session
