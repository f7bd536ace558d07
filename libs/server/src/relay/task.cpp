// The relay task: one pass every 3 s while the server lives.
#include "coro_warnings.hpp"
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <deque>
#include <spdlog/spdlog.h>

#include "alarm.hpp"
#include "korvan/net/rtc.hpp"
#include "korvan/server/session/accept.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/session/web.hpp"
#include "korvan/server/relay/relay.hpp"
#include "korvan/server/core/relay_status.hpp"
#include "korvan/turn/relay.hpp"

namespace korvan::relay {

Relay::~Relay() { close("relay closed"); }

// The first call does the closing and later ones return at once, so close_all and then the
// destructor can both come through here.
void Relay::close(std::string_view reason) {
  if (closed_.exchange(true)) return;
  // Closing the endpoint ends its accept loop; a new side queue ends the
  // WebRTC listener, and with it its accept loop.
  if (endpoint) endpoint->close(0, reason);
  if (socket) (void)socket->subscribe(1);
}

bool Relay::carries_guests() const {
  return (endpoint && endpoint->connection_count() > 0) || rtc_live->load() > 0;
}

void close_all(server::Server& server, std::string_view reason) {
  // The list is copied out first, so that no relay is closed inside the with call.
  auto relays = server.relays.with([](std::vector<std::weak_ptr<Relay>>& v) { return v; });
  for (auto& w : relays)
    if (auto r = w.lock()) r->close(reason);
}

void start_rtc(const asio::any_io_executor& ex, Relay& relay, RtcCert cert, std::shared_ptr<server::Server> server,
               std::shared_ptr<korvan::Clock> clock) {
  rtc::ListenerConfig lc;
  lc.cert = std::move(cert);
  lc.local = relay.socket->relayed();
  lc.source = relay.socket->subscribe(512);
  // The callbacks hold the socket weakly: once it is gone a late packet is dropped, and the
  // listener does not keep it alive.
  std::weak_ptr<turn::TurnSocket> weak = relay.socket;
  lc.transmit = [weak](const Endpoint& peer, ByteSpan bytes) {
    if (auto s = weak.lock()) (void)s->send_to(peer, bytes);
  };
  lc.forget = [weak](const Endpoint& peer) {
    if (auto s = weak.lock()) s->forget_peer(peer);
  };
  // Every relay guest arrives from the TURN service's addresses.
  lc.handshakes_per_address = 0;
  lc.clock = std::move(clock);
  lc.send_budget = server->send_budget;
  // The new entry in loops supplies the cancellation slot, and loops itself goes along as the last
  // argument, held until the accept loop ends, so the signal outlives its use.
  server::spawn_rtc_accept(ex, rtc::start_listener(ex, std::move(lc)), std::move(server), relay.rtc_live, true,
                           relay.loops->emplace_back().slot(), relay.loops);
}

namespace {

using Clock = std::chrono::steady_clock;

// Keeps at most one relay for new guests, current_, and beside it the retired ones that still
// carry guests. Each pass counts traffic, drops finished relays, opens, renews or replaces the
// current one when due, and then polls for peers to permit. One coroutine runs it all, so these
// fields need no lock.
class Task {
 public:
  Task(asio::any_io_executor ex, std::weak_ptr<server::Server> server, std::shared_ptr<const identity::Identity> id,
       RelayOptions o)
      : ex_(std::move(ex)), weak_(std::move(server)), id_(std::move(id)), o_(std::move(o)) {
    if (!o_.clock) o_.clock = korvan::system_clock();
    if (!o_.turn.clock) o_.turn.clock = o_.clock;
    if (!o_.turn.blocking) o_.turn.blocking = o_.service.pool();
    pause_ = std::make_shared<Alarm>(ex_, o_.clock);
  }

  asio::awaitable<void> run() {
    for (;;) {
      auto s = weak_.lock();
      if (!s) co_return;
      auto wait = co_await pass(s);
      publish(*s);
      // Gives up the strong reference before the wait, so this loop does not keep a released
      // server alive while it sleeps; the next lock then fails and ends the loop.
      s.reset();
      co_await pause_->wait_for(wait);
    }
  }

 private:
  std::uint64_t unix_now(server::Server& s) const { return s.clock->unix_seconds(); }
  // Turns a deadline on the task's clock into Unix seconds on the server's clock. A deadline 90.7
  // s ahead at second 1000 gives 1090; one already past gives 1000.
  std::uint64_t renew_at(server::Server& s, korvan::TimePoint deadline) const {
    const auto left = deadline - o_.clock->now();
    return unix_now(s) + (left > left.zero() ? std::chrono::duration_cast<std::chrono::seconds>(left).count() : 0);
  }

  // Adds what each relay has carried since the last count: with a baseline of 500 and a counter at
  // 800 it adds 300 and moves the baseline to 800. It has to run before pass drops finished
  // relays, or their last bytes would be missing from the total.
  void count_traffic(server::Server& s) {
    auto add = [&](Relay& r) {
      const auto n = r.socket->bytes();
      s.relay_bytes->fetch_add(n > r.baseline ? n - r.baseline : 0);
      r.baseline = n;
    };
    if (current_) add(*current_);
    for (auto& r : retired_) add(*r);
  }

  bool eligible(server::Server& s) const {
    auto c = s.config();
    if (!c->settings) return false;
    const auto& mode = c->settings->second.listing.mode;
    if (mode != "private" && mode != "open") return false;
    return s.listing_record().status() == "approved";
  }

  asio::awaitable<std::chrono::nanoseconds> pass(std::shared_ptr<server::Server> s) {
    count_traffic(*s);
    const auto now = o_.clock->now();
    std::erase_if(retired_, [](const std::shared_ptr<Relay>& r) { return r->socket->is_closed() || !r->carries_guests(); });

    // Without eligibility the relays go at once, retired ones that still carry guests included.
    // The back-off is cleared too, so a later approval is acted on at the next pass instead of
    // waiting out an old failure.
    if (!eligible(*s)) {
      back_off_.reset();
      if (auto r = std::exchange(current_, nullptr)) {
        r.reset();
        SPDLOG_INFO("relay stopped");
      }
      retired_.clear();
      s->relay_record().reset();
      co_return kPass;
    }
    s->relay_record().set_active();

    const bool usable = current_ && !current_->socket->is_closed();
    const bool short_of_channels = usable && current_->socket->free_channels() < kMinFreeChannels;
    const bool fresh = usable && now < current_->renew_deadline && !short_of_channels;
    // Work is due when the relay is missing, closed, past its renewal deadline or short of
    // channels, unless a failed try is still backing off. The back-off holds up only this block; a
    // relay still in hand is polled for peers below.
    if (!fresh && !(back_off_ && now < *back_off_)) {
      if (!cert_) {
        auto cert = o_.load_cert ? o_.load_cert(*s) : server::load_rtc_cert(*s);
        if (!cert) {
          SPDLOG_WARN("WebRTC certificate error={}", cert.error().text());
          s->relay_record().set_error("rtc: " + cert.error().text());
          co_return kBackOff;
        }
        cert_ = *cert;
      }
      // A shortage comes before a renewal that is due as well: a successful renewal keeps the same
      // socket, the one running out of channels, while replace opens a new one.
      if (short_of_channels) {
        co_await replace(s);
      } else if (usable) {
        co_await renew(s);
      } else {
        co_await open(s, std::nullopt);
      }
    }
    if (current_) co_await poll_peers(s);
    co_return kPass;
  }

  // Puts the next try off by kBackOff but keeps a current relay whose socket is still open, so a
  // failed renewal or replacement does not cut off its guests.
  void error_path(server::Server& s, const std::string& text) {
    SPDLOG_INFO("relay not available error={}", text);
    back_off_ = o_.clock->now() + kBackOff;
    const bool lost = !current_ || current_->socket->is_closed();
    if (lost) current_.reset();
    s.relay_record().unavailable(text, lost);
  }

  // Builds the new relay beside the current one and swaps it in only after its address has been
  // reported. A failure at any step before that leaves an open current relay in place. Credentials
  // passed in by renew or replace save a second request.
  asio::awaitable<void> open(std::shared_ptr<server::Server> s, std::optional<broker::TurnCredentials> given) {
    broker::TurnCredentials creds;
    if (given) {
      creds = std::move(*given);
    } else {
      auto r = co_await request_turn(std::nullopt, id_, o_.service, cert_->attestation, unix_now(*s));
      if (!r) co_return error_path(*s, r.error().text());
      creds = std::move(*r);
    }
    const auto ttl = creds.ttl;
    auto sock = co_await broker::connect_turn(std::move(creds), o_.turn);
    if (!sock) co_return error_path(*s, "turn: " + sock.error().text());
    quic::ServerOptions options;
    options.require_address_validation = true;
    auto ep = quic::relay_endpoint(*sock, s->identity, options);
    if (!ep) co_return error_path(*s, ep.error().text());

    auto relay = std::make_shared<Relay>();
    relay->socket = *sock;
    relay->endpoint = std::make_shared<quic::ServerEndpoint>(std::move(*ep));
    server::spawn_accept(ex_, relay->endpoint, s, true, relay->loops->emplace_back().slot(), relay->loops);
    start_rtc(ex_, *relay, cert_, s, o_.clock);
    relay->renew_deadline = o_.clock->now() + renew_delay(ttl);

    auto reported = co_await request_server(relay->socket->relayed(), id_, o_.service, cert_->attestation, false,
                                            unix_now(*s));
    if (!reported) {
      relay.reset();
      co_return error_path(*s, reported.error().text());
    }
    const auto address = address_text(relay->socket->relayed());
    SPDLOG_INFO("relay address reported relay={}", address);
    back_off_.reset();
    // The new relay has permitted nobody yet, so the next poll must ask from the start again, not
    // from the last answer's time.
    since_ = 0;
    s->relay_record().installed(address, renew_at(*s, relay->renew_deadline));
    if (auto old = std::exchange(current_, relay); old && !old->socket->is_closed()) retired_.push_back(std::move(old));
  }

  // On success the new credentials serve only for their ttl, which sets the next deadline, and the
  // address stays the same. If the refresh fails, those credentials open a new relay.
  asio::awaitable<void> renew(std::shared_ptr<server::Server> s) {
    auto r = co_await request_turn(current_->socket->relayed(), id_, o_.service, cert_->attestation, unix_now(*s));
    if (!r) co_return error_path(*s, r.error().text());
    auto relay = current_;
    // The allocation stays on the user that made it; the new credentials wait
    // for a new relay, should this refresh fail.
    auto renewed = co_await relay->socket->refresh();
    const auto address = address_text(relay->socket->relayed());
    if (renewed) {
      relay->renew_deadline = o_.clock->now() + renew_delay(r->ttl);
      SPDLOG_INFO("relay credentials renewed, same address relay={}", address);
      back_off_.reset();
      s->relay_record().renewed(renew_at(*s, relay->renew_deadline));
      co_return;
    }
    SPDLOG_INFO("TURN keeps the old credentials; new relay address relay={} error={}", address,
                 renewed.error().text());
    co_await open(s, std::move(*r));
  }

  // A relay about to run out of channel numbers is replaced as after a failed
  // renewal: it retires while it carries guests, a new one takes new players.
  asio::awaitable<void> replace(std::shared_ptr<server::Server> s) {
    auto r = co_await request_turn(current_->socket->relayed(), id_, o_.service, cert_->attestation, unix_now(*s));
    if (!r) co_return error_path(*s, r.error().text());
    SPDLOG_INFO("relay out of channel numbers; new relay address relay={}", address_text(current_->socket->relayed()));
    co_await open(s, std::move(*r));
  }

  asio::awaitable<void> poll_peers(std::shared_ptr<server::Server> s) {
    auto relay = current_;
    auto answer = co_await post_signed(peers_payload(*id_, since_, unix_now(*s)), id_, o_.service, "relay/peers");
    if (!answer) {
      s->relay_record().set_error(answer.error().text());
      co_return;
    }
    auto a = PeersAnswer::from_json(*answer);
    // Moves on only with an answer that carries a time; after a failed poll the next one asks from
    // the same point again.
    if (a.now) since_ = *a.now;
    for (const auto& peer : a.peers)
      if (relay->permitted.insert(peer).second) {
        relay->socket->permit(peer);
        SPDLOG_INFO("relay: player permitted peer={}", address_text(peer));
      }
    s->relay_record().set_peers(relay->permitted.size());
  }

  // What the stop closes.
  void publish(server::Server& s) {
    std::vector<std::weak_ptr<Relay>> all;
    if (current_) all.push_back(current_);
    for (auto& r : retired_) all.push_back(r);
    s.relays.with([&](std::vector<std::weak_ptr<Relay>>& v) { v = std::move(all); });
  }

  asio::any_io_executor ex_;
  std::weak_ptr<server::Server> weak_;
  std::shared_ptr<const identity::Identity> id_;
  RelayOptions o_;
  std::shared_ptr<Alarm> pause_;
  std::shared_ptr<Relay> current_;
  std::deque<std::shared_ptr<Relay>> retired_;
  std::uint64_t since_ = 0;
  std::optional<korvan::TimePoint> back_off_;
  RtcCert cert_;
};

}  // namespace

asio::awaitable<void> task(std::weak_ptr<server::Server> server, std::shared_ptr<const identity::Identity> id,
                           RelayOptions options) {
  // The Task lives in this coroutine's frame, so when the coroutine ends its relays are released
  // and closed by their destructor.
  Task t(co_await asio::this_coro::executor, std::move(server), std::move(id), std::move(options));
  co_await t.run();
}

}  // namespace korvan::relay
