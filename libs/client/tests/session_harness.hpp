/*
 * Runs a client session on a fake transport against a scripted server, with a clock that the test
 * moves by hand. A test adjusts `config`, `transport` or `server()` first, then awaits `start()`,
 * which spawns the session and collects its UI events in `events`. Commands go in through
 * `send()`, and `wait_for()` and `wait_done()` wait for what comes out. The spawned callbacks hold
 * a plain pointer to the harness, so it must outlive the loop run.
 */
#pragma once
// One client session run on the test's io_context against the scripted server.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdlib>
#include <set>

#include "korvan/platform/keys.hpp"
#include "korvan/testing/fake_audio.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "scripted_server.hpp"

namespace korvan::test {

// Keys the test holds down.
struct FakeKeys final : platform::KeyState {
  std::set<std::uint32_t> down;
  bool pressed(std::uint32_t code) override { return down.count(code) != 0; }
};

// A microphone and stereo speakers, both the defaults.
inline std::shared_ptr<platform::test::FakeAudio> fake_sound_card() {
  auto a = std::make_shared<platform::test::FakeAudio>();
  a->inputs.push_back({{"mic", "Microphone"}, {48000, 1}});
  a->outputs.push_back({{"spk", "Speakers"}, {48000, 2}});
  a->default_input = "mic";
  a->default_output = "spk";
  return a;
}

struct Harness {
  TempDir dir;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<korvan::ManualClock> clock = std::make_shared<korvan::ManualClock>();
  std::shared_ptr<client::CommandQueue> queue = std::make_shared<client::CommandQueue>();
  client::SessionConfig config;
  client::Settings settings;
  std::vector<client::UiEvent> events;
  bool done = false;
  // Replaces `transport` when set; `real_quic` wins over both, as the session then gets no
  // transport from the harness.
  std::shared_ptr<client::Transport> use_transport;
  bool real_quic = false;  // the session's own QUIC transport, on the harness's clock
  std::shared_ptr<platform::test::FakeAudio> audio = fake_sound_card();
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();

  // The environment variable is process-wide, so the harness built last decides its value for
  // every other one.
  Harness() {
    ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
    config.address = "127.0.0.1:33700";
    config.data_dir = dir.path() / "client";
    config.name = "Ann";
    clock->set_wall_ms(1000);
  }
  ScriptedServer& server() { return *transport->server; }

  asio::awaitable<void> start() {
    client::SessionOptions o;
    if (!real_quic) o.transport = use_transport ? use_transport : transport;
    o.clock = clock;
    o.audio = audio;
    o.keys = keys;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, client::run_session(config, settings, queue, [this](client::UiEvent e) { events.push_back(std::move(e)); }, o),
                   [this](std::exception_ptr) { done = true; });
    co_await settle();
  }
  void send(client::Command c) { queue->push(std::move(c)); }

  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
  template <class T>
  std::size_t count() const {
    return all<T>().size();
  }
  // Counts from the start of the run, not from the call: an earlier event satisfies n = 1 at once,
  // so waiting for a second one needs n = 2.
  template <class T>
  asio::awaitable<bool> wait_for(std::size_t n = 1) {
    co_return co_await until([&] { return count<T>() >= n; }, std::chrono::milliseconds(3000));
  }
  asio::awaitable<bool> wait_done() {
    const bool ok = co_await until([&] { return done; }, std::chrono::milliseconds(3000));
    // Done after a failed wait too, so that nothing stays parked. The flags and the failure are
    // set before `wake_all()`, so a woken waiter finds them changed.
    server().shutdown();
    transport->hang = false;
    transport->relay_hang = false;
    transport->fail = LinkError::connect("gone");
    transport->parked.wake_all();
    co_return ok;
  }
  std::optional<client::ev::Ended> ended() const {
    auto e = all<client::ev::Ended>();
    if (e.empty()) return std::nullopt;
    return e.back();
  }
  // The count comes first, so `events.back()` is not reached on an empty list.
  bool ended_last_and_once() const {
    return count<client::ev::Ended>() == 1 && std::holds_alternative<client::ev::Ended>(events.back());
  }
  std::string known_servers() const { return read(config.data_dir / "known_servers.txt"); }
};

}  // namespace korvan::test
