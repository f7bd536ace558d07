#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "measure.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "console.hpp"
#include "debug_text.hpp"
#include "onset.hpp"
#include "korvan/client/address_file.hpp"
#include "korvan/client/links.hpp"
#include "korvan/client/session.hpp"
#include "korvan/client/session_probe.hpp"
#include "korvan/client/signal.hpp"
#include "korvan/media/link_quality.hpp"
#include "korvan/media/opus.hpp"
#include "korvan/net/link_error.hpp"
#include "korvan/platform/audio_device.hpp"
#include "korvan/platform/keys.hpp"
#include "korvan/platform/thread_priority.hpp"

namespace korvan::cli::measure {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kBlock = 480;  // 10 ms, as sound cards call back
constexpr std::uint64_t kFramesPerSecond = 50;
constexpr std::uint64_t kBeepFrames = 5;
// The beep's frames, the frame that carries its redundant copy, and a margin.
constexpr std::uint64_t kDroppedFrames = 8;
// After the last beep: time for it and its pong to come back.
constexpr std::uint64_t kTailFrames = 25;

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

// The run's wake-up; raising it from another thread posts to the run's executor.
class Wake : public client::Signal, public std::enable_shared_from_this<Wake> {
 public:
  using Signal::Signal;
  void raise_from_anywhere() {
    asio::post(executor(), [self = shared_from_this()] { self->raise(); });
  }
};

// A stretch of sound whose first loud sample is timed.
struct Onsets {
  bool was_loud = false;
  std::vector<float> previous;
  // The instant the stretch's sound begins when it starts a beep.
  std::optional<Clock::time_point> next(std::span<const float> block, Clock::time_point sounds_from) {
    if (previous.size() != block.size()) previous.assign(block.size(), 0.0f);
    const bool is_loud = loud(block.data(), block.size());
    std::optional<Clock::time_point> at;
    if (is_loud && !was_loud) at = at_sample(sounds_from, onset_in(previous, block));
    was_loud = is_loud;
    previous.assign(block.begin(), block.end());
    return at;
  }
};

// What the sound cards' threads and the sessions' probes report, under one lock.
struct Measured {
  struct Figures {
    std::uint64_t played = 0, recovered = 0, lost = 0, too_late = 0, underruns = 0;
    std::uint32_t jitter = 0;
  };

  std::mutex m;
  std::shared_ptr<Wake> wake;
  std::uint64_t total_frames = 0;
  std::optional<std::uint64_t> drop_beep;

  // ---- the microphone ----
  bool start = false;                        // the run lets the beeps begin
  std::optional<std::uint64_t> first_block;  // where they began
  bool done = false;                         // the tail after the last beep is over
  std::vector<Clock::time_point> sent;       // each beep's first frame complete
  std::uint64_t drop_left = 0;               // voice datagrams still to hold back

  // ---- what came out ----
  Onsets chain_onsets, speaker_onsets;
  std::vector<double> chain, speaker;
  std::optional<std::size_t> chain_paired, speaker_paired;
  Figures figures, at_start;

  // ---- the sender's pings ----
  bool counting_pings = false;
  std::uint64_t pings_sent = 0;
  std::vector<std::uint64_t> outstanding;
  std::vector<std::uint64_t> pings;

  // The microphone's block b: silence, or the beeps once the run has let
  // them begin. True when the run should look.
  bool mic(std::uint64_t b, std::span<float> out) {
    std::fill(out.begin(), out.end(), 0.0f);
    std::lock_guard lock(m);
    // The session makes its frames of two blocks from the first on: a beep begins a frame.
    if (start && !first_block && b % 2 == 0) first_block = b;
    if (!first_block || b < *first_block) return false;
    const std::uint64_t rel = b - *first_block, k = rel / 2;
    if (k >= total_frames + kTailFrames) {
      if (done) return false;
      done = true;
      return true;
    }
    if (k >= total_frames) {
      counting_pings = false;  // the last pings have their tail to come back in
      return false;
    }
    if (k % kFramesPerSecond >= kBeepFrames) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto n = static_cast<float>(k * 2 * kBlock + (rel % 2) * kBlock + i);
      out[i] = 0.5f * std::sin((n / 48000.0f) * 6283.1855f);
    }
    if (rel % 2 == 1 && k % kFramesPerSecond == 0) {
      // The beep's first frame is complete as this block goes.
      sent.push_back(Clock::now());
      if (drop_beep && k / kFramesPerSecond == *drop_beep) drop_left = kDroppedFrames;
    }
    return false;
  }

  // A block the speakers play from `played_from` on.
  void played(std::span<const float> block, Clock::time_point played_from) {
    std::lock_guard lock(m);
    if (auto at = speaker_onsets.next(block, played_from))
      if (auto i = beep_before(sent, *at, speaker_paired)) {
        speaker.push_back(ms_between(sent[*i], *at));
        speaker_paired = i;
      }
  }

  // A frame the listener's session mixed for its speakers just now.
  void mixed(std::span<const float> frame, const media::VoicePlayout& playout, std::uint64_t underruns) {
    const auto now = Clock::now();
    Figures f;
    for (const auto& [session, speaker_of] : playout.speakers()) {
      const auto& j = speaker_of.jitter;
      f.played += j.played();
      f.recovered += j.fec_used();
      f.lost += j.lost();
      f.too_late += j.late();
      f.jitter = j.jitter();
    }
    f.underruns = underruns;
    std::lock_guard lock(m);
    figures = f;
    if (auto at = chain_onsets.next(frame, now))
      if (auto i = beep_before(sent, *at, chain_paired)) {
        chain.push_back(ms_between(sent[*i], *at));
        chain_paired = i;
      }
  }
};

// A sound card on the steady clock like a real one, at the voice format
// (48 kHz mono): every 10 ms the microphone hands over the block it recorded
// and the speakers take the block they play next.
class MeasureCard final : public platform::AudioBackend {
 public:
  using Mic = std::function<void(std::uint64_t block, std::span<float> out)>;
  using Speakers = std::function<void(std::span<const float> block, Clock::time_point played_from)>;
  MeasureCard(Mic mic, Speakers speakers) : mic_(std::move(mic)), speakers_(std::move(speakers)) {}

  expected<std::vector<platform::AudioDevice>, platform::PlatformError> devices(platform::Direction d) override {
    return std::vector<platform::AudioDevice>{*default_device(d)};
  }
  std::optional<platform::AudioDevice> default_device(platform::Direction d) override {
    if (d == platform::Direction::Capture) return platform::AudioDevice{"measure-mic", "Measurement microphone"};
    return platform::AudioDevice{"measure-speakers", "Measurement speakers"};
  }
  expected<platform::DeviceConfig, platform::PlatformError> default_config(const platform::AudioDevice&,
                                                                           platform::Direction) override {
    return platform::DeviceConfig{48000, 1};
  }
  expected<std::unique_ptr<platform::DeviceStream>, platform::PlatformError> build_capture(
      const platform::AudioDevice&, const platform::DeviceConfig&, platform::CaptureData data,
      platform::StreamError) override {
    return std::unique_ptr<platform::DeviceStream>(std::make_unique<Stream>([this, data = std::move(data)](
                                                                                std::uint64_t b, std::span<float> buf) {
      mic_(b, buf);
      data(std::span<const float>(buf.data(), buf.size()));
    }));
  }
  expected<std::unique_ptr<platform::DeviceStream>, platform::PlatformError> build_playback(
      const platform::AudioDevice&, const platform::DeviceConfig&, platform::PlaybackData data,
      platform::StreamError) override {
    return std::unique_ptr<platform::DeviceStream>(std::make_unique<Stream>([this, data = std::move(data)](
                                                                                std::uint64_t, std::span<float> buf) {
      data(buf);
      // The block plays from now on.
      speakers_(buf, Clock::now());
    }));
  }

 private:
  class Stream final : public platform::DeviceStream {
   public:
    using Block = std::function<void(std::uint64_t block, std::span<float> buf)>;
    explicit Stream(Block block) : block_(std::move(block)) {}
    ~Stream() override {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }
    expected<void, platform::PlatformError> start() override {
      thread_ = std::thread([this] {
        // As a sound card's thread does.
        platform::raise_audio_thread();
        std::vector<float> buf(kBlock);
        auto next = Clock::now();
        for (std::uint64_t b = 0; !stop_; ++b) {
          // The card's own pace: this is the device, not a wait.
          next += 10ms;
          std::this_thread::sleep_until(next);
          block_(b, buf);
        }
      });
      return {};
    }

   private:
    Block block_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  Mic mic_;
  Speakers speakers_;
};

struct NoKeys final : platform::KeyState {
  bool pressed(std::uint32_t) override { return false; }
};

// The sender's probe: pings once a second, holds back the dropped beep.
class SenderProbe final : public client::SessionProbe {
 public:
  explicit SenderProbe(std::shared_ptr<Measured> m) : m_(std::move(m)) {}
  std::chrono::milliseconds ping_every() const override { return 1s; }
  void ping(std::uint64_t t) override {
    std::lock_guard lock(m_->m);
    if (!m_->counting_pings) return;
    ++m_->pings_sent;
    m_->outstanding.push_back(t);
  }
  void pong(std::uint64_t t, std::uint64_t now_ms) override {
    std::lock_guard lock(m_->m);
    auto it = std::find(m_->outstanding.begin(), m_->outstanding.end(), t);
    if (it == m_->outstanding.end()) return;
    m_->outstanding.erase(it);
    m_->pings.push_back(now_ms >= t ? now_ms - t : 0);
  }
  void event(std::uint32_t own_session, const e2e::Event& e) override { debug_event(own_session, e); }
  bool send_voice(ByteSpan) override {
    std::lock_guard lock(m_->m);
    if (m_->drop_left == 0) return true;
    --m_->drop_left;
    return false;
  }

 private:
  std::shared_ptr<Measured> m_;
};

// The listener's probe: times the beeps as its session mixes them.
class ListenerProbe final : public client::SessionProbe {
 public:
  explicit ListenerProbe(std::shared_ptr<Measured> m) : m_(std::move(m)) {}
  void event(std::uint32_t own_session, const e2e::Event& e) override { debug_event(own_session, e); }
  void mixed(std::span<const float> frame, const media::VoicePlayout& playout, std::uint64_t underruns) override {
    m_->mixed(frame, playout, underruns);
  }

 private:
  std::shared_ptr<Measured> m_;
};

// One of the two sessions, as its events show it.
struct Party {
  std::shared_ptr<client::CommandQueue> queue = std::make_shared<client::CommandQueue>();
  client::SessionView view;
  std::optional<client::ev::Ended> ended;
  std::optional<client::ev::KeyChanged> key_changed;
  std::optional<std::string> audio_error;
  std::optional<std::string> server_error;
  bool finished = false;  // its run has returned

  bool secured_with_peer(std::uint32_t channel) const {
    return view.current == channel && view.secured && view.members >= 2;
  }
  // The session leaves out the join after login for a rank that may not
  // switch channels, so no refusal comes to say it stays where it arrived.
  bool may_not_switch() const {
    const bool known = std::any_of(view.channels.begin(), view.channels.end(), [&](const client::ChannelView& c) {
      return std::any_of(c.users.begin(), c.users.end(), [&](const client::UserView& u) { return u.me; });
    });
    return known && std::find(view.my_rights.begin(), view.my_rights.end(), "switch_channel") == view.my_rights.end();
  }
  std::optional<std::string> why_elsewhere() const {
    if (server_error) return server_error;
    if (may_not_switch()) return std::string("your role cannot switch channels");
    return std::nullopt;
  }
  // Why it cannot go on, once it cannot.
  std::optional<std::string> failure() const {
    if (key_changed) return link::LinkError::server_key_changed(key_changed->expected, key_changed->actual).text();
    if (audio_error) return *audio_error;
    if (!ended) return std::nullopt;
    if (ended->reason == client::EndReason::rejected || ended->reason == client::EndReason::password_wrong)
      return "refused: " + ended->detail;
    return ended->detail.empty() ? end_text(ended->reason, ended->detail) : ended->detail;
  }
};

void start_session(const asio::any_io_executor& ex, const std::shared_ptr<Party>& p, client::SessionConfig config,
                   std::shared_ptr<platform::AudioBackend> card, std::shared_ptr<client::SessionProbe> probe,
                   std::shared_ptr<Wake> wake) {
  client::Settings settings;
  // Every frame goes out as it is: the beep passes no voice gate, denoiser or rate change.
  settings.audio.mode = client::TalkMode::Always;
  settings.audio.noise_suppression = false;
  settings.audio.saver = client::Saver::Off;
  settings.audio.effect_sounds = false;
  client::SessionOptions options;
  options.audio = std::move(card);
  options.keys = std::make_shared<NoKeys>();
  options.probe = std::move(probe);
  auto sink = [p, wake](client::UiEvent e) {
    if (auto* v = std::get_if<client::SessionView>(&e)) {
      p->view = std::move(*v);
    } else if (auto* t = std::get_if<client::ev::Trust>(&e)) {
      (void)t;  // no key was pinned: any key will do for this run
      p->queue->push(client::cmd::Trust{true});
    } else if (auto* k = std::get_if<client::ev::KeyChanged>(&e)) {
      p->key_changed = std::move(*k);
    } else if (auto* n = std::get_if<client::ev::Notice>(&e)) {
      if (n->kind == client::NoticeKind::server_error) p->server_error = n->detail;
    } else if (auto* a = std::get_if<client::ev::AudioError>(&e)) {
      p->audio_error = a->detail;
    } else if (auto* end = std::get_if<client::ev::Ended>(&e)) {
      p->ended = std::move(*end);
    }
    wake->raise();
  };
  asio::co_spawn(ex, client::run_session(std::move(config), std::move(settings), p->queue, std::move(sink),
                                         std::move(options)),
                 [p, wake](std::exception_ptr) {
                   p->finished = true;
                   wake->raise();
                 });
}

// Ends both sessions and waits until they have said goodbye, at most 2 s:
// the program ends right after, and a close never sent keeps both names in
// the channel until the server's idle time-out.
asio::awaitable<void> leave(Party& a, Party& b, const std::shared_ptr<Wake>& wake) {
  a.queue->push(client::cmd::Disconnect{});
  b.queue->push(client::cmd::Disconnect{});
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer bound(ex, 2s);
  bool over = false;
  bound.async_wait([&over, wake](std::error_code) {
    over = true;
    wake->raise();
  });
  while (!over && !(a.finished && b.finished)) co_await wake->wait();
  bound.cancel();
  while (!over) co_await wake->wait();
}

// The channel's name and the people in it but the two measuring sessions.
std::pair<std::string, std::vector<std::string>> listeners(const client::SessionView& v, std::uint32_t channel,
                                                           std::uint32_t other_session) {
  std::pair<std::string, std::vector<std::string>> out;
  for (const auto& ch : v.channels) {
    if (ch.id != channel) continue;
    out.first = ch.name;
    for (const auto& u : ch.users)
      if (!u.me && u.session != other_session) out.second.push_back(u.name);
  }
  return out;
}

MeasureTotals totals_of(Measured& m, const RunConfig& config) {
  MeasureTotals totals;
  std::lock_guard lock(m.m);
  totals.beeps_sent = m.sent.size();
  totals.chain_delays = m.chain;
  totals.speaker_delays = m.speaker;
  const auto since = [](std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; };
  totals.underruns = since(m.figures.underruns, m.at_start.underruns);
  totals.played = since(m.figures.played, m.at_start.played);
  totals.recovered = since(m.figures.recovered, m.at_start.recovered);
  totals.lost = since(m.figures.lost, m.at_start.lost);
  totals.too_late = since(m.figures.too_late, m.at_start.too_late);
  totals.jitter = m.figures.jitter;
  totals.pings = m.pings;
  totals.pings_sent = m.pings_sent;
  totals.first_contact = config.first_contact;
  return totals;
}

asio::awaitable<expected<MeasureTotals, std::string>> measure(const RunConfig& config, Party& a, Party& b,
                                                              Measured& m) {
  auto ex = co_await asio::this_coro::executor;
  std::uint32_t c = config.channel;
  bool moved = false;

  // ---- until both hold the channel's keys ----
  const auto deadline = Clock::now() + 20s;
  asio::steady_timer limit(ex, deadline);
  limit.async_wait([wake = m.wake](std::error_code ec) {
    if (!ec) wake->raise();
  });
  for (;;) {
    if (auto why = a.failure()) co_return unexpected(*why);
    if (auto why = b.failure()) co_return unexpected(*why);
    if (a.secured_with_peer(c) && b.secured_with_peer(c)) {
      // Whoever else is there hears the beeps, and what their speakers send
      // back through a microphone is measured with them.
      if (auto [name, others] = listeners(a.view, c, b.view.session); moved || !others.empty())
        print(config.out, audience_text(c, name, others));
      print(config.out, "Channel secured; measuring ...\n");
      break;
    }
    if (Clock::now() >= deadline) {
      const auto& why = a.server_error ? a.server_error : b.server_error;
      if (why) co_return unexpected(fmt::format("channel {} was not secured within 20 s ({})", c, *why));
      co_return unexpected(fmt::format("channel {} was not secured within 20 s", c));
    }
    if (auto why_a = a.why_elsewhere(), why_b = b.why_elsewhere(); why_a || why_b) {
      const auto& ga = a.view.current;
      const auto& gb = b.view.current;
      if (ga && gb && *ga == *gb && *ga != c) {
        const std::string why = why_a ? *why_a : *why_b;
        print(config.out, fmt::format("Cannot measure in channel {} ({}); measuring in channel {} instead.\n", c, why, *ga));
        c = *ga;
        moved = true;
        a.server_error.reset();
        b.server_error.reset();
      }
    }
    co_await m.wake->wait();
  }
  limit.cancel();

  // ---- the beeps ----
  {
    std::lock_guard lock(m.m);
    m.at_start = m.figures;
    m.start = true;
    m.counting_pings = true;
  }
  for (;;) {
    {
      std::lock_guard lock(m.m);
      if (m.done) break;
    }
    if (auto why = a.failure()) co_return unexpected(*why);
    if (auto why = b.failure()) co_return unexpected(*why);
    co_await m.wake->wait();
  }

  // ---- the end ----
  auto totals = totals_of(m, config);
  // The look-ahead of the encoder the sessions send with.
  auto encoder = media::Encoder::create(media::initial_encoder_config(media::SaverMode::Off));
  if (!encoder) co_return unexpected(encoder.error().text());
  totals.lookahead_ms = encoder->lookahead() / 48.0;
  print(config.out, report_text(totals));
  co_return totals;
}

}  // namespace

asio::awaitable<expected<MeasureTotals, std::string>> run(RunConfig config) {
  print(config.out, fmt::format("Measurement: two temporary connections to {}, channel {}, {} s.\n",
                                client::endpoint_text(config.address), config.channel, config.seconds));
  auto ex = co_await asio::this_coro::executor;
  auto m = std::make_shared<Measured>();
  m->wake = std::make_shared<Wake>(ex);
  m->total_frames = config.seconds * kFramesPerSecond;
  m->drop_beep = config.drop_beep;

  auto folder_a = TempFolder::make();
  if (!folder_a) co_return unexpected(folder_a.error());
  auto folder_b = TempFolder::make();
  if (!folder_b) co_return unexpected(folder_b.error());
  const std::string address = client::endpoint_text(config.address);
  auto config_for = [&](const TempFolder& folder, std::string name) -> expected<client::SessionConfig, std::string> {
    if (config.expected_fingerprint)
      if (auto r = client::AddressFile::known_servers(folder.path()).set(address, *config.expected_fingerprint); !r)
        return unexpected(r.error().text());
    client::SessionConfig s;
    s.address = address;
    s.data_dir = folder.path();
    s.name = std::move(name);
    s.password = config.password;
    s.join_channel = config.channel;
    s.client = std::string(kMeasureClient);
    s.with_audio = true;
    return s;
  };
  auto config_a = config_for(*folder_a, "Measure-A");
  if (!config_a) co_return unexpected(config_a.error());
  auto config_b = config_for(*folder_b, "Measure-B");
  if (!config_b) co_return unexpected(config_b.error());

  auto a = std::make_shared<Party>();
  auto b = std::make_shared<Party>();
  auto wake = m->wake;
  // The sender's microphone beeps; the listener's is silent and its speakers are timed.
  auto card_a = std::make_shared<MeasureCard>(
      [m, wake](std::uint64_t block, std::span<float> out) {
        if (m->mic(block, out)) wake->raise_from_anywhere();
      },
      [](std::span<const float>, Clock::time_point) {});
  auto card_b = std::make_shared<MeasureCard>([](std::uint64_t, std::span<float> out) {
    std::fill(out.begin(), out.end(), 0.0f);
  },
                                              [m](std::span<const float> block, Clock::time_point from) {
                                                m->played(block, from);
                                              });
  start_session(ex, a, std::move(*config_a), card_a, std::make_shared<SenderProbe>(m), wake);
  start_session(ex, b, std::move(*config_b), card_b, std::make_shared<ListenerProbe>(m), wake);

  auto measured = co_await measure(config, *a, *b, *m);
  co_await leave(*a, *b, wake);
  co_return measured;
}

}  // namespace korvan::cli::measure
