/*
 * Runs one WebRTC peer as a state machine that takes the time from its caller. Datagrams and
 * commands come in, polling the stack turns them into packets and events, and results reach other
 * tasks through the queues and the mutex-guarded fields of the shared handle. Writes are only
 * queued by apply_command; pump_streams moves them into the stack, and step drains the stack's
 * output and says when to run again. Once an end reason is set, step returns nothing, and
 * wind_down or abandon answers or drops what is still waiting and closes the handle's queues.
 */
#include "peer.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "korvan/base/utf8.hpp"
#include "korvan/base/utf8_repair.hpp"

namespace korvan::rtc {

std::optional<std::string> PeerHandle::close_reason() const {
  std::unique_lock lock(m);
  return reason;
}
PeerStats PeerHandle::stats() const {
  std::unique_lock lock(m);
  return st;
}
std::optional<std::array<std::uint8_t, 32>> PeerHandle::exporter() const {
  std::unique_lock lock(m);
  return keying;
}

// The tag and code take five bytes, so with the cut reason a message is at most 517 bytes long.
Bytes close_message(std::uint32_t code, std::string_view reason) {
  Bytes out;
  ByteWriter w(out);
  w.u8(0x02);
  w.u32(code);
  w.bytes(utf8::cut(reason, kCloseReasonMax));
  return out;
}

PeerCore::PeerCore(std::unique_ptr<Stack> stack, PeerSetup setup, std::shared_ptr<PeerHandle> handle,
                   Promise<bool> opened, TimePoint now)
    : stack_(std::move(stack)),
      setup_(std::move(setup)),
      handle_(std::move(handle)),
      opened_(std::move(opened)),
      handshake_deadline_(now + kHandshakeTimeout),
      first_record_deadline_(now + kFirstRecordTimeout),
      now_(now) {
  // Both fixed channels get their entries before they open, so on_event knows them by id and never
  // judges them by label.
  streams_[setup_.control_id].kind = StreamKind::Control;
  streams_[setup_.datagram_id].kind = StreamKind::Datagrams;
  // The callback holds the command queue weakly, so the budget does not keep it alive, and it
  // pushes an ordinary Close: the core's state changes only when that command is applied.
  if (setup_.send_budget)
    budget_share_ = setup_.send_budget->join([weak = std::weak_ptr(handle_->commands)] {
      constexpr auto kReason = quic::SendBudget::kCutReason;
      if (auto commands = weak.lock())
        (void)commands->try_push(PeerCommand{PeerCommand::Close{1, Bytes(kReason.begin(), kReason.end())}});
    });
  if (budget_share_) {
    std::unique_lock lock(handle_->m);
    handle_->share = budget_share_;
  }
}

// Polls until the stack has nothing more to do before a given time. Events are handled inside the
// loop, so output they cause, such as a channel close, is polled in the same call. An event that
// sets an end reason does not stop the loop; callers must look at reason_ afterwards.
std::optional<TimePoint> PeerCore::drain_output() {
  for (;;) {
    auto out = stack_->poll_output(now_);
    if (auto* t = std::get_if<Transmit>(&out)) {
      if (setup_.transmit) setup_.transmit(setup_.remote, t->data);
    } else if (auto* w = std::get_if<Wake>(&out)) {
      return w->at;
    } else if (auto* e = std::get_if<StackError>(&out)) {
      end("WebRTC: " + e->text());
      return std::nullopt;
    } else {
      on_event(std::get<StackEvent>(out));
    }
  }
}

std::shared_ptr<ChunkQueue> PeerCore::open_reader(Entry& entry) {
  entry.inbound = std::make_shared<ChunkQueue>();
  return entry.inbound;
}

void PeerCore::on_event(StackEvent& e) {
  using K = StackEvent::Kind;
  switch (e.kind) {
    case K::IceDisconnected:
      end("WebRTC connection lost");
      return;
    case K::AssociationLost:
      end("closed by peer");
      return;
    case K::DtlsConnected: {
      auto keying = stack_->exporter();
      {
        std::unique_lock lock(handle_->m);
        handle_->keying = keying;
      }
      if (setup_.established) setup_.established();
      return;
    }
    case K::Stats: {
      std::unique_lock lock(handle_->m);
      handle_->st.bytes_received = e.stats.bytes_received;
      handle_->st.bytes_sent = e.stats.bytes_sent;
      if (e.stats.rtt) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*e.stats.rtt).count();
        // The cast drops fractions, so 1.9 ms is stored as 1; the clamp keeps a negative or huge
        // value from wrapping in 32 bits.
        handle_->st.rtt_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, 4294967295LL));
        handle_->st.has_rtt = true;
      }
      return;
    }
    case K::ChannelOpen: {
      auto it = streams_.find(e.channel);
      if (e.channel == setup_.control_id && it != streams_.end()) {
        it->second.open = true;
        handle_->control->try_push(StreamOpen{e.channel, open_reader(it->second)});
        // Closing keeps the queued item: a reader still gets the one control stream, and the next
        // pop ends instead of waiting.
        handle_->control->close();
        handshake_deadline_.reset();
        first_record_deadline_.reset();
        opened_.set(true);
      } else if (it != streams_.end()) {
        it->second.open = true;
        // A channel opened from this side answers its OpenUni only here, once it can be used.
        if (auto p = pending_opens_.find(e.channel); p != pending_opens_.end()) {
          p->second.set(e.channel);
          pending_opens_.erase(p);
        }
      } else if (e.label == "b") {
        Entry& entry = streams_[e.channel];
        entry.kind = StreamKind::Blob;
        entry.open = true;
        // If nobody can take the stream, the entry stays without a reader: its payload is still
        // counted against the limit but not stored.
        if (!handle_->incoming->try_push(StreamOpen{e.channel, open_reader(entry)})) entry.inbound.reset();
      } else {
        stack_->close_channel(e.channel);
      }
      return;
    }
    case K::ChannelMessage: {
      auto it = streams_.find(e.channel);
      if (it != streams_.end()) on_message(e.channel, it->second, e.data);
      return;
    }
    case K::ChannelClosed:
      // The reason is set before remove_entry closes the reader's queue, so whoever sees that end
      // can already find it.
      if (e.channel == setup_.control_id) end("control channel closed");
      remove_entry(e.channel);
      return;
  }
}

// Datagram messages are passed on whole and are lost when the queue is full. On other channels the
// first byte is a tag: 0x00 payload, 0x01 finish, 0x02 close, the last honoured on the control
// channel only.
void PeerCore::on_message(std::uint16_t id, Entry& entry, ByteSpan msg) {
  if (entry.kind == StreamKind::Datagrams) {
    handle_->datagrams->try_push(Bytes(msg.begin(), msg.end()));
    return;
  }
  if (msg.empty()) return;
  switch (msg[0]) {
    case 0x00: {
      const std::uint64_t n = msg.size() - 1;
      entry.received += n;
      // The control stream lives as long as the session, so only what its
      // reader has not taken yet counts; a blob counts over its whole life.
      const std::uint64_t held =
          entry.kind == StreamKind::Control ? (entry.inbound ? entry.inbound->unread.load() + n : n) : entry.received;
      // Exactly 16,777,216 bytes pass. A control stream with 16,777,000 unread that gets 300 more
      // would hold 16,777,300 and is closed. Its reader sees the queue close without a finish
      // chunk, unlike a normal end.
      if (held > kStreamLimit) {
        if (entry.inbound) entry.inbound->q.close();
        entry.inbound.reset();
        stack_->close_channel(id);
        return;
      }
      if (entry.inbound) {
        // Counted before the push, because a reader on another thread may take the chunk at once;
        // a refused push takes the count back.
        entry.inbound->unread += n;
        if (!entry.inbound->q.try_push(Chunk{Bytes(msg.begin() + 1, msg.end()), false})) entry.inbound->unread -= n;
      }
      return;
    }
    case 0x01:
      if (entry.inbound) {
        entry.inbound->q.try_push(Chunk{{}, true});
        entry.inbound->q.close();
        entry.inbound.reset();
      }
      if (entry.kind == StreamKind::Blob) stack_->close_channel(id);
      return;
    case 0x02: {
      if (entry.kind != StreamKind::Control) return;
      ByteReader r(msg.subspan(1));
      std::uint32_t code = 0;
      std::string reason;
      // With fewer than four bytes after the tag, the peer's close is still honoured, as code 0
      // with an empty reason.
      if (r.read_u32(code)) {
        ByteSpan rest;
        (void)r.read_bytes(r.remaining(), rest);
        reason = utf8::repair(as_chars(rest));
      } else {
        code = 0;
      }
      end("closed by peer (" + std::to_string(code) + "): " + reason);
      return;
    }
    default:
      return;
  }
}

void PeerCore::remove_entry(std::uint16_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) {
    // Unsent writes report false, while those waiting for the close get true, since it has now
    // happened.
    for (auto& [data, done] : it->second.outgoing) done.set(false);
    for (auto& w : it->second.waiters) w.set(true);
    if (it->second.inbound) it->second.inbound->q.close();
    streams_.erase(it);
  }
  pending_opens_.erase(id);  // the reply is dropped: failure
}

void PeerCore::feed_datagram(ByteSpan data, TimePoint now) {
  now_ = now;
  if (data.empty()) return;
  const std::uint8_t b = data[0];
  // The first byte tells the protocols apart: 22 is taken as DTLS, 0 as STUN if the 20-byte header
  // fits. Anything else is dropped before it reaches the stack.
  const bool stun = b <= 1 && data.size() >= 20;
  const bool dtls = b >= 20 && b <= 63;
  const bool rtp = b >= 128 && b <= 191 && data.size() >= 3;
  if (!stun && !dtls && !rtp) return;
  if (dtls) first_record_deadline_.reset();
  (void)stack_->handle_datagram(data, now);
}

void PeerCore::apply_command(PeerCommand cmd, TimePoint now) {
  now_ = now;
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, PeerCommand::Write>) {
          auto it = streams_.find(c.stream);
          if (it == streams_.end()) {
            c.done.set(false);
            return;
          }
          // A stream that is known but not yet open accepts writes too; they wait here until it
          // opens.
          it->second.outgoing.emplace_back(std::move(c.data), std::move(c.done));
        } else if constexpr (std::is_same_v<T, PeerCommand::Datagram>) {
          auto it = streams_.find(setup_.datagram_id);
          // Datagrams are never queued here: without an open channel, or with more than 65,535
          // bytes buffered, they are dropped silently.
          if (it == streams_.end() || !it->second.open || stack_->closed()) return;
          if (stack_->buffered_amount(setup_.datagram_id) > kDatagramBuffered) return;
          (void)stack_->write(setup_.datagram_id, c.data);
        } else if constexpr (std::is_same_v<T, PeerCommand::OpenUni>) {
          auto id = stack_->open_channel("b", ChannelOptions{});
          if (!id) return;  // the reply is dropped: failure
          Entry& e = streams_[*id];
          e = Entry{};
          e.kind = StreamKind::Blob;
          pending_opens_[*id] = std::move(c.reply);
        } else if constexpr (std::is_same_v<T, PeerCommand::CloseStream>) {
          if (c.stream == setup_.control_id || c.stream == setup_.datagram_id) return;
          if (stack_->channel_open(c.stream)) stack_->close_channel(c.stream);
        } else if constexpr (std::is_same_v<T, PeerCommand::WhenClosed>) {
          auto it = streams_.find(c.stream);
          if (it == streams_.end()) {
            c.signal.set(true);
            return;
          }
          it->second.waiters.push_back(std::move(c.signal));
        } else {
          // The first close wins; later ones change neither the reason nor the deadline.
          if (closing_) return;
          std::string reason = utf8::repair(as_chars(c.reason));
          auto it = streams_.find(setup_.control_id);
          if (it != streams_.end()) it->second.outgoing.emplace_back(close_message(c.code, reason), Promise<bool>{});
          // The full reason is kept for this side, while the message carries at most 512 bytes of
          // it. The grace time lets the message, queued behind earlier control writes, reach the
          // stack.
          closing_ = std::make_pair(std::move(reason), now + kCloseGrace);
        }
      },
      cmd.v);
}

void PeerCore::pump_streams() {
  for (auto& [id, e] : streams_) {
    if (!e.open) continue;
    // Room is checked before each write, not against its size, so a message may take the buffer
    // past the threshold.
    while (!e.outgoing.empty() && !stack_->closed() && stack_->channel_open(id) &&
           stack_->buffered_amount(id) <= kStreamBuffered) {
      const auto r = stack_->write(id, e.outgoing.front().first);
      // The refused write stays at the front, so the next pump retries it in order.
      if (r == WriteResult::NotNow) break;
      // The promise is moved out first; popping the pair with it inside would drop it unanswered.
      auto done = std::move(e.outgoing.front().second);
      e.outgoing.pop_front();
      done.set(r == WriteResult::Taken);
    }
  }
  if (!budget_share_) return;
  const std::size_t queued = stack_->queued();
  std::size_t held = queued;
  for (const auto& [id, e] : streams_)
    for (const auto& [data, done] : e.outgoing) held += data.size();
  // What the stack let go of since the last pump, the peer acknowledged,
  // though new writes may have filled the room again.
  if (queued < stack_queued_)
    budget_share_->took(held);
  else if (held != reported_)
    budget_share_->set(held);
  stack_queued_ = queued;
  reported_ = held;
}

std::optional<TimePoint> PeerCore::step(TimePoint now) {
  now_ = now;
  auto wake = drain_output();
  if (reason_) return std::nullopt;
  // Checked after draining, so a control channel that opens in this very pass clears both
  // deadlines in time.
  if ((handshake_deadline_ && now >= *handshake_deadline_) ||
      (first_record_deadline_ && now >= *first_record_deadline_)) {
    end("WebRTC handshake timed out");
    return std::nullopt;
  }
  if (closing_) {
    // A close ends early once no stream has writes left here, not just the control stream;
    // otherwise the grace deadline ends it.
    const bool queued = std::any_of(streams_.begin(), streams_.end(),
                                    [](const auto& kv) { return !kv.second.outgoing.empty(); });
    if (now >= closing_->second || !queued) {
      end(closing_->first);
      return std::nullopt;
    }
  }
  // The earliest time wins: with no wake from the stack and a close due in 500 ms, the result is
  // 500 ms from now, not one second.
  TimePoint at = wake.value_or(now + std::chrono::seconds(1));
  for (const auto& d : {handshake_deadline_, first_record_deadline_})
    if (d && *d < at) at = *d;
  if (closing_ && closing_->second < at) at = closing_->second;
  return at;
}

std::string PeerCore::wind_down(TimePoint now) {
  now_ = now;
  stack_->close();
  (void)drain_output();
  // Read after the drain, which sends the stack's last packets and may itself set a reason.
  std::string reason = reason_.value_or(std::string());
  spdlog::debug("WebRTC connection ended peer={}:{} reason={}", setup_.remote.address().to_string(),
                setup_.remote.port(), reason);
  let_go(reason);
  return reason;
}

void PeerCore::abandon() { let_go(reason_.value_or(std::string())); }

void PeerCore::let_go(const std::string& reason) {
  // The reason first: whoever sees a stream end asks the link why.
  {
    std::unique_lock lock(handle_->m);
    handle_->reason = reason;
  }
  for (auto& [id, e] : streams_) {
    for (auto& [data, done] : e.outgoing) done.set(false);
    for (auto& w : e.waiters) w.set(true);
    if (e.inbound) e.inbound->q.close();
  }
  streams_.clear();
  pending_opens_.clear();
  handle_->control->close();
  handle_->incoming->close();
  handle_->datagrams->close();
  handle_->commands->close();
  // Commands that came after the end fail like every later one.
  while (handle_->commands->try_pop()) {
  }
  // Dropping the promise closes an unanswered opened; if it was already set to true, this changes
  // nothing.
  opened_ = Promise<bool>{};
  if (budget_share_) budget_share_->leave();
}

}  // namespace korvan::rtc
