#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "measure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "debug_text.hpp"
#include "onset.hpp"
#include "korvan/client/links.hpp"
#include "korvan/client/session.hpp"
#include "korvan/client/signal.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/media/jitter_buffer.hpp"
#include "korvan/media/opus.hpp"
#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/platform/audio_streams.hpp"

namespace korvan::cli::measure {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

asio::awaitable<void> control_reader(control::Reader reader, std::shared_ptr<Incoming> in) {
  for (;;) {
    auto r = co_await control::recv(reader);
    if (!r || !*r) break;
    std::function<void()> notify;
    {
      std::lock_guard lock(in->m);
      if (in->receiver_gone) break;
      in->items.push_back(std::move(**r));
      notify = in->notify;
    }
    if (notify) notify();
  }
}

// The run's wake-up; raising it from another thread posts to the run's executor.
class Wake : public client::Signal, public std::enable_shared_from_this<Wake> {
 public:
  using Signal::Signal;
  void raise_from_anywhere() {
    asio::post(executor(), [self = shared_from_this()] { self->raise(); });
  }
};

// What the ticker, the speaker and the datagram forwarder hand the run.
struct Feeds {
  std::mutex m;
  std::uint64_t ticks = 0;
  bool refill = false;  // the refill notifier: one pending notification is kept
  std::deque<Clock::time_point> onsets;
  std::deque<Bytes> datagrams;
  bool run_gone = false;
  std::shared_ptr<Wake> wake;
};

// The simulated output device's buffer.
struct Playout {
  std::mutex m;
  std::deque<float> samples;
  std::uint64_t underruns = 0;
  platform::PlayoutLevel target;  // comes back down after clean playing, as a real device's does
  bool started = false;
  void push(const std::vector<float>& s) {
    samples.insert(samples.end(), s.begin(), s.end());
    started = true;
  }
};

bool loud(const float* s, std::size_t n) {
  float sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += s[i] * s[i];
  const float m = sum / static_cast<float>(n);
  return m > 1e-10f && 10.0f * std::log10(m) > -20.0f;
}

// The instant `samples` into a stretch that sounds from `from` on.
Clock::time_point at_sample(Clock::time_point from, std::ptrdiff_t samples) {
  return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(samples) / 48000.0));
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  if (to < from) return 0;
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The latest beep sent at or before `at` that has no delay yet; beeps are a
// second apart, so a lost beep leaves the pairing of later ones alone.
std::optional<std::size_t> beep_before(const std::vector<Clock::time_point>& sent, Clock::time_point at,
                                       const std::optional<std::size_t>& last_paired) {
  auto it = std::upper_bound(sent.begin(), sent.end(), at);
  if (it == sent.begin()) return std::nullopt;
  const auto index = static_cast<std::size_t>(std::distance(sent.begin(), it) - 1);
  if (last_paired && index <= *last_paired) return std::nullopt;
  return index;
}

void print(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// The ticker, the speaker and the forwarder stop on every way out of the run.
struct Workers {
  std::shared_ptr<Feeds> feeds;
  std::atomic<bool> stop_ticker{false};
  std::atomic<bool> stop_speaker{false};
  std::thread ticker, speaker;
  void stop() {
    stop_speaker = true;
    stop_ticker = true;
    if (speaker.joinable()) speaker.join();
    {
      std::lock_guard lock(feeds->m);
      feeds->run_gone = true;
    }
    if (ticker.joinable()) ticker.join();
  }
  ~Workers() { stop(); }
};

}  // namespace

std::optional<proto::Envelope> Incoming::pop() {
  std::lock_guard lock(m);
  if (items.empty()) return std::nullopt;
  auto e = std::move(items.front());
  items.pop_front();
  return e;
}

bool Incoming::empty() {
  std::lock_guard lock(m);
  return items.empty();
}

MeasureConnection::MeasureConnection(e2e::Session s, link::SendStream c, Link conn,
                                     std::shared_ptr<quic::ClientEndpoint> endpoint, std::shared_ptr<Incoming> in)
    : session(std::move(s)), control(std::move(c)), connection(std::move(conn)), incoming(std::move(in)),
      endpoint_(std::move(endpoint)) {}

MeasureConnection::~MeasureConnection() {
  std::lock_guard lock(incoming->m);
  incoming->receiver_gone = true;
  incoming->notify = nullptr;
}

bool MeasureConnection::secured_with_peer(std::uint32_t channel) const {
  auto it = secured.find(channel);
  return it != secured.end() && it->second >= 2;
}

void MeasureConnection::take_events(std::uint32_t channel) {
  while (auto e = session.pop_event()) {
    debug_event(session.own_session(), *e);
    if (e->get<e2e::Event::LoggedIn>()) {
      session.send_join(channel, std::nullopt);
    } else if (auto* r = e->get<e2e::Event::Rejected>()) {
      rejected = r->message;
    } else if (auto* s = e->get<e2e::Event::ChannelSecured>()) {
      secured[s->channel] = s->members;
    } else if (auto* se = e->get<e2e::Event::ServerError>()) {
      server_error = se->message;
    } else if (auto* p = e->get<e2e::Event::Pong>()) {
      pongs.push_back(p->t);
    }
  }
}

asio::awaitable<expected<void, std::string>> MeasureConnection::pump(std::uint64_t now_ms, std::uint32_t channel) {
  for (;;) {
    std::optional<proto::Envelope> env;
    {
      std::lock_guard lock(incoming->m);
      if (incoming->items.empty()) break;
      env = std::move(incoming->items.front());
      incoming->items.pop_front();
    }
    if (auto r = session.dispatch(*env); !r) co_return unexpected(r.error().text());
  }
  session.tick(now_ms);
  take_events(channel);
  while (auto out = session.pop_outgoing()) {
    auto sent = co_await control::send(control, *out);
    if (!sent) co_return unexpected(sent.error().text());
  }
  co_return expected<void, std::string>{};
}

asio::awaitable<expected<std::unique_ptr<MeasureConnection>, std::string>> measure_connect(
    MeasureConnectSettings settings) {
  auto c = co_await quic::connect(settings.address, settings.expected_fingerprint);
  if (!c) co_return unexpected(c.error().text());
  auto binding = tls::auth_exporter(c->link);
  if (!binding) co_return unexpected(LinkError::tls("TLS exporter not available").text());
  std::array<std::uint8_t, 32> secret{};
  crypto::random_bytes(secret);
  auto id = identity::Identity::from_secret(secret);
  e2e::SessionConfig ec{settings.name, std::string(kMeasureClient), std::string(client::kClientVersion),
                        settings.password, std::nullopt};
  auto session = e2e::Session::create(std::move(id), std::move(ec), c->server_key, *binding);
  if (!session) co_return unexpected(session.error().text());
  auto stream = co_await control::open(c->link);
  if (!stream) co_return unexpected(stream.error().text());
  auto incoming = std::make_shared<Incoming>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, control_reader(std::move(stream->reader), incoming), asio::detached);
  auto endpoint = std::make_shared<quic::ClientEndpoint>(c->endpoint);
  co_return std::make_unique<MeasureConnection>(std::move(*session), stream->send, c->link, std::move(endpoint),
                                                std::move(incoming));
}

namespace {

// Closes the connections and waits until their closes have left, at most 1 s:
// the program ends right after, and a close never sent keeps both names in
// the channel until the server's idle time-out.
// (b may be missing.)
asio::awaitable<void> leave(MeasureConnection* a, MeasureConnection* b) {
  link::close(a->connection, 0, "measurement done");
  if (b) link::close(b->connection, 0, "measurement done");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = Clock::now() + 1s;
  while (Clock::now() < end && (a->still_open() || (b && b->still_open()))) {
    timer.expires_after(10ms);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<expected<MeasureTotals, std::string>> measure_with(const RunConfig& config, MeasureConnection& a,
                                                                   MeasureConnection& b);

}  // namespace

asio::awaitable<expected<MeasureTotals, std::string>> run(RunConfig config) {
  print(config.out, fmt::format("Measurement: two temporary connections to {}, channel {}, {} s.\n",
                                client::endpoint_text(config.address), config.channel, config.seconds));
  MeasureConnectSettings settings{config.password, config.address, "Measure-A", config.expected_fingerprint};
  auto a_made = co_await measure_connect(settings);
  if (!a_made) co_return unexpected(a_made.error());
  settings.name = "Measure-B";
  auto b_made = co_await measure_connect(settings);
  if (!b_made) {
    co_await leave(a_made->get(), nullptr);
    co_return unexpected(b_made.error());
  }
  auto measured = co_await measure_with(config, **a_made, **b_made);
  co_await leave(a_made->get(), b_made->get());
  co_return measured;
}

namespace {

asio::awaitable<expected<MeasureTotals, std::string>> measure_with(const RunConfig& config, MeasureConnection& a,
                                                                   MeasureConnection& b) {
  auto ex = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  auto run_ms = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  std::uint32_t c = config.channel;
  const auto deadline = start + 20s;

  // ---- until both hold the channel's keys ----
  asio::steady_timer sleep(ex);
  for (;;) {
    if (a.secured_with_peer(c) && b.secured_with_peer(c)) {
      print(config.out, "Channel secured; measuring ...\n");
      break;
    }
    if (Clock::now() > deadline) {
      const auto& why = a.server_error ? a.server_error : b.server_error;
      if (why) co_return unexpected(fmt::format("channel {} was not secured within 20 s ({})", c, *why));
      co_return unexpected(fmt::format("channel {} was not secured within 20 s", c));
    }
    if (a.server_error || b.server_error) {
      const auto& ga = a.session.channel_group();
      const auto& gb = b.session.channel_group();
      if (ga && gb && ga->key == gb->key && ga->key != c) {
        const std::string why = a.server_error ? *a.server_error : *b.server_error;
        print(config.out,
              fmt::format("Cannot measure in channel {} ({}); measuring in channel {} instead.\n", c, why, ga->key));
        c = ga->key;
        a.server_error.reset();
        b.server_error.reset();
      }
    }
    if (auto r = co_await a.pump(run_ms(), c); !r) co_return unexpected(r.error());
    if (auto r = co_await b.pump(run_ms(), c); !r) co_return unexpected(r.error());
    if (auto r = std::exchange(a.rejected, std::nullopt)) co_return unexpected("refused: " + *r);
    if (auto r = std::exchange(b.rejected, std::nullopt)) co_return unexpected("refused: " + *r);
    sleep.expires_after(5ms);
    std::error_code ec;
    co_await sleep.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  a.pongs.clear();

  // ---- setting up ----
  auto feeds = std::make_shared<Feeds>();
  feeds->wake = std::make_shared<Wake>(ex);
  auto notify = [feeds] { feeds->wake->raise_from_anywhere(); };
  asio::co_spawn(
      ex,
      [](Link link, std::shared_ptr<Feeds> feeds) -> asio::awaitable<void> {
        for (;;) {
          auto d = co_await link::read_datagram(link);
          if (!d) break;
          {
            std::lock_guard lock(feeds->m);
            if (feeds->run_gone) break;
            feeds->datagrams.push_back(std::move(*d));
          }
          feeds->wake->raise();
        }
      }(b.connection, feeds),
      asio::detached);
  {
    std::lock_guard lock(a.incoming->m);
    a.incoming->notify = notify;
  }

  auto encoder = media::Encoder::create({32000, 10, true});
  if (!encoder) co_return unexpected(encoder.error().text());
  auto decoder = media::Decoder::create();
  if (!decoder) co_return unexpected(decoder.error().text());
  media::JitterBuffer jitter;

  Workers workers;
  workers.feeds = feeds;
  workers.ticker = std::thread([feeds, notify, stop = &workers.stop_ticker] {
    auto next = Clock::now();
    while (!*stop) {
      next += 20ms;
      std::this_thread::sleep_until(next);
      {
        std::lock_guard lock(feeds->m);
        if (feeds->run_gone) return;
        ++feeds->ticks;
      }
      notify();
    }
  });
  const std::vector<float> silence(media::kFrameSamples, 0.0f);
  std::vector<Clock::time_point> sent;
  MeasureTotals totals;
  std::optional<std::size_t> chain_paired, speaker_paired;
  bool previous_loud = false;
  std::vector<float> previous_frame(media::kFrameSamples, 0.0f);
  auto playout = std::make_shared<Playout>();
  workers.speaker = std::thread([feeds, playout, notify, stop = &workers.stop_speaker] {
    std::vector<float> block(480, 0.0f), previous(480, 0.0f);
    bool was_loud = false;
    auto next = Clock::now();
    while (!*stop) {
      next += 10ms;
      std::this_thread::sleep_until(next);
      bool refill = false;
      block.swap(previous);
      {
        std::lock_guard lock(playout->m);
        const std::size_t take = std::min<std::size_t>(480, playout->samples.size());
        std::copy_n(playout->samples.begin(), take, block.begin());
        std::fill(block.begin() + static_cast<std::ptrdiff_t>(take), block.end(), 0.0f);
        playout->samples.erase(playout->samples.begin(), playout->samples.begin() + static_cast<std::ptrdiff_t>(take));
        if (playout->started) {
          if (take < 480) ++playout->underruns;
          playout->target.played(480, take < 480);
        }
        refill = playout->samples.size() < playout->target.value();
      }
      // The block plays from now on.
      const auto played_from = Clock::now();
      const bool is_loud = loud(block.data(), block.size());
      const bool onset = is_loud && !was_loud;
      was_loud = is_loud;
      if (onset || refill) {
        std::lock_guard lock(feeds->m);
        if (onset) feeds->onsets.push_back(at_sample(played_from, onset_in(previous, block)));
        if (refill) feeds->refill = true;
      }
      if (onset || refill) notify();
    }
  });

  const std::uint64_t total_frames = config.seconds * 50;
  std::uint64_t tick_count = 0;
  std::optional<std::uint64_t> outstanding;
  std::mt19937 random(std::random_device{}());
  auto match_pongs = [&] {
    while (!a.pongs.empty()) {
      const std::uint64_t t = a.pongs.front();
      a.pongs.pop_front();
      if (outstanding && *outstanding == t) {
        const std::uint64_t now = run_ms();
        totals.pings.push_back(now >= t ? now - t : 0);
        outstanding.reset();
      }
    }
  };

  while (tick_count < total_frames + 25) {
    bool ready[5] = {};
    {
      std::lock_guard lock(feeds->m);
      ready[0] = feeds->ticks > 0;
      ready[1] = feeds->refill;
      ready[2] = !feeds->onsets.empty();
      ready[3] = !feeds->datagrams.empty();
    }
    ready[4] = !a.incoming->empty();
    if (std::none_of(std::begin(ready), std::end(ready), [](bool r) { return r; })) {
      co_await feeds->wake->wait();
      continue;
    }
    // The source looked at first changes at random, so none starves another.
    const auto first = static_cast<int>(random() % 5);
    int source = 0;
    for (int k = 0; k < 5; ++k)
      if (ready[(first + k) % 5]) {
        source = (first + k) % 5;
        break;
      }

    if (source == 0) {
      {
        std::lock_guard lock(feeds->m);
        --feeds->ticks;
      }
      if (tick_count < total_frames) {
        const std::uint64_t k = tick_count;
        std::vector<float> beep;
        if (k % 50 < 5) {
          beep.resize(media::kFrameSamples);
          for (std::size_t i = 0; i < beep.size(); ++i) {
            const auto n = static_cast<float>(k * media::kFrameSamples + i);
            beep[i] = 0.5f * std::sin((n / 48000.0f) * 6283.1855f);
          }
          if (k % 50 == 0) sent.push_back(Clock::now());
        }
        auto packet = encoder->encode(beep.empty() ? silence : beep);
        if (!packet) co_return unexpected(packet.error().text());
        const bool dropped = config.drop_beep && k / 50 == *config.drop_beep && k % 50 < 8;
        if (auto datagram = a.session.seal_voice(0, *packet, 0); datagram && !dropped)
          (void)link::send_datagram(a.connection, *datagram);
      }
      ++tick_count;
      if (tick_count % 50 == 0 && !outstanding) {
        const std::uint64_t t = run_ms();
        if (a.session.can_send()) {
          a.session.queue(proto::Body{proto::Ping{t, 0}});
          ++totals.pings_sent;
        }
        outstanding = t;
      }
      if (auto r = co_await a.pump(run_ms(), c); !r) co_return unexpected(r.error());
      if (auto r = co_await b.pump(run_ms(), c); !r) co_return unexpected(r.error());
      match_pongs();
    } else if (source == 1) {
      {
        std::lock_guard lock(feeds->m);
        feeds->refill = false;
      }
      for (;;) {
        {
          std::lock_guard lock(playout->m);
          if (playout->samples.size() >= playout->target.value()) break;
        }
        std::optional<std::vector<float>> samples;
        const media::Playout next = jitter.pop();
        if (next.kind != media::Playout::Kind::Idle) {
          auto d = decoder->decode(next.kind == media::Playout::Kind::Conceal ? ByteSpan() : ByteSpan(next.bytes),
                                   next.kind == media::Playout::Kind::Fec);
          if (d) samples = std::move(*d);
        }
        const bool is_loud = samples && loud(samples->data(), samples->size());
        if (is_loud && !previous_loud) {
          const auto now = at_sample(Clock::now(), onset_in(previous_frame, *samples));
          if (auto i = beep_before(sent, now, chain_paired)) {
            totals.chain_delays.push_back(ms_between(sent[*i], now));
            chain_paired = i;
          }
        }
        previous_loud = is_loud;
        if (samples) previous_frame = *samples;
        else std::fill(previous_frame.begin(), previous_frame.end(), 0.0f);
        std::lock_guard lock(playout->m);
        playout->push(samples ? *samples : silence);
      }
    } else if (source == 2) {
      Clock::time_point u;
      {
        std::lock_guard lock(feeds->m);
        u = feeds->onsets.front();
        feeds->onsets.pop_front();
      }
      if (auto i = beep_before(sent, u, speaker_paired)) {
        totals.speaker_delays.push_back(ms_between(sent[*i], u));
        speaker_paired = i;
      }
    } else if (source == 3) {
      Bytes d;
      {
        std::lock_guard lock(feeds->m);
        d = std::move(feeds->datagrams.front());
        feeds->datagrams.pop_front();
      }
      if (auto frame = b.session.open_voice(d)) jitter.push(frame->sequence, std::move(frame->payload), run_ms());
    } else {
      auto env = a.incoming->pop();
      if (env) {
        if (auto r = a.session.dispatch(*env); !r) co_return unexpected(r.error().text());
        a.take_events(c);
        match_pongs();
      }
    }
  }

  // ---- the end ----
  link::close(a.connection, 0, "measurement done");
  link::close(b.connection, 0, "measurement done");
  workers.stop();
  {
    std::lock_guard lock(playout->m);
    totals.underruns = playout->underruns;
  }
  totals.beeps_sent = sent.size();
  totals.played = jitter.played();
  totals.recovered = jitter.fec_used();
  totals.lost = jitter.lost();
  totals.too_late = jitter.late();
  totals.jitter = jitter.jitter();
  totals.lookahead_ms = encoder->lookahead() / 48.0;
  totals.first_contact = config.first_contact;
  print(config.out, report_text(totals));
  co_return totals;
}

}  // namespace

}  // namespace korvan::cli::measure
