#include "webrtc_stack.hpp"

#include <deque>
#include <map>

#include "dcep.hpp"
#include "dtls.hpp"
#include "korvan/net/rtc.hpp"
#include "sctp.hpp"
#include "stun.hpp"

namespace korvan::rtc {
namespace {

constexpr std::string_view kExporterLabel = "EXPORTER-korvan-auth";

struct Channel {
  std::string label;
  ChannelOptions options;
  bool open = false;
  bool closing = false;  // our side is reset
};

class WebRtcStack final : public Stack {
 public:
  WebRtcStack(std::unique_ptr<Dtls> dtls, std::string ufrag, net::Udp::endpoint remote, TimePoint now,
              asio::any_io_executor ex, std::function<void()> wake)
      : dtls_(std::move(dtls)),
        sctp_(std::make_unique<Sctp>(std::move(ex), std::move(wake))),
        ufrag_(std::move(ufrag)),
        remote_(remote),
        next_stats_(now + kStatsEvery) {
    channels_[0] = Channel{"c", {}, false, false};
    channels_[2] = Channel{"v", ChannelOptions{false, 0}, false, false};
  }

  StackOutput poll_output(TimePoint now) override {
    pump();
    if (!out_.empty()) return take();
    if (error_ && !error_told_) {
      error_told_ = true;
      return StackError{StackError::Kind::dtls, *error_};
    }
    if (!closed_) {
      if (last_check_ && !ice_lost_ && now - *last_check_ >= kIceTimeout) {
        ice_lost_ = true;
        return event(StackEvent::Kind::IceDisconnected);
      }
      if (now >= next_stats_) {
        next_stats_ = now + kStatsEvery;
        StackEvent e;
        e.kind = StackEvent::Kind::Stats;
        e.stats.bytes_received = received_;
        e.stats.bytes_sent = sent_;
        if (auto rtt = sctp_->srtt()) e.stats.rtt = *rtt;
        return e;
      }
    }
    TimePoint at = next_stats_;
    if (last_check_ && !ice_lost_) at = std::min(at, *last_check_ + kIceTimeout);
    if (auto t = dtls_->timeout()) at = std::min(at, now + *t);
    return Wake{at};
  }

  bool handle_datagram(ByteSpan data, TimePoint now) override {
    if (closed_) return true;
    received_ += data.size();
    if (data[0] <= 3) {
      // Our fragment is its own password: a stack made without one keeps
      // the first that a check holds under.
      if (ufrag_.empty())
        if (auto names = stun_username(data); names && stun::check_binding_request(data, names->local, names->local))
          ufrag_ = names->local;
      if (ufrag_.empty()) return true;
      if (auto tx = stun::check_binding_request(data, ufrag_, ufrag_)) {
        last_check_ = now;
        ice_lost_ = false;
        send_raw(stun::binding_success(*tx, remote_, ufrag_));
      }
      return true;
    }
    // DTLS only from a peer that passed a connectivity check.
    if (data[0] >= 20 && data[0] <= 63 && last_check_) {
      dtls_->receive(data);
      pump();
    }
    return true;
  }

  // The cookie exchange proved the address as a connectivity check does.
  void address_proven(TimePoint now) { last_check_ = now; }

  void handle_timeout(TimePoint) override {
    dtls_->handle_timeout();
    pump();
  }

  std::optional<std::uint16_t> open_channel(std::string_view label, ChannelOptions options) override {
    if (closed_ || !sctp_->up()) return std::nullopt;
    // The DTLS server takes the odd ids (RFC 8832).
    std::optional<std::uint16_t> id;
    for (std::uint16_t i = 1; i < kMaxStreams; i += 2)
      if (!channels_.contains(i)) {
        id = i;
        break;
      }
    if (!id) return std::nullopt;
    dcep::Open m;
    m.channel_type = options.ordered ? dcep::kReliable : dcep::kUnorderedBit;
    if (options.max_retransmits) {
      m.channel_type |= dcep::kPartialRexmit;
      m.reliability = *options.max_retransmits;
    }
    m.label = std::string(label);
    if (sctp_->send(*id, kPpidDcep, dcep::write(m), ChannelOptions{}) == WriteResult::Failed) return std::nullopt;
    channels_[*id] = Channel{std::string(label), options, false, false};
    pump();
    return id;
  }

  bool channel_open(std::uint16_t id) const override {
    auto it = channels_.find(id);
    return it != channels_.end() && it->second.open;
  }
  std::size_t buffered_amount(std::uint16_t) const override { return 0; }
  std::size_t queued() const override { return sctp_->queued(); }

  WriteResult write(std::uint16_t id, ByteSpan message) override {
    auto it = channels_.find(id);
    if (closed_ || it == channels_.end() || !it->second.open) return WriteResult::Failed;
    const auto r =
        sctp_->send(id, message.empty() ? kPpidBinaryEmpty : kPpidBinary, message, it->second.options);
    pump();
    return r;
  }

  void close_channel(std::uint16_t id) override {
    auto it = channels_.find(id);
    if (it == channels_.end() || it->second.closing) return;
    it->second.closing = true;
    it->second.open = false;
    sctp_->reset(id);
    pump();
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    sctp_->abort();
    pump_packets();
    dtls_->close();
    pump_packets();
  }
  bool closed() const override { return closed_; }
  std::optional<std::array<std::uint8_t, 32>> exporter() const override { return dtls_->exporter(kExporterLabel); }

 private:
  static StackEvent event(StackEvent::Kind k, std::uint16_t ch = 0) {
    StackEvent e;
    e.kind = k;
    e.channel = ch;
    return e;
  }
  StackOutput take() {
    auto o = std::move(out_.front());
    out_.pop_front();
    return o;
  }
  void send_raw(Bytes b) {
    sent_ += b.size();
    out_.push_back(Transmit{std::move(b)});
  }

  void pump_packets() {
    while (auto p = sctp_->take_packet()) (void)dtls_->send(*p);
    while (auto r = dtls_->take_output()) send_raw(std::move(*r));
  }

  void pump() {
    for (int round = 0; round < 64; ++round) {
      bool more = false;
      if (dtls_->connected() && !dtls_told_) {
        dtls_told_ = true;
        out_.push_back(event(StackEvent::Kind::DtlsConnected));
        sctp_->connect();
      }
      if (dtls_->failed() && !error_) error_ = "DTLS: " + dtls_->error();
      if (dtls_->peer_closed() && !lost_told_) {
        lost_told_ = true;
        out_.push_back(event(StackEvent::Kind::AssociationLost));
      }
      while (auto d = dtls_->take_data()) {
        if (!closed_) sctp_->receive(*d);
        more = true;
      }
      while (auto e = sctp_->take_event()) {
        on_sctp(*e);
        more = true;
      }
      pump_packets();
      if (!more) break;
    }
  }

  void on_sctp(SctpEvent& e) {
    switch (e.kind) {
      case SctpEvent::Kind::Up:
        for (std::uint16_t id : {std::uint16_t{0}, std::uint16_t{2}}) {
          auto it = channels_.find(id);
          if (it == channels_.end() || it->second.closing) continue;
          it->second.open = true;
          auto ev = event(StackEvent::Kind::ChannelOpen, id);
          ev.label = it->second.label;
          out_.push_back(std::move(ev));
        }
        return;
      case SctpEvent::Kind::Lost:
        if (!lost_told_) {
          lost_told_ = true;
          out_.push_back(event(StackEvent::Kind::AssociationLost));
        }
        return;
      case SctpEvent::Kind::StreamReset: {
        if (!e.incoming) return;
        auto it = channels_.find(e.stream);
        if (it == channels_.end()) return;
        if (!it->second.closing) sctp_->reset(e.stream);
        channels_.erase(it);
        out_.push_back(event(StackEvent::Kind::ChannelClosed, e.stream));
        return;
      }
      case SctpEvent::Kind::Message:
        on_message(e);
        return;
    }
  }

  void on_message(SctpEvent& e) {
    if (e.ppid == kPpidDcep) {
      auto m = dcep::read(e.data);
      if (!m) return;
      auto it = channels_.find(e.stream);
      if (auto* open = std::get_if<dcep::Open>(&*m)) {
        // The browser (DTLS client) opens even ids; an odd one or a taken one is not its to open.
        if (it != channels_.end() || e.stream % 2 != 0) return;
        channels_[e.stream] = Channel{open->label, dcep::options_of(*open), true, false};
        (void)sctp_->send(e.stream, kPpidDcep, dcep::write_ack(), ChannelOptions{});
        auto ev = event(StackEvent::Kind::ChannelOpen, e.stream);
        ev.label = open->label;
        out_.push_back(std::move(ev));
      } else if (it != channels_.end() && !it->second.open && !it->second.closing) {
        it->second.open = true;
        auto ev = event(StackEvent::Kind::ChannelOpen, e.stream);
        ev.label = it->second.label;
        out_.push_back(std::move(ev));
      }
      return;
    }
    auto it = channels_.find(e.stream);
    if (it == channels_.end() || it->second.closing) return;
    auto ev = event(StackEvent::Kind::ChannelMessage, e.stream);
    if (e.ppid == kPpidBinary || e.ppid == kPpidString) ev.data = std::move(e.data);
    else if (e.ppid != kPpidBinaryEmpty && e.ppid != kPpidStringEmpty) return;
    out_.push_back(std::move(ev));
  }

  std::unique_ptr<Dtls> dtls_;
  std::unique_ptr<Sctp> sctp_;
  std::string ufrag_;
  net::Udp::endpoint remote_;
  std::map<std::uint16_t, Channel> channels_;
  std::deque<StackOutput> out_;
  std::optional<TimePoint> last_check_;
  TimePoint next_stats_;
  std::uint64_t received_ = 0;
  std::uint64_t sent_ = 0;
  std::optional<std::string> error_;
  bool error_told_ = false;
  bool ice_lost_ = false;
  bool dtls_told_ = false;
  bool lost_told_ = false;
  bool closed_ = false;
};

}  // namespace

expected<std::unique_ptr<Stack>, std::string> make_stack(const PeerConfig& config, const net::Udp::endpoint& remote,
                                                         TimePoint now, asio::any_io_executor ex,
                                                         std::function<void()> wake) {
  // Only the browser's address is checked: ours may be the wildcard we are
  // bound to, and answers leave from the address each datagram reached.
  if (auto e = host_candidate_error(remote.address())) return unexpected(*e);
  auto dtls = Dtls::create(Dtls::Role::Server, config.certificate, config.private_key, config.cookie);
  if (!dtls) return unexpected(dtls.error());
  auto stack = std::make_unique<WebRtcStack>(std::move(*dtls), config.local_ufrag, remote, now, std::move(ex),
                                             std::move(wake));
  if (config.cookie) stack->address_proven(now);
  return std::unique_ptr<Stack>(std::move(stack));
}

}  // namespace korvan::rtc
