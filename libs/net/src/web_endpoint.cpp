// The browser endpoint: QUIC connections with ALPN "h3" become WebTransport
// sessions, several set up at once, each within its deadline.
#include "coro_warnings.hpp"
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "korvan/net/udp_socket.hpp"
#include "korvan/net/web.hpp"
#include "quic_endpoint.hpp"
#include "quic_link.hpp"
#include "tls_session.hpp"
#include "web_transport.hpp"

namespace korvan::web {
namespace detail {

// Enrolled with the runtime's Teardown: the server's accept loop waits on it
// holding its endpoint.
class EndpointState : public net::Abandonable, public std::enable_shared_from_this<EndpointState> {
 public:
  // Members are initialised in the order they are declared, so endpoint and clock read this->core
  // and this->options: the parameters have been moved from by then.
  EndpointState(std::shared_ptr<quic::detail::EndpointCore> core, EndpointOptions options)
      : core(std::move(core)), endpoint(this->core), options(std::move(options)),
        clock(this->options.quic.clock ? this->options.quic.clock : korvan::system_clock()) {}

  const std::shared_ptr<quic::detail::EndpointCore> core;
  quic::ServerEndpoint endpoint;
  const EndpointOptions options;
  const std::shared_ptr<korvan::Clock> clock;
  // Connections whose set-up is still running; sessions already handed out are not counted.
  std::atomic<std::size_t> setups{0};
  std::atomic<bool> closing{false};
  std::mutex live_m;
  std::vector<std::weak_ptr<Session>> live;  // sessions handed out
  std::unique_ptr<korvan::Timer> close_timer;

  // Every session ends with its close on its CONNECT stream; the connections
  // follow once that is delivered, and the endpoint a second later at most.
  void close(std::uint32_t code, std::string_view reason) {
    // The first caller wins: a close(3, "bye") followed by the destructor's close(0, "") keeps
    // code 3.
    if (closing.exchange(true)) return;
    close_queue();
    std::vector<std::shared_ptr<Session>> sessions;
    {
      // Strong references are gathered under the lock and the sessions closed after it is
      // released, so no session code runs with live_m held.
      std::unique_lock lock(live_m);
      for (auto& w : live)
        if (auto s = w.lock()) sessions.push_back(std::move(s));
      live.clear();
    }
    for (auto& s : sessions) s->close(code, as_bytes(reason));
    // With no session there is no close to deliver: the endpoint goes now, so
    // its port is free for the next start at once.
    asio::post(core->strand(), [self = shared_from_this(), code, r = std::string(reason), now = sessions.empty()] {
      if (now) return self->endpoint.close(code, r);
      if (self->close_timer) return;
      // The state owns the timer, so its handler takes a weak pointer; a strong one would make the
      // two hold each other.
      self->close_timer = self->clock->timer(self->core->strand());
      // The pump holds the state until the endpoint is closed.
      self->close_timer->arm(self->clock->now() + std::chrono::seconds(1),
                             [weak = std::weak_ptr<EndpointState>(self), code, r] {
                               if (auto s = weak.lock()) s->endpoint.close(code, r);
                             });
    });
  }

  // Ends without telling the peers. Raising closing first turns a later close(), such as the one
  // in Endpoint's destructor, into a no-op that posts nothing.
  void abandon() override {
    closing.store(true);
    close_queue();
    if (close_timer) close_timer->cancel();
    close_timer.reset();
  }

  // Takes QUIC connections until the endpoint yields no more. Each one admitted gets a Session
  // whose set-up runs on that connection's strand; the loop does not wait for it, so a slow
  // browser does not hold up the next.
  asio::awaitable<void> pump() {
    auto self = shared_from_this();
    for (;;) {
      auto accepted = endpoint.accept();
      auto l = co_await std::move(accepted);
      if (!l) break;
      // The Link moves to the heap and impl shares its ownership while pointing at the LinkImpl
      // inside, so the Link lives as long as the session that keeps impl.
      auto holder = std::make_shared<Link>(std::move(*l));
      std::shared_ptr<link::detail::LinkImpl> impl(holder, &holder->impl());
      auto conn = quic::detail::conn_of(*impl);
      if (!conn) continue;
      // pump() alone raises the count, so it cannot pass max_setups: with a limit of 2 and two
      // set-ups running, the third connection is closed as busy. A set-up finishing at the same
      // moment can at worst cost one needless refusal.
      if (setups.load() >= options.max_setups || closing.load()) {
        // Too many browsers half-way at once: this one tries again later.
        conn->close_from_user(static_cast<std::uint32_t>(h3::kExcessiveLoad), as_bytes("busy"));
        continue;
      }
      setups.fetch_add(1);
      auto session = std::make_shared<Session>(impl, conn, clock, false);
      net::Teardown::enrol(conn->strand(), session);
      std::weak_ptr<EndpointState> weak = self;
      asio::post(conn->strand(), [session, weak, deadline = options.setup_deadline] {
        // The session stores this callback, so it is captured weakly; a strong pointer would keep
        // the session alive through itself.
        session->start_server(
            [weak, session = std::weak_ptr<Session>(session)](Result<Link> r) {
              auto s = weak.lock();
              if (!s) return;
              // Runs for success and failure alike, since report() calls this once for either; the
              // slot is free before the Link is queued.
              s->setups.fetch_sub(1);
              if (r) s->push(std::move(*r));
              else return;
              std::unique_lock lock(s->live_m);
              // Ended sessions are swept out here, so the list does not grow with each browser
              // that came and went.
              std::erase_if(s->live, [](const std::weak_ptr<Session>& w) { return w.expired(); });
              s->live.push_back(session);
            },
            deadline);
      });
    }
    close_queue();
  }

  // Hands the Link to the longest waiting accept(), or queues it. A waiter whose complete()
  // returns false did not take it, so the next is tried; r is a copy of l for that reason. The
  // lock is dropped around complete() so that code it runs can enter the queue again.
  void push(Link l) {
    std::unique_lock lock(m_);
    while (!waiters_.empty()) {
      auto w = waiters_.take_front();
      Result<Link> r(l);
      lock.unlock();
      if (w.complete(r)) return;
      lock.lock();
    }
    ready_.push_back(std::move(l));
  }

  // Queued links go out before the closed state is looked at; with neither, the completion waits
  // for push() or close_queue(). Check and enqueue share one lock, so a Link cannot slip in
  // between unseen.
  void take(quic::detail::Completion<Result<Link>> done) {
    std::unique_lock lock(m_);
    if (!ready_.empty()) {
      Result<Link> r(ready_.take_front());
      lock.unlock();
      done.complete(r);
      return;
    }
    if (closed_) {
      lock.unlock();
      done.complete(unexpected(LinkError::connection("endpoint closed")));
      return;
    }
    waiters_.push_back(std::move(done));
  }

  // Called from close(), abandon() and the end of pump(), so it may run more than once. Waiters
  // are swapped out under the lock and completed after it; queued links that nobody accepted are
  // dropped.
  void close_queue() {
    quic::detail::Fifo<quic::detail::Completion<Result<Link>>> waiters;
    {
      std::unique_lock lock(m_);
      closed_ = true;
      waiters.swap(waiters_);
      ready_ = {};
    }
    while (!waiters.empty()) waiters.take_front().complete(unexpected(LinkError::connection("endpoint closed")));
  }

 private:
  std::mutex m_;
  bool closed_ = false;
  quic::detail::Fifo<Link> ready_;
  quic::detail::Fifo<quic::detail::Completion<Result<Link>>> waiters_;
};

}  // namespace detail

Endpoint::Endpoint(std::shared_ptr<detail::EndpointState> s) : s_(std::move(s)) {}
Endpoint::~Endpoint() { s_->close(0, ""); }

asio::awaitable<Result<Link>> Endpoint::accept() {
  auto s = s_;
  return net::detail::initiate<Result<Link>>(
      s->core->strand(), [s](quic::detail::Completion<Result<Link>> done) { s->take(std::move(done)); },
      Result<Link>(unexpected(quic::detail::cancelled_error())));
}

quic::Udp::endpoint Endpoint::local_endpoint() const { return s_->endpoint.local_endpoint(); }
std::size_t Endpoint::connection_count() const { return s_->endpoint.connection_count(); }
void Endpoint::close(std::uint32_t code, std::string_view reason) { s_->close(code, reason); }

Result<void> Endpoint::set_certificate(ByteSpan cert_der, ByteSpan key_der) {
  // The pair is parsed before anything is posted, so a bad certificate is reported here and the
  // current one stays. The swap itself runs on the strand and may still be ahead when this
  // returns.
  auto tls = quic::web_server_config(cert_der, key_der);
  if (!tls) return unexpected(tls.error());
  asio::post(s_->core->strand(), [core = s_->core, t = std::move(*tls)]() mutable { core->set_tls(std::move(t)); });
  return {};
}

expected<std::shared_ptr<Endpoint>, LinkError> bind(const asio::any_io_executor& ex,
                                                    const quic::Udp::endpoint& address, ByteSpan cert_der,
                                                    ByteSpan key_der, EndpointOptions options) {
  // The certificate is checked before the socket is bound, so a bad one fails without taking the
  // port.
  auto tls = quic::web_server_config(cert_der, key_der);
  if (!tls) return unexpected(tls.error());
  auto sock = net::UdpSocket::bind(ex, address);
  if (!sock) return unexpected(LinkError::io_error(sock.error()));
  auto core = std::make_shared<quic::detail::EndpointCore>(std::move(*sock), true, options.quic.clock);
  // Browsers prove their address too: a spoofed Initial costs one Retry,
  // never a handshake's state or its flight of certificates.
  options.quic.require_address_validation = true;
  // Set before start(), so the first packet already finds the server configuration.
  core->set_server(std::move(*tls), options.quic);
  core->start();
  auto state = std::make_shared<detail::EndpointState>(core, std::move(options));
  net::Teardown::enrol(core->strand(), state);
  asio::co_spawn(ex, state->pump(), asio::detached);
  return std::make_shared<Endpoint>(std::move(state));
}

}  // namespace korvan::web

namespace korvan::http {

WebEndpoint::WebEndpoint(quic::Udp::endpoint bind_address, std::shared_ptr<web::Endpoint> endpoint, Attestation a,
                         SecretBytes cert_file, std::shared_ptr<korvan::Clock> clock)
    : bind_address(bind_address), endpoint(std::move(endpoint)),
      clock(clock ? std::move(clock) : korvan::system_clock()), attestation_(a),
      file_(std::move(cert_file)) {}

// Due once the end of validity is within the margin, the boundary included: with a margin of 100 s
// and a clock at 1000, a not_after of 1100 is due and 1101 is not.
bool WebEndpoint::renewal_due() const {
  std::uint64_t not_after;
  {
    std::unique_lock lock(attestation_m_);
    not_after = attestation_.not_after;
  }
  return not_after <= clock->unix_seconds() + kWebRenewalMargin;
}

Attestation WebEndpoint::attestation() const {
  std::unique_lock lock(attestation_m_);
  return attestation_;
}

SecretBytes WebEndpoint::cert_file() const {
  std::unique_lock lock(file_m_);
  return file_;
}

// Binds the endpoint with the cached certificate if it still fits, or with a new one. The encoded
// file is produced in both cases, so the caller can store it without asking which happened.
expected<std::shared_ptr<WebEndpoint>, LinkError> web_cert(const asio::any_io_executor& ex,
                                                           const quic::Udp::endpoint& bind_address,
                                                           const identity::Identity& identity,
                                                           std::optional<ByteSpan> cached, WebCertOptions options) {
  if (!options.clock) options.clock = korvan::system_clock();
  const std::uint64_t now = options.clock->unix_seconds();
  std::optional<BrowserCert> cert;
  if (cached) {
    cert = reuse_cert(identity, *cached, now, kWebRenewalMargin);
    // A record the TLS library will not load is replaced like an unusable one.
    if (cert && !quic::web_server_config(cert->cert_der, cert->key_der.span())) cert.reset();
  }
  if (!cert) {
    auto made = make_cert(identity, now, kWebValidity);
    if (!made) return unexpected(made.error());
    cert = std::move(*made);
  }
  auto file = encode_cert_file(cert->cert_der, cert->key_der.span(), cert->attestation.not_after);
  auto ep = web::bind(ex, bind_address, cert->cert_der, cert->key_der.span(), std::move(options.endpoint));
  if (!ep) return unexpected(ep.error());
  return std::make_shared<WebEndpoint>(bind_address, std::move(*ep), cert->attestation, std::move(file),
                                       std::move(options.clock));
}

expected<Attestation, LinkError> renew_web_cert(WebEndpoint& ep, const identity::Identity& identity) {
  auto cert = make_cert(identity, ep.clock->unix_seconds(), kWebValidity);
  if (!cert) return unexpected(cert.error());
  auto file = encode_cert_file(cert->cert_der, cert->key_der.span(), cert->attestation.not_after);
  // Comes before the records are replaced: on failure the old certificate, attestation and file
  // all stay in place.
  if (auto r = ep.endpoint->set_certificate(cert->cert_der, cert->key_der.span()); !r) return unexpected(r.error());
  {
    std::unique_lock lock(ep.attestation_m_);
    ep.attestation_ = cert->attestation;
  }
  {
    std::unique_lock lock(ep.file_m_);
    ep.file_ = std::move(file);  // the old record is wiped as it is replaced
  }
  return cert->attestation;
}

}  // namespace korvan::http
