// The client session: the driver that connects and settles trust in the
// server's key, and the loop that runs the connection to its end.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <random>

#include <spdlog/spdlog.h>

#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8_repair.hpp"
#include "korvan/client/address_file.hpp"
#include "korvan/client/links.hpp"
#include "korvan/client/relay.hpp"
#include "korvan/client/secrets.hpp"
#include "korvan/client/session.hpp"
#include "korvan/client/session_parts.hpp"
#include "korvan/client/signal.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/image/image.hpp"
#include "korvan/net/blob.hpp"
#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/platform/audio_device.hpp"
#include "korvan/platform/keys.hpp"
#include "session_voice.hpp"

namespace korvan::client {

using namespace std::chrono_literals;

namespace {

// Bounds one direct attempt, and also the whole series of attempts at a busy server, counted from
// the first.
constexpr auto kDirectDeadline = 10s;
// Short, because a stored direct link is only a shortcut: when this runs out, drive goes on to the
// relay.
constexpr auto kLinkDeadline = 4s;
// The first pause before asking a busy server again; each next one is twice as long.
constexpr std::chrono::milliseconds kBusyPause{250};
// Longer than the 30 s a join may spend waiting for its slot and the broker, so that time remains
// for the connection itself.
constexpr auto kRelayDeadline = 40s;
constexpr auto kTick = 20ms;
constexpr auto kStatsTick = 2s;
// Holds for both directions: a blob being received has its stream stopped, and one being sent is
// reported as failed once the send returns.
constexpr auto kBlobDeadline = 60s;
constexpr std::size_t kMaxWaitingImages = 256;
// What the loop takes its work from; one of them is served each pass.
enum class Source { control, blobs, images, datagrams, capture, tick, output, stats, commands, count };
// The count entry stands last, so its value is the number of real sources. The loop uses it as the
// modulus, and a new source must go before it.
constexpr int kSources = static_cast<int>(Source::count);

// What the readers and timers hand the loop; everything runs on the session's thread.
struct Inbox {
  explicit Inbox(const asio::any_io_executor& ex) : wake(ex) {}
  Signal wake;
  bool stopped = false;  // the loop has ended: readers stop
  // Filled by control_reader and emptied by the loop, one envelope per pass. Like the datagrams
  // and blobs it passes through room() before it grows.
  std::deque<proto::Envelope> control;
  bool control_closed = false;
  std::deque<Bytes> datagrams;
  std::deque<std::pair<std::array<std::uint8_t, 16>, Bytes>> blobs;
  std::deque<std::vector<float>> capture;  // from the microphone; unbounded
  bool output_notified = false;
  bool overflow = false;  // a reader found its queue full
  // Set by timers. The loop clears the two ticks as it serves them, while the deadline belongs to
  // the connecting phase and is reset around each bounded wait.
  bool tick = false, stats_tick = false, deadline = false;
  // Only a sign that something was queued: the commands stay in the CommandQueue, and the loop
  // asks that queue itself whatever this flag says.
  bool commands = false;
  struct ImageResult {
    enum class Kind { opened, refused, prepared, prepare_failed, sent, send_failed } kind;
    std::string error;
    std::optional<std::uint32_t> peer;  // own images: the private peer
    e2e::Event::Image announced;         // received images
    std::string from_name;
    image::Prepared prepared;
    image::Opened opened;
    ev::Image echo;  // own images once sent
  };
  std::deque<ImageResult> images;

  template <class Q>
  bool room(const Q& q) {
    // The network readers ask before they push. On false the item is dropped and the reader ends,
    // and the loop, woken by the raise, closes the connection with "too many messages". Image
    // results and capture chunks do not come through here.
    if (q.size() < kMaxQueued) return true;
    overflow = true;
    wake.raise();
    return false;
  }
};

// Reads until the stream ends or fails. Both cases only set control_closed, and the loop works out
// the reason from what the session has learned and from the close info.
asio::awaitable<void> control_reader(control::Reader reader, std::shared_ptr<Inbox> in) {
  for (;;) {
    auto r = co_await control::recv(reader);
    // The session may have ended during the wait, so each reader tests this right after its await
    // and before it touches a queue. The shared pointer keeps the inbox alive that long.
    if (in->stopped) co_return;
    if (!r || !*r) {
      in->control_closed = true;
      in->wake.raise();
      co_return;
    }
    if (!in->room(in->control)) co_return;
    in->control.push_back(std::move(**r));
    in->wake.raise();
  }
}

// Ends without a word when the link fails: the end of a connection is reported through the control
// stream's reader, so the loop has one place to look.
asio::awaitable<void> datagram_reader(Link link, std::shared_ptr<Inbox> in) {
  for (;;) {
    auto d = co_await link::read_datagram(link);
    if (in->stopped || !d) co_return;
    if (!in->room(in->datagrams)) co_return;
    in->datagrams.push_back(std::move(*d));
    in->wake.raise();
  }
}

asio::awaitable<void> blob_stream(link::RecvStream stream, std::shared_ptr<Inbox> in,
                                  std::shared_ptr<korvan::Clock> clock) {
  // A blob that is still arriving after a minute is given up.
  auto limit = clock->timer(co_await asio::this_coro::executor);
  // The limit acts on the stream and not on this coroutine, which goes on when recv returns. The
  // callback holds its own copy of the stream handle.
  limit->arm(clock->now() + kBlobDeadline, [stream] { link::stop(stream); });
  auto r = co_await blob::recv(stream, blob::kMaxBlob);
  limit->cancel();
  // An id of any other length is dropped here, since the copy below writes into a fixed array of
  // 16 bytes: one of 17 would run past its end.
  if (in->stopped || !r || r->header.blob_id.size() != 16) co_return;
  if (!in->room(in->blobs)) co_return;
  std::array<std::uint8_t, 16> id{};
  std::copy(r->header.blob_id.begin(), r->header.blob_id.end(), id.begin());
  in->blobs.emplace_back(id, std::move(r->blob));
  in->wake.raise();
}

asio::awaitable<void> blob_reader(Link link, std::shared_ptr<Inbox> in, std::shared_ptr<korvan::Clock> clock) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await link::accept_uni(link);
    if (in->stopped || !s) co_return;
    // A coroutine per stream lets a small blob finish while a large one is still arriving, so
    // blobs reach the inbox in the order they complete.
    asio::co_spawn(ex, blob_stream(std::move(*s), in, clock), asio::detached);
  }
}

class QuicTransport final : public Transport {
 public:
  explicit QuicTransport(RelayOptions relay, std::shared_ptr<korvan::Clock> clock = nullptr)
      : relay_(std::move(relay)), clock_(std::move(clock)) {}
  // Connects to one endpoint. The expected fingerprint goes down to the QUIC layer, and a server
  // with another key comes back to drive as the error kind ServerKeyChanged, before there is a
  // Connection to use.
  asio::awaitable<expected<Connection, LinkError>> connect(asio::ip::udp::endpoint server,
                                                           std::optional<std::string> expected) override {
    quic::ClientOptions options;
    options.clock = clock_;
    // The session's own deadline decides, on the same clock: a handshake
    // limit of the connection's that ran out with it would say "timed out"
    // where the session says that nobody answered.
    options.transport.handshake_timeout = kDirectDeadline + 5s;
    auto c = co_await quic::connect(server, std::move(expected), std::move(options));
    if (!c) co_return unexpected(c.error());
    // The Connection carries a shared hold on the endpoint, which therefore lives at least as long
    // as the Connection does.
    auto keep = std::make_shared<quic::ClientEndpoint>(c->endpoint);
    co_return Connection{c->link, c->server_key, keep};
  }
  // The pointer is weak because drive owns the other end: it drops its strong reference when it
  // stops waiting, and the pointer then expires for an attempt still under way.
  asio::awaitable<expected<Connection, RelayConnectError>> connect_relay(std::string base, std::string relay_id,
                                                                         std::weak_ptr<void> alive) override {
    auto op = connect_via_broker(std::move(base), std::move(relay_id), relay_options(), std::move(alive));
    co_return co_await std::move(op);
  }

 private:
  // What the caller did not hand in, made on the first relayed connect.
  struct Own {
    explicit Own(std::shared_ptr<korvan::Clock> clock) : state(std::move(clock)) {}
    broker::State state;
    // Joins wait for their 10 s slot and then up to 20 s for the broker.
    asio::thread_pool pool{4};
  };
  RelayOptions relay_options() {
    // One transport can be shared by several sessions, so the defaults are made once, under
    // call_once. Only the missing half is filled in: a caller who brings a state but no executor
    // keeps that state and gets the pool of own_. The options may then point into own_, which must
    // outlive their use.
    std::call_once(made_, [&] {
      if (relay_.state && relay_.blocking) return;
      own_ = std::make_unique<Own>(clock_);
      if (!relay_.state) relay_.state = &own_->state;
      if (!relay_.blocking) relay_.blocking = own_->pool.get_executor();
    });
    return relay_;
  }

  RelayOptions relay_;
  std::shared_ptr<korvan::Clock> clock_;
  std::once_flag made_;
  std::unique_ptr<Own> own_;
};

class Runner {
 public:
  Runner(const asio::any_io_executor& ex, SessionConfig config, Settings settings, std::shared_ptr<CommandQueue> q,
         EventSink sink, SessionOptions options)
      : ex_(ex),
        config_(std::move(config)),
        settings_(std::move(settings)),
        commands_(std::move(q)),
        sink_(std::move(sink)),
        opts_(std::move(options)),
        in_(std::make_shared<Inbox>(ex)) {
    // The clock must be settled before the default transport is made from it. Otherwise the
    // handshake limit and the session's deadline would not run on the same clock.
    if (!opts_.clock) opts_.clock = korvan::system_clock();
    if (!opts_.transport) opts_.transport = std::make_shared<QuicTransport>(RelayOptions{}, opts_.clock);
    view_.display_name = config_.name;
    view_.join_channel = config_.join_channel;
    notify_into(in_);
  }

  // Whatever way drive ends, the same three steps follow: no more commands are taken, readers and
  // late callbacks are told to stop, and Ended goes out last.
  asio::awaitable<void> run() {
    End end = co_await drive();
    commands_->close_receiving();
    in_->stopped = true;
    sink_(ev::Ended{end.reason, end.detail, end_reason_is_error(end.reason)});
  }

 private:
  void emit(UiEvent e) { sink_(std::move(e)); }
  std::uint64_t wall_ms() const { return static_cast<std::uint64_t>(opts_.clock->unix_ms()); }

  void notify_into(const std::shared_ptr<Inbox>& inbox) {
    auto strand = ex_;
    // The queue may be filled from another thread, so the callback only posts to the session's
    // executor, and the flag and the wake are touched there. It holds the inbox and not the
    // Runner.
    commands_->set_notify([in = inbox, strand] {
      asio::post(strand, [in] {
        in->commands = true;
        in->wake.raise();
      });
    });
  }
  // A second connection starts from an empty inbox; the first one's readers
  // stop with the old one.
  void fresh_inbox() {
    // The old inbox must be marked before it is replaced: its readers hold their own pointer to it
    // and would find no other sign to stop. Queued commands are not lost, as they live in the
    // CommandQueue.
    in_->stopped = true;
    in_ = std::make_shared<Inbox>(ex_);
    notify_into(in_);
    // Blobs and announcements that were still waiting for their other half belong to the
    // connection that has just ended.
    early_blobs_.clear();
    early_bytes_ = 0;
    waiting_images_.clear();
  }

  // ---- connecting ----

  enum class Waited { done, deadline, cancelled };

  // Waits for `done` while reading commands: disconnect or a closed queue cancel.
  template <class Done>
  asio::awaitable<Waited> wait_connecting(Done&& done) {
    for (;;) {
      // The result is tested first, so an attempt that finishes together with the deadline or a
      // Disconnect still counts as done.
      if (done()) co_return Waited::done;
      if (in_->deadline) co_return Waited::deadline;
      // Any other command popped here is discarded: a Join given while connecting is not kept for
      // the session that follows.
      while (auto c = commands_->pop())
        if (std::holds_alternative<cmd::Disconnect>(*c)) co_return Waited::cancelled;
      if (commands_->sending_closed()) co_return Waited::cancelled;
      co_await in_->wake.wait();
    }
  }

  // One connect bounded by a deadline and the command queue. An attempt that
  // finishes late is not used.
  template <class R>
  asio::awaitable<std::pair<Waited, std::optional<R>>> connect_bounded(asio::awaitable<R> op,
                                                                       std::chrono::nanoseconds limit) {
    struct Slot {
      std::optional<R> result;
    };
    auto slot = std::make_shared<Slot>();
    auto in = in_;
    // The attempt runs on its own and may outlast this wait, so its result goes to a shared slot
    // that is simply left unread then. Everything is passed as a parameter, because a coroutine's
    // frame holds its parameters, while captures would vanish with the temporary lambda.
    asio::co_spawn(
        ex_,
        [](asio::awaitable<R> op, std::shared_ptr<Slot> slot, std::shared_ptr<Inbox> in) -> asio::awaitable<void> {
          auto r = co_await std::move(op);
          slot->result.emplace(std::move(r));
          in->wake.raise();
        }(std::move(op), slot, in),
        asio::detached);
    // One flag serves each wait in turn. If it were still set from an earlier one, this wait would
    // report a deadline at once.
    in_->deadline = false;
    auto timer = opts_.clock->timer(ex_);
    timer->arm(opts_.clock->now() + limit, [in] {
      in->deadline = true;
      in->wake.raise();
    });
    auto finished = [&] { return slot->result.has_value(); };
    const Waited w = co_await wait_connecting(finished);
    timer->cancel();
    in_->deadline = false;
    // Only a finished attempt has a value in the second member. Callers must look at the Waited
    // value first, since reading the empty optional after a deadline or a cancel would be
    // undefined.
    if (w != Waited::done) co_return std::pair{w, std::optional<R>()};
    co_return std::pair{w, std::move(slot->result)};
  }

  std::optional<std::string> pinned_fingerprint(std::string_view address) {
    // Also notes whether the pin file is damaged, which pin, ask_trust and check_relayed_key rely
    // on later. It therefore has to run before any of them.
    auto known = AddressFile::known_servers(config_.data_dir);
    damaged_pins_ = known.damaged();
    return known.find(address);
  }

  // A damaged pin file is never replaced by one that holds only this server:
  // the pins it held would be gone for good.
  std::optional<End> pin(std::string_view address, const std::string& fingerprint) {
    if (damaged_pins_) {
      spdlog::warn("korvan_client::session: pin file damaged, server not remembered address={} file={}", address,
                   damaged_pins_->string());
      return std::nullopt;
    }
    // The file is loaded again just before the change, since the trust question may have stood
    // open for a long time after the first read.
    auto known = AddressFile::known_servers(config_.data_dir);
    // A pin that cannot be written ends the session when it is set before the login. take_events,
    // which pins after the login, ignores the same failure.
    if (auto r = known.set(address, fingerprint); !r) return End{EndReason::failed, r.error().text()};
    return std::nullopt;
  }

  // For a connection that is already open. When the transport itself refuses the key there is no
  // link to close, and the callers emit the same event from the error's two fingerprints.
  End key_changed(const Connection& c, const std::string& address, std::string expected, std::string actual) {
    link::close(c.link, 0, "key changed");
    emit(ev::KeyChanged{address, std::move(expected), std::move(actual)});
    return {EndReason::key_changed, address};
  }

  // Asks whether to trust the key; none when the answer is yes.
  asio::awaitable<std::optional<End>> ask_trust(const Connection& c, const std::string& address,
                                                const std::string& actual) {
    // The last field is the path of a damaged pin file, or empty when the pins could be read.
    emit(ev::Trust{address, actual, damaged_pins_ ? damaged_pins_->string() : std::string()});
    for (;;) {
      // No deadline runs here, so the user may take as long as needed. Trust, Disconnect and a
      // closed queue end the wait, and other commands are dropped.
      while (auto cmd = commands_->pop()) {
        if (auto* t = std::get_if<cmd::Trust>(&*cmd)) {
          if (t->accept) co_return std::nullopt;
          link::close(c.link, 0, "not trusted");
          co_return End{EndReason::untrusted, ""};
        }
        if (std::holds_alternative<cmd::Disconnect>(*cmd)) {
          link::close(c.link, 0, "not trusted");
          co_return End{EndReason::untrusted, ""};
        }
      }
      if (commands_->sending_closed()) {
        link::close(c.link, 0, "not trusted");
        co_return End{EndReason::untrusted, ""};
      }
      co_await in_->wake.wait();
    }
  }

  // The trust question, or the invite key, for a server reached by address.
  asio::awaitable<std::optional<End>> check_direct_key(const Connection& c, const std::string& address,
                                                       const std::optional<std::string>& pinned) {
    std::optional<identity::PublicKey> invite;
    // A key that does not decode leaves the invite empty, and the decision then falls to the user
    // like that for a server without an invite.
    if (config_.server_key) invite = decode_server_key(*config_.server_key);
    const std::string actual = identity::fingerprint(c.server_key.bytes());
    // The pin was already handed to the transport as the expected key, so a connection that got
    // this far matches it. A pin outranks the invite key, which is compared only on first contact.
    if (pinned) co_return std::nullopt;
    if (invite) {
      // A matching invite key answers the trust question in advance: the server is pinned and the
      // user is not asked.
      if (*invite == c.server_key) co_return pin(address, actual);
      co_return key_changed(c, address, identity::fingerprint(invite->bytes()), actual);
    }
    if (auto e = co_await ask_trust(c, address, actual)) co_return e;
    co_return pin(address, actual);
  }

  // The stored direct link of the relay id; an unusable one is removed.
  std::optional<ResolvedLink> stored_direct_link() {
    auto v = AddressFile::direct_links(config_.data_dir).find(relay_id_);
    if (!v) return std::nullopt;
    auto link = resolve_link(*v);
    // A relay id is the short fingerprint of the server's key. A stored link whose key yields
    // another one leads to a different server and is removed, not merely skipped.
    if (!link || identity::short_fingerprint(link->key.bytes()) != relay_id_) {
      forget_direct_link();
      return std::nullopt;
    }
    return link;
  }
  void forget_direct_link() {
    auto f = AddressFile::direct_links(config_.data_dir);
    (void)f.remove(relay_id_);  // a link that stays is only tried again
  }

  // A relayed server's key against the first of: the pin, the invite key, the
  // stored direct link's key. Only without any is first contact pinned as it
  // is, and only while the pins are known: without them the user is asked.
  asio::awaitable<std::optional<End>> check_relayed_key(const Connection& c, const std::string& address,
                                                        const std::optional<std::string>& pinned,
                                                        const std::optional<std::string>& invite) {
    // The sources are tried in order of weight, and the stored link is read only when there is
    // neither pin nor invite. With a pin A, an invite B and a server showing A, the connection is
    // accepted and B is never compared.
    std::optional<std::string> expected = pinned ? pinned : invite;
    if (!expected)
      if (auto link = stored_direct_link()) expected = identity::fingerprint(link->key.bytes());
    const std::string actual = identity::fingerprint(c.server_key.bytes());
    if (expected && *expected != actual) co_return key_changed(c, address, *expected, actual);
    if (pinned) co_return std::nullopt;
    // Reached without a pin. With an invite or a link key the comparison above has settled the
    // matter, so the question is left for a server about which nothing is known while the pin file
    // is unreadable.
    if (!expected && damaged_pins_)
      if (auto e = co_await ask_trust(c, address, actual)) co_return e;
    co_return pin(address, actual);
  }

  // Takes one of two routes. A relay id tries the stored direct link first and then the relay. Any
  // other address is resolved and connected to directly, again and again while the server is busy.
  // Both routes end in run_loop, whose End becomes the result.
  asio::awaitable<End> drive() {
    const std::string address(trim_white_space(config_.address));
    auto id = identity_load_or_create(config_.data_dir);
    if (!id) co_return End{EndReason::failed, id.error().text()};

    if (auto relay_id = relay_id_of(address)) {
      relay_id_ = std::move(*relay_id);
      const auto pinned = pinned_fingerprint(address);
      std::optional<std::string> invite;
      if (config_.server_key)
        if (auto k = decode_server_key(*config_.server_key)) invite = identity::fingerprint(k->bytes());
      // The key a stored link has to agree with, by the same precedence as in check_relayed_key.
      // With neither pin nor invite the link is tried on its own key.
      const auto expected = pinned ? pinned : invite;

      if (auto link = stored_direct_link()) {
        const std::string link_fp = identity::fingerprint(link->key.bytes());
        auto ep = resolve_address(link->address);
        if (expected && *expected != link_fp) {
          forget_direct_link();  // a link to another server than the one we expect
        } else if (ep) {
          emit(ev::Phase{Phase::connecting, relay_id_});
          // The link's own fingerprint is the expected key, so a server found at that address with
          // another key does not get a session.
          auto [w, c] = co_await connect_bounded(opts_.transport->connect(*ep, link_fp), kLinkDeadline);
          if (w == Waited::cancelled) co_return End{EndReason::cancelled, ""};
          // There are two layers to look through: the optional is filled only when the wait is
          // done, and the expected inside it then holds a connection or an error.
          if (w == Waited::done && *c) {
            // The key is not pinned yet, because so far only the stored link vouches for it.
            // take_events writes the pin when the login succeeds.
            if (!pinned) pin_on_login_ = std::pair{address, link_fp};
            End end = co_await run_loop(**c, *id);
            // Cleared at once, so that a login made later through the relay cannot pin the link's
            // key.
            pin_on_login_.reset();
            const bool refused = end.reason == EndReason::password_wrong || end.reason == EndReason::rejected;
            // A refusal before any login may come from an outdated link, so the relay gets its
            // chance. With logged_in_ set the same reason is the real end of the session.
            if (!refused || logged_in_) co_return end;
            spdlog::info("korvan_client::session: direct link refused, through the relay relay_id={} detail={}",
                         relay_id_, end.detail);
            forget_direct_link();
            // The failed loop left its state behind, such as control_closed. Without a new inbox
            // the next loop would end as soon as it looked at the control source.
            fresh_inbox();
            id = identity_load_or_create(config_.data_dir);
            if (!id) co_return End{EndReason::failed, id.error().text()};
          } else if (w == Waited::done && (*c).error().kind == LinkError::Kind::ServerKeyChanged) {
            // Not reported to the user as a changed key: only the shortcut is wrong here, and the
            // relayed connection gets its own key check below.
            forget_direct_link();
          } else {
            spdlog::info("korvan_client::session: direct link not reachable, through the relay relay_id={}", relay_id_);
          }
        }
      }

      emit(ev::Phase{Phase::connecting, "relay"});
      // Lives just as long as this wait. The attempt has a weak pointer to it, and resetting it
      // marks an attempt that ran into the deadline or was cancelled as no longer wanted.
      auto alive = std::make_shared<int>(0);
      auto [w, c] = co_await connect_bounded(
          opts_.transport->connect_relay(broker::server_list_url(), relay_id_, std::weak_ptr<void>(alive)),
          kRelayDeadline);
      alive.reset();
      // These two tests must come before the result is read, because the optional is empty in both
      // cases.
      if (w == Waited::deadline) co_return End{EndReason::timeout, "relay"};
      if (w == Waited::cancelled) co_return End{EndReason::cancelled, ""};
      if (!*c) {
        const auto& e = (*c).error();
        if (e.kind == RelayConnectError::Kind::Quic && e.quic.kind == LinkError::Kind::ServerKeyChanged) {
          emit(ev::KeyChanged{address, e.quic.expected, e.quic.actual});
          co_return End{EndReason::key_changed, address};
        }
        co_return End{EndReason::failed, "relay: " + e.text()};
      }
      if (auto e = co_await check_relayed_key(**c, address, pinned, invite)) co_return *e;
      co_return co_await run_loop(**c, *id);
    }

    emit(ev::Phase{Phase::resolving, address});
    auto ep = resolve_address(address);
    if (!ep) co_return End{EndReason::failed, ep.error().text()};
    auto pinned = pinned_fingerprint(address);
    const std::string where = endpoint_text(*ep);
    // A server without room just now is asked again a few times, further
    // apart each time, within the time a login has.
    const auto started = opts_.clock->now();
    // With immediate busy answers the attempts fall at 0, 250, 750, 1750, 3750 and 7750 ms. The
    // next pause of 8000 ms would reach 15750 ms, past the 10 s limit, so the sixth busy answer is
    // returned.
    for (auto pause = kBusyPause;; pause *= 2) {
      emit(ev::Phase{Phase::connecting, where});
      End end = co_await direct_once(*ep, address, pinned, where, *id);
      if (!is_busy(end) || logged_in_ || opts_.clock->now() + pause - started > kDirectDeadline) co_return end;
      spdlog::info("korvan_client::session: server busy, trying again pause_ms={}", pause.count());
      if (co_await pause_connecting(pause) == Waited::cancelled) co_return End{EndReason::cancelled, ""};
      fresh_inbox();
      // The attempt may have pinned the key before the server said it was busy. Reading the pin
      // again spares the user a second trust question.
      pinned = pinned_fingerprint(address);
    }
  }

  // The detail has to match too: a rejection with any other text is a real answer and must not be
  // retried.
  static bool is_busy(const End& end) { return end.reason == EndReason::rejected && end.detail == LinkError::kBusy; }

  asio::awaitable<End> direct_once(const asio::ip::udp::endpoint& ep, const std::string& address,
                                   const std::optional<std::string>& pinned, const std::string& where,
                                   const identity::Identity& id) {
    auto [w, c] = co_await connect_bounded(opts_.transport->connect(ep, pinned), kDirectDeadline);
    if (w == Waited::deadline) co_return End{EndReason::timeout, where};
    if (w == Waited::cancelled) co_return End{EndReason::cancelled, ""};
    if (!*c) {
      if ((*c).error().kind == LinkError::Kind::ServerKeyChanged) {
        emit(ev::KeyChanged{address, (*c).error().expected, (*c).error().actual});
        co_return End{EndReason::key_changed, address};
      }
      // A busy answer during the handshake gets the same End as a busy close after it, so that
      // drive's retry test recognises both.
      if ((*c).error().kind == LinkError::Kind::Busy) co_return End{EndReason::rejected, LinkError::kBusy};
      co_return End{EndReason::failed, (*c).error().text()};
    }
    if (auto e = co_await check_direct_key(**c, address, pinned)) co_return *e;
    co_return co_await run_loop(**c, id);
  }

  // Waits `d` while reading commands.
  asio::awaitable<Waited> pause_connecting(std::chrono::milliseconds d) {
    auto in = in_;
    in_->deadline = false;
    auto timer = opts_.clock->timer(ex_);
    timer->arm(opts_.clock->now() + d, [in] {
      in->deadline = true;
      in->wake.raise();
    });
    // The condition is never met, so the wait ends by the deadline, which is the normal case here,
    // or by a cancel.
    const Waited w = co_await wait_connecting([] { return false; });
    timer->cancel();
    in_->deadline = false;
    co_return w;
  }

  // The loop, and a link it leaves open is closed: its readers end with it.
  asio::awaitable<End> run_loop(Connection& conn, const identity::Identity& id) {
    End end = co_await session_loop(conn, id);
    // A server with no login place closes "busy", whichever wait saw the end.
    if (!logged_in_ && !is_busy(end))
      if (End by_close = end_reason_from_close(link::close_info(conn.link)); is_busy(by_close)) end = by_close;
    // Close info is present when either side has closed already, for instance through goodbye.
    // Only a link still open is closed here, which lets the readers waiting on it finish.
    if (!link::close_info(conn.link)) link::close(conn.link, 0, "failed");
    co_return end;
  }

  // ---- the loop ----

  asio::awaitable<End> session_loop(Connection& conn, const identity::Identity& id);
  // The polite close; the endpoint gets a few turns to send it before the session lets go.
  asio::awaitable<void> goodbye(const Connection& conn) {
    link::close(conn.link, 0, "goodbye");
    for (int i = 0; i < 16; ++i) co_await asio::post(ex_, asio::use_awaitable);
  }
  asio::awaitable<std::optional<End>> flush(e2e::Session& s, const link::SendStream& send);
  std::uint64_t since_ms() const;
  std::optional<End> take_events(e2e::Session& s, detail::Voice& voice);
  void image_announced(const e2e::Event::Image& img, std::string from_name);
  void blob_arrived(const std::array<std::uint8_t, 16>& blob_id, Bytes bytes);
  std::optional<End> handle_command(e2e::Session& s, detail::Voice& voice, Command c);
  // What the device threads hand over: each reaches the loop through its executor.
  platform::CaptureSink capture_sink();
  std::function<void()> output_notifier();
  void handle_image(e2e::Session& s, const Connection& conn, Inbox::ImageResult r);
  void start_image_open(const e2e::Event::Image& announced, std::string from_name, Bytes blob);
  void save_direct_link(const std::string& link);

  asio::any_io_executor ex_;
  SessionConfig config_;
  Settings settings_;
  std::shared_ptr<CommandQueue> commands_;
  EventSink sink_;
  SessionOptions opts_;
  // The current connection's inbox. Readers, timers and pool jobs hold pointers of their own, so
  // replacing this one does not redirect them.
  std::shared_ptr<Inbox> in_;
  detail::ViewState view_;
  std::string relay_id_;
  // The pin file as the connection found it, when it could not be read.
  std::optional<std::filesystem::path> damaged_pins_;
  // Never reset, not even by fresh_inbox: after one successful login there is neither a busy retry
  // nor a fallback to the relay.
  bool logged_in_ = false;
  // A session over a stored direct link pins the link's key once it logs in.
  std::optional<std::pair<std::string, std::string>> pin_on_login_;
  // Blobs that came before their announcement, each with the wall clock time of its arrival, by
  // which blob_arrived lets them expire.
  std::map<std::array<std::uint8_t, 16>, std::pair<Bytes, std::uint64_t>> early_blobs_;
  std::size_t early_bytes_ = 0;
  // The reverse case: announcements, with the sender's name and the time, whose blob has not
  // arrived yet.
  std::map<std::array<std::uint8_t, 16>, std::tuple<e2e::Event::Image, std::string, std::uint64_t>> waiting_images_;
  // Made for the first image and given one thread, so pictures are prepared and opened one after
  // another, away from the loop.
  std::shared_ptr<asio::thread_pool> pool_;
  TimePoint started_{};  // the loop's start, from which its times count
};

asio::awaitable<std::optional<End>> Runner::flush(e2e::Session& s, const link::SendStream& send) {
  // Writes envelopes in the order they were queued and waits for each write. An envelope is
  // already off the queue when its write fails, but that failure ends the session anyway.
  while (auto env = s.pop_outgoing()) {
    auto frame = control::encode_frame(*env);
    if (!frame) co_return End{EndReason::failed, LinkError::protocol("message too large").text()};
    auto w = co_await link::write(send, *frame);
    if (!w) co_return End{EndReason::failed, w.error().text()};
  }
  co_return std::nullopt;
}

// The device layer may keep its callbacks after the session is gone: they hold
// the inbox weakly, since its timer must not outlive the session's context.
platform::CaptureSink Runner::capture_sink() {
  std::weak_ptr<Inbox> weak = in_;
  auto ex = ex_;
  return [weak, ex](std::vector<float> chunk) {
    // Called by the device layer, so nothing is touched here. The chunk moves into the posted
    // handler, which has to be mutable to move it on into the queue.
    asio::post(ex, [weak, chunk = std::move(chunk)]() mutable {
      auto in = weak.lock();
      if (!in || in->stopped) return;
      in->capture.push_back(std::move(chunk));
      in->wake.raise();
    });
  };
}

std::function<void()> Runner::output_notifier() {
  std::weak_ptr<Inbox> weak = in_;
  auto ex = ex_;
  // Many low-water calls before the loop runs count as one.
  auto pending = std::make_shared<std::atomic<bool>>(false);
  return [weak, ex, pending] {
    // The exchange returns the old value, so the first call posts a handler and further calls
    // return here until that handler has run.
    if (pending->exchange(true)) return;
    asio::post(ex, [weak, pending] {
      // Cleared before the work: a low-water call that comes from now on posts again and is not
      // swallowed.
      pending->store(false);
      auto in = weak.lock();
      if (!in || in->stopped) return;
      in->output_notified = true;
      in->wake.raise();
    });
  };
}

void Runner::save_direct_link(const std::string& link) {
  // The id is empty in a session opened by address, which has no relay id to store a link under.
  if (relay_id_.empty()) return;
  auto r = resolve_link(link);
  // The same test stored_direct_link makes when reading. A link that fails it would be removed at
  // the next connect, so it is not written in the first place.
  if (!r || identity::short_fingerprint(r->key.bytes()) != relay_id_) return;
  auto f = AddressFile::direct_links(config_.data_dir);
  (void)f.set(relay_id_, link);  // a failure costs only the shortcut next time
}

asio::awaitable<End> Runner::session_loop(Connection& conn, const identity::Identity& id) {
  emit(ev::Phase{Phase::logging_in, ""});
  // The exporter value is derived from this one TLS connection. Handing it to the e2e session ties
  // the login to the connection, so there is no going on without it.
  auto binding = tls::auth_exporter(conn.link);
  if (!binding) co_return End{EndReason::failed, LinkError::tls("TLS exporter not available").text()};
  e2e::SessionConfig ec{config_.name, config_.client, std::string(kClientVersion), config_.password,
                        config_.invite_code};
  auto created = e2e::Session::create(id, std::move(ec), conn.server_key, *binding);
  if (!created) co_return End{EndReason::failed, created.error().text()};
  e2e::Session& s = *created;
  auto stream = co_await control::open(conn.link);
  if (!stream) co_return End{EndReason::failed, stream.error().text()};
  const link::SendStream send = stream->send;
  // The readers start once the control stream is open and get the inbox by value: after
  // fresh_inbox they still hold the one that tells them to stop.
  asio::co_spawn(ex_, control_reader(std::move(stream->reader), in_), asio::detached);
  asio::co_spawn(ex_, datagram_reader(conn.link, in_), asio::detached);
  asio::co_spawn(ex_, blob_reader(conn.link, in_, opts_.clock), asio::detached);

  std::shared_ptr<platform::AudioBackend> backend;
  std::shared_ptr<platform::KeyState> keys;
  // Without audio both pointers stay null, and the voice is still created and opened, so the loop
  // needs no separate path.
  if (config_.with_audio) {
    backend = opts_.audio ? opts_.audio : platform::pulse_backend();
    keys = opts_.keys ? opts_.keys : platform::open_key_state();
  }
  auto created_voice = detail::Voice::create(settings_.audio, std::move(backend), std::move(keys), opts_.probe);
  if (!created_voice) co_return created_voice.error();
  detail::Voice& voice = *created_voice;
  voice.open(settings_.audio, capture_sink(), output_notifier(), sink_);

  auto clock = opts_.clock;
  started_ = clock->now();
  const auto started = started_;
  auto since = [this] { return since_ms(); };
  auto in = in_;
  auto tick_timer = clock->timer(ex_), stats_timer = clock->timer(ex_);
  // A probe sets its own ping interval, and otherwise the statistics run every 2 s.
  const auto stats_every = opts_.probe ? std::chrono::nanoseconds(opts_.probe->ping_every())
                                       : std::chrono::nanoseconds(kStatsTick);
  auto next_tick = started + kTick, next_stats = started + stats_every;
  tick_timer->arm(next_tick, [in] { in->tick = true; in->wake.raise(); });
  stats_timer->arm(next_stats, [in] { in->stats_tick = true; in->wake.raise(); });
  std::mt19937 pick(std::random_device{}());
  // Shared by the datagram source and the drain before mixing. The queue must not be empty, which
  // both callers test first.
  auto take_datagram = [&]() -> std::optional<End> {
    auto d = std::move(in_->datagrams.front());
    in_->datagrams.pop_front();
    return voice.on_datagram(d, since(), s, view_);
  };

  for (;;) {
    // Sends what the last pass queued. Taking the events can queue answers, hence the second
    // flush: without it they would lie there while the loop sleeps.
    if (auto e = co_await flush(s, send)) co_return *e;
    if (auto e = take_events(s, voice)) co_return *e;
    if (auto e = co_await flush(s, send)) co_return *e;
    if (view_.view_dirty) {
      // Cleared before the view is built. However many changes a pass made, they go out as one
      // view.
      view_.view_dirty = false;
      emit(detail::session_user_view(view_, s, [this](std::string_view fp) { return settings_.volume_for(fp); }));
    }
    // A reader has already dropped an item and stopped, so the connection cannot go on with a gap
    // in its messages.
    if (in_->overflow) {
      link::close(conn.link, 0, "too many messages");
      co_return End{EndReason::failed, "the server sent more than the client can hold"};
    }

    // One source per pass, starting at a random one so that none starves the others.
    bool handled = false;
    std::size_t frames_to_mix = 0;
    bool tick_mixed = false;
    const int first = static_cast<int>(pick() % kSources);
    for (int k = 0; k < kSources && !handled; ++k) {
      // The offset wraps around the nine sources: starting at 7 the order is stats, commands,
      // control and so on up to output. The search stops at the first source that had work.
      switch (static_cast<Source>((first + k) % kSources)) {
        case Source::control:
          // Queued envelopes go before the closed flag, so a last message, such as the reason for
          // a kick, is dispatched before the end is judged.
          if (!in_->control.empty()) {
            auto env = std::move(in_->control.front());
            in_->control.pop_front();
            if (auto r = s.dispatch(env); !r) co_return End{EndReason::failed, r.error().text()};
            handled = true;
          } else if (in_->control_closed) {
            // What the server said within the session outranks the close info, which is consulted
            // only when the session knows of no reason.
            if (s.replaced()) co_return End{EndReason::replaced, ""};
            if (s.kick_reason()) co_return End{EndReason::kicked, *s.kick_reason()};
            co_return end_reason_from_close(link::close_info(conn.link));
          }
          break;
        case Source::blobs:
          if (!in_->blobs.empty()) {
            auto [blob_id, bytes] = std::move(in_->blobs.front());
            in_->blobs.pop_front();
            handled = true;
            blob_arrived(blob_id, std::move(bytes));
          }
          break;
        case Source::images:
          if (!in_->images.empty()) {
            auto r = std::move(in_->images.front());
            in_->images.pop_front();
            handle_image(s, conn, std::move(r));
            handled = true;
          }
          break;
        case Source::datagrams:
          if (!in_->datagrams.empty()) {
            if (auto e = take_datagram()) co_return *e;
            handled = true;
          }
          break;
        case Source::capture:
          if (!in_->capture.empty()) {
            auto frame = std::move(in_->capture.front());
            in_->capture.pop_front();
            if (auto e = voice.on_capture(std::move(frame), settings_.audio, s, view_, conn.link, sink_)) co_return *e;
            handled = true;
          }
          break;
        case Source::tick:
          if (in_->tick) {
            in_->tick = false;
            s.tick(since());
            frames_to_mix = voice.frames_for_tick(since());
            tick_mixed = true;
            next_tick += kTick;
            // Ticks keep to a fixed grid, so small delays do not add up. Due at 100 ms and served
            // at 105, the next is at 120. Served at 150, the 120 already lies in the past and the
            // next is at 170: missed ticks are not made up for in a burst.
            if (next_tick <= clock->now()) next_tick = clock->now() + kTick;
            tick_timer->arm(next_tick, [in] { in->tick = true; in->wake.raise(); });
            handled = true;
          }
          break;
        case Source::output:
          if (in_->output_notified) {
            in_->output_notified = false;
            s.tick(since());
            frames_to_mix = voice.frames_for_notify(since());
            handled = true;
          }
          break;
        case Source::stats:
          if (in_->stats_tick) {
            in_->stats_tick = false;
            // Nothing is pinged before the server has admitted the client, but the timer is armed
            // again in any case, so the pings begin by themselves after the login.
            if (s.login_state() == e2e::LoginState::Admitted) {
              const auto t = since();
              s.queue(proto::Body{proto::Ping{t, 0}});
              if (opts_.probe) opts_.probe->ping(t);
              if (auto e = voice.stats_pass(sink_)) co_return *e;
            }
            next_stats += stats_every;
            if (next_stats <= clock->now()) next_stats = clock->now() + stats_every;
            stats_timer->arm(next_stats, [in] { in->stats_tick = true; in->wake.raise(); });
            handled = true;
          }
          break;
        case Source::commands:
          in_->commands = false;
          if (auto c = commands_->pop()) {
            handled = true;
            if (std::holds_alternative<cmd::Disconnect>(*c)) {
              co_await goodbye(conn);
              co_return End{EndReason::disconnected, ""};
            }
            if (auto e = handle_command(s, voice, std::move(*c))) co_return *e;
          } else if (commands_->sending_closed()) {
            co_await goodbye(conn);
            co_return End{EndReason::disconnected, ""};
          }
          break;
        case Source::count:
          break;
      }
    }
    if (frames_to_mix > 0) {
      // Voice already received goes into the jitter buffers before they are
      // popped: on a busy machine the datagram and the device's call often
      // wait together, and mixing first would conceal a frame that is here.
      while (!in_->datagrams.empty())
        if (auto e = take_datagram()) co_return *e;
      voice.mix(frames_to_mix, tick_mixed, settings_, s, sink_);
    }
    // Reached only when a full round found nothing. There is no suspension between those checks
    // and this wait, so no handler on the session's thread can slip work in unseen.
    if (!handled) co_await in_->wake.wait();
  }
}

std::uint64_t Runner::since_ms() const {
  // Whole milliseconds, rounded down, since the loop began. Pings carry this time and pongs are
  // measured against it, so both have to come from here.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(opts_.clock->now() - started_).count());
}

// What the e2e session has to tell: most goes to the view, some reaches the voice.
std::optional<End> Runner::take_events(e2e::Session& s, detail::Voice& voice) {
  // Runs until no event is left, except that an ending event returns at once and leaves the rest
  // unread.
  while (auto event = s.pop_event()) {
    if (event->get<e2e::Event::LoggedIn>()) {
      // Set before the event is passed on, because run_loop and drive judge by it how an end is to
      // be treated.
      logged_in_ = true;
      // A pin that cannot be written costs only the check next time.
      if (pin_on_login_) (void)pin(pin_on_login_->first, pin_on_login_->second);
    }
    if (opts_.probe) opts_.probe->event(s.own_session(), *event);
    auto out = detail::on_e2e_event(view_, s, *event, wall_ms(), sink_);
    using K = detail::Outcome::Kind;
    switch (out.kind) {
      case K::end: return out.end;
      case K::direct_link: save_direct_link(out.link); break;
      case K::image: image_announced(*out.image, out.image_from_name); break;
      case K::pong:
        voice.on_pong(since_ms(), out.t);
        if (opts_.probe) opts_.probe->pong(out.t, since_ms());
        break;
      case K::joined_channel: voice.forget_all(); break;
      case K::user_left: voice.forget(out.session); break;
      default: break;
    }
  }
  return std::nullopt;
}

// An image's announcement and its blob may come in either order.
void Runner::image_announced(const e2e::Event::Image& img, std::string from_name) {
  const auto now = wall_ms();
  if (auto it = early_blobs_.find(img.blob_id); it != early_blobs_.end()) {
    Bytes blob = std::move(it->second.first);
    // The size is read from the moved-to blob, since the entry in the map is empty after the move.
    early_bytes_ -= blob.size();
    early_blobs_.erase(it);
    start_image_open(img, std::move(from_name), std::move(blob));
  } else if (waiting_images_.size() < kMaxWaitingImages) {
    waiting_images_[img.blob_id] = {img, std::move(from_name), now};
  }
}

void Runner::blob_arrived(const std::array<std::uint8_t, 16>& blob_id, Bytes bytes) {
  const auto now = wall_ms();
  if (bytes.size() > blob::kMaxBlob) return;
  if (auto it = waiting_images_.find(blob_id); it != waiting_images_.end()) {
    // Taken out of the map before the entry is erased, as the iterator is of no use afterwards.
    auto [img, from, at] = std::move(it->second);
    waiting_images_.erase(it);
    start_image_open(img, from, std::move(bytes));
    return;
  }
  std::erase_if(early_blobs_, [&](auto& e) {
    // Two minutes in wall clock milliseconds: a blob stored at 10000 is kept at 129999 and removed
    // at 130000. The cleaning runs only when a blob arrives without an announcement.
    if (now - e.second.second < 120000) return false;
    early_bytes_ -= e.second.first.size();
    return true;
  });
  std::erase_if(waiting_images_, [&](auto& e) { return now - std::get<2>(e.second) >= 120000; });
  // Early blobs share a limit of 64 MiB, and exactly that much still fits. A blob beyond it is
  // dropped, and its announcement will then wait in vain and expire.
  if (early_bytes_ + bytes.size() <= 67108864) {
    early_bytes_ += bytes.size();
    early_blobs_[blob_id] = {std::move(bytes), now};
  }
}

std::optional<End> Runner::handle_command(e2e::Session& s, detail::Voice& voice, Command c) {
  // Gives the shared command code its way to this session's voice and settings. It holds plain
  // references and lives only for the length of this call.
  struct Host final : detail::CommandHost {
    Runner& r;
    detail::Voice& voice;
    Host(Runner& r, detail::Voice& voice) : r(r), voice(voice) {}
    void forget_voices() override { voice.forget_all(); }
    void set_volume(std::string fingerprint, float volume) override { r.settings_.volumes[std::move(fingerprint)] = volume; }
    std::uint64_t wall_ms() override { return r.wall_ms(); }
  } host(*this, voice);
  // Shared commands end here. One that was not handled has not been moved from, so the visit below
  // still finds its data whole.
  if (auto done = detail::handle_shared_command(view_, s, c, host, sink_); done.handled) return done.end;
  std::optional<End> end;
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, cmd::SendImage>) {
          if (!pool_) pool_ = std::make_shared<asio::thread_pool>(1);
          std::array<std::uint8_t, 16> blob_id{};
          crypto::random_bytes(blob_id);
          const auto key = crypto::random_key32();
          auto in = in_;
          auto ex = ex_;
          // Preparing a picture on the session's thread would hold up the audio. The job takes the
          // inbox and the executor along and no pointer to the Runner.
          asio::post(*pool_, [data = std::move(x.data), peer = x.peer, blob_id, key, in, ex] {
            auto p = image::prepare(data, blob_id, key);
            Inbox::ImageResult r{};
            r.peer = peer;
            if (p) {
              r.kind = Inbox::ImageResult::Kind::prepared;
              r.prepared = std::move(*p);
            } else {
              r.kind = Inbox::ImageResult::Kind::prepare_failed;
              r.error = p.error().text();
            }
            // The result returns to the session's thread, where stopped may be read and the queue
            // changed without a lock.
            asio::post(ex, [in, r = std::move(r)]() mutable {
              if (in->stopped) return;
              in->images.push_back(std::move(r));
              in->wake.raise();
            });
          });
        } else if constexpr (std::is_same_v<T, cmd::AudioSettings>) {
          // The voice gets the old settings beside the new ones, so the stored ones may be
          // replaced only after it has returned without an error.
          if (auto e = voice.apply(settings_.audio, x.audio, capture_sink(), output_notifier(), sink_)) {
            end = std::move(e);
            return;
          }
          settings_.audio = std::move(x.audio);
        }
        // "trust" changes nothing once the loop runs; "disconnect" is the loop's.
      },
      c);
  return end;
}

// Called once the announcement and the blob have met, in whichever order they came. The size and
// key from the announcement go to image::open, and a blob it refuses comes back as a notice that
// names the sender.
void Runner::start_image_open(const e2e::Event::Image& announced, std::string from_name, Bytes blob) {
  if (!pool_) pool_ = std::make_shared<asio::thread_pool>(1);
  auto in = in_;
  auto ex = ex_;
  asio::post(*pool_, [announced, from_name = std::move(from_name), blob = std::move(blob), in, ex] {
    Inbox::ImageResult r{};
    r.announced = announced;
    r.from_name = from_name;
    auto o = image::open(announced.size, announced.key, blob);
    if (o) {
      r.kind = Inbox::ImageResult::Kind::opened;
      r.opened = std::move(*o);
    } else {
      r.kind = Inbox::ImageResult::Kind::refused;
      r.error = o.error().text();
    }
    asio::post(ex, [in, r = std::move(r)]() mutable {
      if (in->stopped) return;
      in->images.push_back(std::move(r));
      in->wake.raise();
    });
  });
}

void Runner::handle_image(e2e::Session& s, const Connection& conn, Inbox::ImageResult r) {
  using K = Inbox::ImageResult::Kind;
  switch (r.kind) {
    case K::opened: {
      ev::Image e;
      e.channel = r.announced.channel;
      e.from = r.from_name;
      e.short_ = identity::short_fingerprint(r.announced.from.bytes());
      e.mime = r.opened.type;
      e.width = r.opened.width;
      e.height = r.opened.height;
      e.data = std::move(r.opened.base64);
      // A whisper key names the session that created it. If our own session is 7, a key made by 12
      // gives peer 12, while one made by 7 needs the lookup in private_peer. Without a peer the
      // picture goes out with its channel alone.
      if (e2e::is_whisper_key(e.channel)) {
        std::optional<std::uint32_t> peer;
        const auto owner = e2e::key_creator(e.channel);
        if (owner != s.own_session()) peer = owner;
        else peer = s.private_peer(e.channel);
        if (peer) {
          auto [name, key] = detail::session_peer_fingerprint(s, *peer);
          e.peer = ev::ImagePeer{*peer, name, key};
        }
      }
      e.at = wall_ms();
      emit(std::move(e));
      break;
    }
    case K::refused: detail::send_notice(sink_, NoticeKind::image_refused, r.from_name, "", r.error); break;
    case K::prepare_failed:
    case K::send_failed: detail::send_notice(sink_, NoticeKind::not_sent, "", "", r.error); break;
    case K::sent: emit(std::move(r.echo)); break;
    case K::prepared: {
      // The picture travels in two parts: this payload with id, key and size goes through the
      // session as a chat message, and the sealed bytes follow on a stream of their own.
      e2e::ChatPayload payload{e2e::ChatPayload::Image{r.prepared.blob_id, r.prepared.blob_key,
                                                        static_cast<std::uint32_t>(r.prepared.sealed.size())}};
      std::uint32_t channel = 0;
      if (r.peer) {
        // A picture does not open a private chat: without an existing group the user gets a
        // notice, and neither the payload nor the blob is sent.
        auto group = s.peer_group(*r.peer);
        auto sent = group ? s.send_private(*group, payload)
                          : e2e::Result(unexpected(crypto::CryptoError::session("private chat not ready; send a message first")));
        if (!sent) {
          detail::send_notice(sink_, NoticeKind::not_sent, "", "", sent.error().text());
          return;
        }
        channel = *group;
      } else {
        auto sent = s.send_chat(payload);
        if (!sent) {
          detail::send_notice(sink_, NoticeKind::not_sent, "", "", sent.error().text());
          return;
        }
        channel = s.channel_group() ? s.channel_group()->key : 0;
      }
      // Filled in now, while the prepared picture is at hand, and then carried by the sending
      // coroutine. The user sees it only after the result kind sent has come back through the
      // inbox.
      ev::Image echo;
      if (r.peer) {
        auto [name, key] = detail::session_peer_fingerprint(s, *r.peer);
        echo.peer = ev::ImagePeer{*r.peer, name, key};
      }
      echo.channel = channel;
      echo.from = view_.display_name;
      echo.short_ = identity::short_fingerprint(s.identity().public_key());
      echo.mime = r.prepared.type;
      echo.width = r.prepared.width;
      echo.height = r.prepared.height;
      echo.data = std::move(r.prepared.base64);
      echo.me = true;
      echo.at = wall_ms();
      // The picture counts as sent once the server has taken the whole blob.
      proto::BlobHeader header{channel, Bytes(r.prepared.blob_id.begin(), r.prepared.blob_id.end()),
                               static_cast<std::uint32_t>(r.prepared.sealed.size())};
      asio::co_spawn(
          ex_,
          [](Link link, proto::BlobHeader header, Bytes sealed, ev::Image echo, std::shared_ptr<Inbox> in,
             std::shared_ptr<korvan::Clock> clock) -> asio::awaitable<void> {
            auto limit = clock->timer(co_await asio::this_coro::executor);
            auto late = std::make_shared<bool>(false);
            // Unlike the limit for receiving, this one only leaves a mark. The send runs to its
            // own end and then counts as failed, even if it succeeded late.
            limit->arm(clock->now() + kBlobDeadline, [late] { *late = true; });
            auto r = co_await blob::send(link, header, sealed);
            limit->cancel();
            if (in->stopped) co_return;
            Inbox::ImageResult out{};
            if (r && !*late) {
              out.kind = Inbox::ImageResult::Kind::sent;
              out.echo = std::move(echo);
            } else {
              out.kind = Inbox::ImageResult::Kind::send_failed;
              out.error = r ? "image not sent: it took too long" : "image not sent: " + r.error().text();
            }
            in->images.push_back(std::move(out));
            in->wake.raise();
          }(conn.link, std::move(header), std::move(r.prepared.sealed), std::move(echo), in_, opts_.clock),
          asio::detached);
      break;
    }
  }
}


}  // namespace

std::shared_ptr<Transport> quic_transport() { return std::make_shared<QuicTransport>(RelayOptions{}); }
std::shared_ptr<Transport> quic_transport(RelayOptions relay) { return std::make_shared<QuicTransport>(std::move(relay)); }

asio::awaitable<void> run_session(SessionConfig config, Settings settings, std::shared_ptr<CommandQueue> commands,
                                  EventSink sink, SessionOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // The Runner lives in this coroutine's frame until run returns. The executor must run one
  // handler at a time, since the inbox has no locks.
  Runner runner(ex, std::move(config), std::move(settings), std::move(commands), std::move(sink), std::move(options));
  co_await runner.run();
}

End end_reason_from_close(const std::optional<link::CloseInfo>& close) {
  if (!close) return {EndReason::lost, ""};
  if (close->kind == link::CloseInfo::Kind::ApplicationClosed && close->code == 4) {
    // The reason is raw bytes from the server and is repaired to valid UTF-8 first. "kicked: spam"
    // loses the word, then the colon, then the space, leaving "spam". A bare "kicked" gives an
    // empty detail.
    std::string text = utf8::repair(as_chars(close->reason));
    std::string_view t = text;
    if (t.starts_with("kicked")) t.remove_prefix(6);
    if (t.starts_with(":")) t.remove_prefix(1);
    return {EndReason::kicked, std::string(trim_white_space(t))};
  }
  if (close->kind == link::CloseInfo::Kind::ApplicationClosed && close->code == 5) return {EndReason::replaced, ""};
  // Code 0 also goes with ordinary closes such as "goodbye", so the text has to be compared as
  // well. Any other close counts as a lost connection and keeps its text.
  if (close->kind == link::CloseInfo::Kind::ApplicationClosed && close->code == 0 && as_chars(close->reason) == "busy")
    return {EndReason::rejected, LinkError::kBusy};
  return {EndReason::lost, close->text};
}

}  // namespace korvan::client
