#include "../coro_warnings.hpp"
#include "endpoint.hpp"

#include "dtls.hpp"
#include "korvan/net/teardown.hpp"
#include "stun.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <unordered_map>

namespace korvan::rtc {

namespace detail {
struct LinkQueueState {
  explicit LinkQueueState(std::size_t capacity) : q(capacity) {}
  Queue<Link> q;
  std::atomic<std::size_t> senders{0};
};
}  // namespace detail

LinkReceiver::~LinkReceiver() { s_->q.readers_gone(); }
asio::awaitable<std::optional<Link>> LinkReceiver::recv() { co_return co_await s_->q.pop(); }
LinkSender::LinkSender(std::shared_ptr<detail::LinkQueueState> s) : s_(std::move(s)) { ++s_->senders; }
LinkSender::~LinkSender() {
  if (--s_->senders == 0) s_->q.close();
}
asio::awaitable<bool> LinkSender::send(Link link) const { co_return co_await s_->q.push(std::move(link)); }
void LinkSender::abandon() const {
  s_->q.close();
  s_->q.readers_gone();
}

LinkQueue link_queue(std::size_t capacity) {
  auto s = std::make_shared<detail::LinkQueueState>(capacity);
  return LinkQueue{std::make_shared<LinkSender>(s), std::make_unique<LinkReceiver>(s)};
}

LinkError setup_error(std::string_view stack_text) { return LinkError::connection("WebRTC: " + std::string(stack_text)); }

expected<NewPeer, LinkError> new_peer(const asio::any_io_executor& ex, PeerStart start) {
  auto strand = asio::make_strand(ex);
  auto waker = std::make_shared<Waker>();
  std::weak_ptr<Waker> weak = waker;
  auto stack = start.stack(start.config, start.remote, start.clock->now(), strand, [weak] {
    if (auto w = weak.lock()) w->notify();
  });
  if (!stack) return unexpected(setup_error(stack.error()));
  auto handle = std::make_shared<PeerHandle>();
  handle->remote = start.remote;
  auto [opened_promise, opened] = make_answer<bool>();
  auto done = std::make_shared<Answer<bool>>();
  PeerSetup setup;
  setup.local = start.local;
  setup.remote = start.remote;
  setup.transmit = std::move(start.transmit);
  setup.established = std::move(start.established);
  setup.send_budget = std::move(start.send_budget);
  auto core = std::make_shared<PeerCore>(std::move(*stack), std::move(setup), handle, std::move(opened_promise),
                                         start.clock->now());
  // When the runtime goes, the driver is parked on its own waker and the
  // links' tasks on the peer's queues, each holding the other: they are let
  // go then.
  auto end = net::Teardown::on_end(strand, [core = std::weak_ptr(core), waker = std::weak_ptr(waker),
                                            done = std::weak_ptr(done)] {
    if (auto c = core.lock()) c->abandon();
    if (auto d = done.lock()) d->drop();
    if (auto w = waker.lock()) w->notify();
  });
  asio::co_spawn(
      strand,
      [core, inbound = start.inbound, handle, clock = start.clock, waker, done, end]() -> asio::awaitable<void> {
        co_await run_peer(core, inbound, handle, clock, waker);
        done->set(true);
      },
      asio::detached);
  return NewPeer{handle, opened, done};
}

namespace {

struct Route {
  std::shared_ptr<Queue<Bytes>> inbound;
  std::shared_ptr<std::atomic<bool>> opened;
};

asio::awaitable<void> supervise_peer(Udp::endpoint remote, std::shared_ptr<LinkSender> accept, NewPeer peer,
                                     std::shared_ptr<Queue<Udp::endpoint>> ended,
                                     std::shared_ptr<std::atomic<bool>> opened_flag,
                                     std::shared_ptr<void> /*runtime_end*/) {
  auto opened = co_await peer.opened->wait();
  if (opened && *opened) {
    opened_flag->store(true);
    (void)co_await accept->send(make_link(peer.handle));
  }
  accept.reset();
  (void)co_await peer.done->wait();
  (void)ended->try_push(remote);
}

}  // namespace

asio::awaitable<void> run_endpoint(ListenerConfig config, std::shared_ptr<LinkSender> accept, StackFactory stack) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto ended = std::make_shared<Queue<Udp::endpoint>>();
  // This task waits on the queue it holds, and a peer's task on room in the
  // accept queue that it holds: when the runtime goes, both waits are ended.
  // Every peer's task keeps the hook, as it may wait past this task.
  auto end = net::Teardown::on_end(ex, [weak = std::weak_ptr(ended), sender = std::weak_ptr(accept)] {
    if (auto q = weak.lock()) q->close();
    if (auto s = sender.lock()) s->abandon();
  });
  std::unordered_map<Udp::endpoint, Route, net::EndpointHash, net::EndpointEq> routes;
  const DtlsCookies cookies;
  auto forget = [&](const Udp::endpoint& e) {
    if (config.forget) config.forget(e);
  };
  for (;;) {
    auto next = co_await (config.source->recv() || ended->pop());
    if (next.index() == 1) {
      auto& gone = std::get<1>(next);
      if (!gone) continue;
      if (auto it = routes.find(*gone); it != routes.end()) {
        it->second.inbound->close();
        routes.erase(it);
      }
      forget(*gone);
      continue;
    }
    auto& item = std::get<0>(next);
    if (!item) break;
    if (auto it = routes.find(item->peer); it != routes.end()) {
      (void)it->second.inbound->try_push(std::move(item->data));
      continue;
    }
    // Nothing is kept for an address until it has proven itself: a Binding
    // Request, which needs no secret, is answered and forgotten; a
    // ClientHello without our cookie gets one; only a ClientHello that
    // echoes it makes a peer.
    if (item->data.size() >= 20 && item->data[0] <= 1) {
      auto names = stun_username(item->data);
      if (names)
        if (auto tx = stun::check_binding_request(item->data, names->local, names->local))
          config.transmit(item->peer, stun::binding_success(*tx, item->peer, names->local));
      forget(item->peer);
      continue;
    }
    if (!direct::is_dtls_client_hello(item->data)) {
      forget(item->peer);
      continue;
    }
    auto verdict = cookies.check(item->data, ByteSpan(reinterpret_cast<const std::uint8_t*>(item->peer.data()),
                                                       item->peer.size()));
    if (!verdict.proven) {
      if (!verdict.hello_verify.empty()) config.transmit(item->peer, verdict.hello_verify);
      forget(item->peer);
      continue;
    }
    if (routes.size() >= kMaxPeers) {
      forget(item->peer);
      continue;
    }
    // One address may not hold more than a few peers in their handshake.
    const auto ip = item->peer.address();
    const auto waiting = std::count_if(routes.begin(), routes.end(), [&](const auto& kv) {
      return kv.first.address() == ip && !kv.second.opened->load();
    });
    if (config.handshakes_per_address > 0 && static_cast<std::size_t>(waiting) >= config.handshakes_per_address) {
      forget(item->peer);
      continue;
    }
    auto inbound = std::make_shared<Queue<Bytes>>(kPeerQueue);
    PeerStart start;
    start.config = PeerConfig{config.cert->cert_der, config.cert->key_der.span(), {}, {}, verdict.proven};
    start.local = config.local;
    start.remote = item->peer;
    start.inbound = inbound;
    start.transmit = config.transmit;
    if (config.established) start.established = [f = config.established, peer = item->peer] { f(peer); };
    start.clock = config.clock;
    start.send_budget = config.send_budget;
    start.stack = stack;
    auto peer = new_peer(ex, std::move(start));
    if (!peer) {
      forget(item->peer);
      continue;
    }
    (void)inbound->try_push(std::move(item->data));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    routes.emplace(item->peer, Route{inbound, flag});
    asio::co_spawn(ex, supervise_peer(item->peer, accept, std::move(*peer), ended, flag, end), asio::detached);
  }
  for (auto& [addr, r] : routes) r.inbound->close();
  routes.clear();
}

std::unique_ptr<LinkReceiver> start_listener(const asio::any_io_executor& ex, ListenerConfig config) {
  if (!config.clock) config.clock = korvan::system_clock();
  auto q = link_queue(kAcceptQueue);
  asio::co_spawn(asio::make_strand(ex), run_endpoint(std::move(config), std::move(q.sender), make_stack),
                 asio::detached);
  return std::move(q.receiver);
}

}  // namespace korvan::rtc
