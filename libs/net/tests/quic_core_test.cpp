// The connection core without sockets or timers: two cores hand each other
// their packets, and the test moves the time.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <functional>

#include "core_host.hpp"

namespace {
// Counts for the whole process and is never set back, so a test reads it before and after a step
// and compares the two. It carries no other data between threads, which is why relaxed additions
// are enough.
std::atomic<int> server_stream_passes{0};
}

// Stands in for ngtcp2's stream write, which korvan-net calls from this
// program, to count the calls a server connection makes; ngtcp2 does the rest.
extern "C" ngtcp2_ssize ngtcp2_conn_writev_stream_versioned(ngtcp2_conn* conn, ngtcp2_path* path,
                                                            int pkt_info_version, ngtcp2_pkt_info* pi,
                                                            std::uint8_t* dest, std::size_t destlen,
                                                            ngtcp2_ssize* pdatalen, std::uint32_t flags,
                                                            std::int64_t stream_id, const ngtcp2_vec* datav,
                                                            std::size_t datavcnt, ngtcp2_tstamp ts) {
  using Fn = ngtcp2_ssize (*)(ngtcp2_conn*, ngtcp2_path*, int, ngtcp2_pkt_info*, std::uint8_t*, std::size_t,
                              ngtcp2_ssize*, std::uint32_t, std::int64_t, const ngtcp2_vec*, std::size_t,
                              ngtcp2_tstamp);
  // RTLD_NEXT looks past this program for the next definition of the same name, the one in the
  // ngtcp2 shared library. Calling the function by its name would land here again and recurse
  // without end. The lookup runs once, on the first call.
  static const auto library = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "ngtcp2_conn_writev_stream_versioned"));
  // Both cores of a Pair live in this process and come through here; the client's calls are left
  // out so that they cannot blur a count taken for the server.
  if (ngtcp2_conn_is_server(conn)) server_stream_passes.fetch_add(1, std::memory_order_relaxed);
  return library(conn, path, pkt_info_version, pi, dest, destlen, pdatalen, flags, stream_id, datav, datavcnt, ts);
}

namespace korvan::quic::detail {
namespace {

using namespace std::chrono_literals;
using net::detail::callback_here;

// Labels for the two ends of the path, not bound sockets. Each packet is handed over with the
// address of the core that wrote it, so neither side sees its peer move.
const Udp::endpoint kClientAddr(asio::ip::make_address("127.0.0.1"), 40001);
const Udp::endpoint kServerAddr(asio::ip::make_address("127.0.0.1"), 33700);

// ngtcp2 counts time in unsigned nanoseconds: ns(1ms) is 1000000. A negative duration would wrap
// to a huge value.
ngtcp2_tstamp ns(std::chrono::nanoseconds d) { return static_cast<ngtcp2_tstamp>(d.count()); }

// Identity, certificate and TLS settings are made on the first call and shared by every Pair after
// it, so the many pairs of the phase table do not each generate keys.
std::shared_ptr<ServerTls> test_tls() {
  static const auto tls = [] {
    auto id = identity::Identity::generate();
    auto cert = server_cert(id);
    return *server_config(cert->cert_der, cert->pkcs8_der);
  }();
  return tls;
}

// A client core and a server core with the transport settings both sides use.
struct Pair {
  // Nothing runs this context: the cores need a strand, but all their work happens inside the
  // calls the test makes. It and the hosts are declared before the cores because members are
  // destroyed in reverse order, and the cores write into their hosts.
  asio::io_context io;
  Host ch{kClientAddr, nullptr};
  Host sh{kServerAddr, test_tls()};
  std::shared_ptr<Conn> client, server;
  // The one clock both cores are given. It moves only in run_until and where a test sets it, so a
  // whole exchange of packets takes no time.
  ngtcp2_tstamp now = ns(1000s);
  bool server_silent = false;  // what the server writes is lost
  ngtcp2_tstamp client_heard = 0;  // when the client last took a packet
  // Kept even when the packets are then lost, so that apply can replay a late packet once the
  // server writes nothing more.
  Bytes last_from_server;

  // Leaves the client's first packets waiting in ch.out and no server yet; to_server creates that
  // from the first packet it can accept.
  Pair() {
    client = std::make_shared<Conn>(ch, asio::make_strand(io.get_executor()), false, transport_config());
    EXPECT_TRUE(client->init_client(kServerAddr, std::nullopt, std::string(kAlpn), now));
    client->write_out(now);
  }

  void to_server() {
    // Takes the queue away first, so a packet is delivered once and ch.out holds only what the
    // client writes afterwards.
    auto packets = std::exchange(ch.out, {});
    for (auto& p : packets) {
      if (!server) {
        ngtcp2_pkt_hd hd;
        // Only a packet that can begin a connection gets past this; one that arrives before the
        // server exists and cannot is dropped.
        if (ngtcp2_accept(&hd, p.data(), p.size()) != 0) continue;
        server = std::make_shared<Conn>(sh, asio::make_strand(io.get_executor()), true, transport_config());
        EXPECT_TRUE(server->init_server(hd, nullptr, kClientAddr, std::nullopt, now));
      }
      // The packet that created the server goes in here as well, since init_server was given only
      // its decoded header.
      server->on_packet(p, kClientAddr, std::nullopt, now);
    }
    if (server) {
      server->deliver_datagrams();
      // One write after the whole batch answers all of it. Without it sh.out would stay empty and
      // exchange would take the silence for the end.
      server->write_out(now);
    }
  }
  void to_client() {
    auto packets = std::exchange(sh.out, {});
    if (!packets.empty()) last_from_server = packets.back();
    // The packets have already left sh.out, so returning here loses them for good; client_heard
    // keeps the time of the last packet that did arrive.
    if (server_silent) return;
    for (auto& p : packets) client->on_packet(p, kServerAddr, std::nullopt, now);
    if (!packets.empty()) client_heard = now;
    client->deliver_datagrams();
    client->write_out(now);
  }
  // Until neither side has anything more to say.
  void exchange() {
    // The limit of 50 rounds keeps two cores that go on answering each other from hanging the
    // test.
    for (int i = 0; i < 50 && (!ch.out.empty() || !sh.out.empty()); ++i) {
      to_server();
      to_client();
    }
  }
  // Moves time from one expiry to the next until `end` or until pred holds.
  template <class Pred>
  void run_until(ngtcp2_tstamp end, Pred pred) {
    while (!pred()) {
      // Before the server exists only the client's timer counts; kNever stands in for the other.
      ngtcp2_tstamp next = std::min(client->expiry(), server ? server->expiry() : kNever);
      if (next > end) {
        now = end;
        return;
      }
      // Moves on by at least 1 ns even if an expiry is already due: at now = 1000 with an expiry
      // of 990 the clock goes to 1001. Otherwise a timer that stays due could hold the loop at one
      // instant.
      now = std::max(next, now + 1);
      for (auto* c : {client.get(), server.get()}) {
        // Wakes only the cores whose timer is due; the other one acts when exchange brings it
        // packets.
        if (!c || c->expiry() > now) continue;
        c->on_expiry(now);
        c->write_out(now);
      }
      exchange();
    }
  }
  void run_for(std::chrono::nanoseconds d) {
    run_until(now + ns(d), [] { return false; });
  }
  void open() {
    exchange();
    ASSERT_EQ(client->phase(), Phase::open);
    ASSERT_EQ(server->phase(), Phase::open);
    run_for(100ms);  // acknowledgements settle
  }
};

enum class Event { packet_in, expiry, local_close, peer_close, idle, stateless_reset };
// How many packets the client may leave in ch.out after an event: 0, exactly 1, at least 1, or
// unchecked.
enum class Sends { none, one, some, any };

const char* event_name(Event e) {
  switch (e) {
    case Event::packet_in:
      return "packet in";
    case Event::expiry:
      return "expiry";
    case Event::local_close:
      return "local close";
    case Event::peer_close:
      return "peer close";
    case Event::idle:
      return "idle";
    case Event::stateless_reset:
      return "stateless reset";
  }
  return "?";
}

// Brings the client core into the phase.
void reach(Pair& p, Phase phase) {
  // A new Pair is already handshaking. Returning here also keeps the client's first packets in
  // ch.out, which the caller passes on to apply.
  if (phase == Phase::handshaking) return;
  p.open();
  switch (phase) {
    case Phase::closing:
      p.client->close_app(0, Bytes{'b', 'y', 'e'}, p.now);
      break;
    case Phase::draining:
      p.server->close_app(0, Bytes{'b', 'y', 'e'}, p.now);
      // No write_out is needed before this: close_app itself puts the close packet into sh.out.
      p.to_client();
      break;
    case Phase::ended:
      p.server_silent = true;
      // The phase ends by idle time-out, which is why the table expects TimedOut in each row that
      // starts from ended. The 120 s are only a limit and must stay longer than that time-out.
      p.run_until(p.now + ns(120s), [&] { return p.client->phase() == Phase::ended; });
      p.server_silent = false;
      break;
    default:
      break;
  }
  ASSERT_EQ(p.client->phase(), phase);
  // What is sent later must come from the event alone. This also drops the client's own close
  // packet, so in the closing phase the server is still open and has not heard of it.
  p.ch.out.clear();
  p.sh.out.clear();
}

// Builds the reset a server without any state would send. The token comes from the server host's
// secret and the connection ID the client now sends to, so it matches the one the client holds for
// that ID. It is called for an ended client too, so raw() must still be usable then.
Bytes stateless_reset(Pair& p) {
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(p.client->raw());
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  EXPECT_EQ(ngtcp2_crypto_generate_stateless_reset_token(token.data(), p.sh.secret.data(), p.sh.secret.size(), dcid),
            0);
  std::array<std::uint8_t, 40> random;
  // A fixed filler will do, as the client recognises the reset by the token at its end: 40 filler
  // bytes and a 16-byte token make 56, and the buffer of 128 is cut to that.
  random.fill(0x41);
  Bytes out(128);
  const auto n = ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token.data(), random.data(), random.size());
  EXPECT_GT(n, 0);
  // A negative error code turned into a size would ask for an enormous buffer; the failure has
  // been reported above.
  out.resize(static_cast<std::size_t>(std::max<ngtcp2_ssize>(n, 0)));
  return out;
}

// `initial`: the client's first packets, not yet sent.
void apply(Pair& p, Event e, Phase from, std::vector<Bytes> initial) {
  // Expects ch.out to be empty on entry, so that what it holds afterwards is the client's
  // response. Peer close and stateless reset need a server, so they cannot be applied while
  // handshaking.
  switch (e) {
    case Event::packet_in:
      if (from == Phase::handshaking) {
        p.ch.out = std::move(initial);
        p.to_server();  // the server answers the client's Initial
        p.ch.out.clear();
        p.to_client();
      } else if (!p.server->over()) {
        // A datagram gives an otherwise quiet server a reason to send. In the closing phase this
        // is the packet the client answers with one more close.
        ASSERT_TRUE(p.server->send_datagram(Bytes(40, 7)));
        p.server->write_out(p.now);
        p.to_client();
      } else {
        // A late packet of a server that is gone as well.
        p.client->on_packet(p.last_from_server, kServerAddr, std::nullopt, p.now);
        p.client->write_out(p.now);
      }
      break;
    case Event::expiry:
      // Goes straight to the client's own timer, but never back in time if that is already past.
      p.now = std::max(p.now, p.client->expiry());
      p.client->on_expiry(p.now);
      p.client->write_out(p.now);
      break;
    case Event::local_close:
      p.client->close_app(0, Bytes{'b', 'y', 'e'}, p.now);
      // Must add nothing to what close_app queued: the table allows one packet for the first close
      // and none for a repeated one.
      p.client->write_out(p.now);
      break;
    case Event::peer_close:
      p.server->close_app(0, Bytes{'b', 'y', 'e'}, p.now);
      p.to_client();
      break;
    case Event::idle:
      // Jumps past the whole time-out in one step, so the client has no chance to send a
      // keep-alive on the way.
      p.now += ns(transport_config().idle_timeout) + ns(1ms);
      p.client->on_expiry(p.now);
      p.client->write_out(p.now);
      break;
    case Event::stateless_reset: {
      const Bytes reset = stateless_reset(p);
      p.client->on_packet(reset, kServerAddr, std::nullopt, p.now);
      p.client->write_out(p.now);
      break;
    }
  }
}

TEST(QuicCore, EachEventInEachPhase) {
  using P = Phase;
  using E = Event;
  using K = CloseInfo::Kind;
  // One row is one fresh Pair. For example, open with peer_close: reach completes the handshake,
  // apply lets the server close, and the client must be draining, have sent nothing and report
  // ApplicationClosed. The first reason stays: a closing client still reports LocallyClosed after
  // a peer close or a reset.
  struct Case {
    P from;
    E event;
    P next;
    Sends sends;
    std::optional<K> kind;  // of the close information afterwards
  } cases[] = {
      {P::handshaking, E::packet_in, P::open, Sends::some, std::nullopt},
      {P::handshaking, E::expiry, P::handshaking, Sends::some, std::nullopt},
      {P::handshaking, E::local_close, P::closing, Sends::one, K::LocallyClosed},
      {P::handshaking, E::idle, P::ended, Sends::none, K::TimedOut},
      {P::open, E::packet_in, P::open, Sends::any, std::nullopt},
      {P::open, E::expiry, P::open, Sends::any, std::nullopt},
      {P::open, E::local_close, P::closing, Sends::one, K::LocallyClosed},
      {P::open, E::peer_close, P::draining, Sends::none, K::ApplicationClosed},
      {P::open, E::idle, P::ended, Sends::none, K::TimedOut},
      {P::open, E::stateless_reset, P::draining, Sends::none, K::Reset},
      {P::closing, E::packet_in, P::closing, Sends::one, K::LocallyClosed},
      {P::closing, E::expiry, P::ended, Sends::none, K::LocallyClosed},
      {P::closing, E::local_close, P::closing, Sends::none, K::LocallyClosed},
      {P::closing, E::peer_close, P::closing, Sends::one, K::LocallyClosed},
      {P::closing, E::idle, P::ended, Sends::none, K::LocallyClosed},
      {P::closing, E::stateless_reset, P::closing, Sends::one, K::LocallyClosed},
      {P::draining, E::packet_in, P::draining, Sends::none, K::ApplicationClosed},
      {P::draining, E::expiry, P::ended, Sends::none, K::ApplicationClosed},
      {P::draining, E::local_close, P::draining, Sends::none, K::ApplicationClosed},
      {P::draining, E::peer_close, P::draining, Sends::none, K::ApplicationClosed},
      {P::draining, E::idle, P::ended, Sends::none, K::ApplicationClosed},
      {P::draining, E::stateless_reset, P::draining, Sends::none, K::ApplicationClosed},
      {P::ended, E::packet_in, P::ended, Sends::none, K::TimedOut},
      {P::ended, E::expiry, P::ended, Sends::none, K::TimedOut},
      {P::ended, E::local_close, P::ended, Sends::none, K::TimedOut},
      {P::ended, E::peer_close, P::ended, Sends::none, K::TimedOut},
      {P::ended, E::idle, P::ended, Sends::none, K::TimedOut},
      {P::ended, E::stateless_reset, P::ended, Sends::none, K::TimedOut},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(phase_name(c.from)) + ", " + event_name(c.event);
    Pair p;
    reach(p, c.from);
    // The exchange empties ch.out before the event; only the handshaking packet_in row uses the
    // packets it takes out.
    apply(p, c.event, c.from, std::exchange(p.ch.out, {}));
    EXPECT_EQ(phase_name(p.client->phase()), std::string(phase_name(c.next))) << what;
    const std::size_t sent = p.ch.out.size();
    switch (c.sends) {
      case Sends::none:
        EXPECT_EQ(sent, 0u) << what;
        break;
      case Sends::one:
        EXPECT_EQ(sent, 1u) << what;
        break;
      case Sends::some:
        EXPECT_GE(sent, 1u) << what;
        break;
      case Sends::any:
        break;
    }
    const auto info = p.client->close_info();
    EXPECT_EQ(info.has_value(), c.kind.has_value()) << what;
    if (info && c.kind) {
      EXPECT_EQ(static_cast<int>(info->kind), static_cast<int>(*c.kind)) << what << ": " << info->text;
    }
    // The host lets a connection go exactly once, when it ends.
    EXPECT_EQ(p.ch.ended_count, c.next == P::ended ? 1 : 0) << what;
    // Relies on the order of the Phase values: closing, draining and ended must come after
    // handshaking and open.
    EXPECT_EQ(p.client->over(), c.next >= P::closing) << what;
  }
}

TEST(QuicCore, KeepAliveHoldsAnIdleConnectionForTenMinutes) {
  Pair p;
  p.open();
  const auto start = p.now;
  p.run_for(10min);
  EXPECT_GE(p.now - start, ns(10min));
  ASSERT_EQ(p.client->phase(), Phase::open);
  ASSERT_EQ(p.server->phase(), Phase::open);
  const Bytes hello(120, 0x33);
  // Shows that the connection still carries data after the wait, not merely that both phases say
  // open. The datagram is queued here, becomes a packet in write_out and reaches the server in
  // exchange.
  ASSERT_TRUE(p.client->send_datagram(hello));
  p.client->write_out(p.now);
  p.exchange();
  EXPECT_EQ(p.server->take_datagram(), std::optional<Bytes>(hello));
}

TEST(QuicCore, ASilentPeerEndsInTheIdleTimeOut) {
  Pair p;
  p.open();
  p.server_silent = true;
  // Read before the silence begins; from then on to_client drops everything, so this remains the
  // last packet heard.
  const auto heard = p.client_heard;
  p.run_until(p.now + ns(10min), [&] { return p.client->phase() == Phase::ended; });
  ASSERT_EQ(p.client->phase(), Phase::ended);
  const auto info = p.client->close_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->text, "timed out");
  // The idle time-out runs from the last packet heard, restarted once by the
  // first keep-alive sent after it.
  const auto idle = ns(transport_config().idle_timeout);
  const auto keep_alive = ns(transport_config().keep_alive);
  EXPECT_GE(p.now - heard, idle);
  EXPECT_LE(p.now - heard, idle + keep_alive + ns(1ms));
}

// A write-out that has only voice to send writes the datagrams and nothing
// else: no pass over the streams and ngtcp2's own frames, which costs a call
// into ngtcp2 per write-out. Whatever else may wait makes that pass: a packet
// read (its acknowledgement), a timer, stream data.
TEST(QuicCore, AWriteOutOfVoiceAloneMakesNoStreamPass) {
  // `before` gives the server something to deal with besides voice, and `pass` tells whether the
  // next write-out must then call ngtcp2's stream write.
  struct Case {
    const char* name;
    std::function<void(Pair&)> before;
    bool pass;
  };
  std::shared_ptr<Stream> out;
  const Case cases[] = {
      {"nothing", [](Pair&) {}, false},
      {"a packet read",
       [](Pair& p) {
         ASSERT_TRUE(p.client->send_datagram(Bytes(40, 9)));
         p.client->write_out(p.now);
         // Handed to the server directly, because to_server would also write out and so spend the
         // acknowledgement's pass before the count begins.
         for (auto& packet : std::exchange(p.ch.out, {})) p.server->on_packet(packet, kClientAddr, std::nullopt, p.now);
       },
       true},
      {"a timer", [](Pair& p) { p.server->on_expiry(p.now); }, true},
      {"stream data",
       [&](Pair& p) {
         p.server->open_stream(true, callback_here<Result<std::shared_ptr<Stream>>>([&](auto r) {
                                 if (r) out = *r;
                               }));
         // Holds only because the callback runs inside open_stream, before it returns.
         ASSERT_TRUE(out);
         p.server->stream_write(out, Bytes(300, 5), callback_here<Result<void>>([](auto) {}));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.open();
    // Cleared for each case, since a stream left over from an earlier Pair would make the check
    // below wait for data nobody sent.
    out.reset();
    c.before(p);
    const Bytes voice(120, 0x44);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.server->send_datagram(voice));
    // Read as late as possible: the handshake and `before` have raised the count already. Only a
    // rise is checked, as one write-out may make several calls.
    const int passes = server_stream_passes.load();
    p.server->write_out(p.now);
    EXPECT_EQ(server_stream_passes.load() > passes, c.pass);
    std::shared_ptr<Stream> in;
    // Asked for before the packets arrive, so that the callback can fill `in` while to_client
    // delivers them.
    p.client->accept_stream(true, callback_here<Result<std::shared_ptr<Stream>>>([&](auto r) {
                              if (r) in = *r;
                            }));
    p.to_client();
    // The voice must arrive whole in every case, with or without a stream pass beside it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p.client->take_datagram(), std::optional<Bytes>(voice));
    if (out) {
      ASSERT_TRUE(in);
      std::optional<Bytes> got;
      // The limit of 1000 is above the 300 bytes written, so a single read must return them all.
      p.client->stream_read(in, 1000, callback_here<ReadResult>([&](auto r) {
                              if (r) got = std::move(*r);
                            }));
      EXPECT_EQ(got, std::optional<Bytes>(Bytes(300, 5)));
    }
  }
}

}  // namespace
}  // namespace korvan::quic::detail
