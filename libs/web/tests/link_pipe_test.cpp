// The WebAssembly WebSession against a real server through the link pipe: it
// logs in as a browser does, meets a native client session in "General",
// they chat both ways, and voice sealed on either side opens on the other.
// Needs the WebAssembly build (make wasm); skipped where it was not built.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "korvan/base/encoding.hpp"
#include "korvan/base/json.hpp"
#include "korvan/platform/audio_device.hpp"
#include "korvan/platform/keys.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "live_server.hpp"

namespace korvan::test {
namespace {

// KORVAN_WASM_DIR wins over build/wasm under the source root. Peer hands the same result to its
// child, so the check for the build and the node process look in one directory.
std::filesystem::path wasm_dir() {
  if (const char* dir = std::getenv("KORVAN_WASM_DIR")) return dir;
  return std::filesystem::path(KORVAN_SOURCE_ROOT) / "build" / "wasm";
}

// The server of live_server.hpp with its browser endpoint.
struct BrowserServer {
  asio::io_context io;
  // Keeps io.run() from returning while no handler is pending; without it the server thread could
  // end before the first packet arrives.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  identity::Identity id = identity::Identity::generate();
  std::optional<server::ServerHandle> handle;
  std::thread thread;

  BrowserServer() {
    server::StartConfig c;
    c.name = "Pipe party";
    c.channels = {"General"};  // channel 2, which the page joins after an invite-less login
    c.newcomer_role = 1;       // a Player, who may switch channels
    // Port 0 lets the system pick a free port, so nothing may assume a number: address() and the
    // test read the real ones back from the bound endpoints.
    c.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    c.web = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    c.lan = false;
    auto h = server::bind_and_start(io.get_executor(), c, id);
    // A failed start leaves handle empty instead of throwing. The test asserts on it before it
    // calls address(), which dereferences it unchecked.
    if (h) handle.emplace(std::move(*h));
    thread = std::thread([this] { io.run(); });
  }
  ~BrowserServer() { stop_server(io, work, handle, thread); }
  std::string address() const { return "127.0.0.1:" + std::to_string(handle->endpoint->local_endpoint().port()); }
};

// A sound card that records a steady tone and plays into nothing, one 10 ms
// block at a time.
class ToneCard final : public platform::AudioBackend {
 public:
  expected<std::vector<platform::AudioDevice>, platform::PlatformError> devices(platform::Direction d) override {
    return std::vector<platform::AudioDevice>{*default_device(d)};
  }
  std::optional<platform::AudioDevice> default_device(platform::Direction d) override {
    if (d == platform::Direction::Capture) return platform::AudioDevice{"mic", "Microphone"};
    return platform::AudioDevice{"spk", "Speakers"};
  }
  expected<platform::DeviceConfig, platform::PlatformError> default_config(const platform::AudioDevice&,
                                                                           platform::Direction d) override {
    return platform::DeviceConfig{48000, std::uint16_t(d == platform::Direction::Capture ? 1 : 2)};
  }
  expected<std::unique_ptr<platform::DeviceStream>, platform::PlatformError> build_capture(
      const platform::AudioDevice&, const platform::DeviceConfig&, platform::CaptureData data,
      platform::StreamError) override {
    return std::unique_ptr<platform::DeviceStream>(std::make_unique<Stream>(std::move(data), nullptr, 1));
  }
  expected<std::unique_ptr<platform::DeviceStream>, platform::PlatformError> build_playback(
      const platform::AudioDevice&, const platform::DeviceConfig& c, platform::PlaybackData data,
      platform::StreamError) override {
    return std::unique_ptr<platform::DeviceStream>(std::make_unique<Stream>(nullptr, std::move(data), c.channels));
  }

 private:
  // One direction of the card on a thread of its own. Exactly one of the two callbacks is set, and
  // whether capture_ is set decides which way a block goes.
  class Stream final : public platform::DeviceStream {
   public:
    Stream(platform::CaptureData capture, platform::PlaybackData playback, std::uint16_t channels)
        : capture_(std::move(capture)), playback_(std::move(playback)), channels_(channels) {}
    // The flag must be set before the join, or the loop would never end. The join waits for at
    // most the block in progress, and the callbacks, being members, outlive their last call. A
    // stream that was never started has no thread to join.
    ~Stream() override {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }
    expected<void, platform::PlatformError> start() override {
      thread_ = std::thread([this] {
        // 480 samples per channel are 10 ms at 48000 Hz, so a stereo playback block holds 960
        // floats.
        std::vector<float> block(480 * channels_);
        // Counts samples across blocks, so the sine goes on where the last block stopped instead
        // of clicking at each edge.
        std::size_t n = 0;
        // Deadlines step by 10 ms from the start time, not from the last wake-up, so a late block
        // is made up for by the next ones and the rate does not drift.
        for (auto at = std::chrono::steady_clock::now(); !stop_; at += 10ms) {
          std::this_thread::sleep_until(at);
          if (capture_) {
            for (auto& s : block) s = 0.3f * std::sin(2 * 3.14159265f * 300.0f * static_cast<float>(n++) / 48000.0f);
            capture_(block);
          } else {
            playback_(block);
          }
        }
      });
      return {};
    }

   private:
    platform::CaptureData capture_;
    platform::PlaybackData playback_;
    std::uint16_t channels_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };
};

struct NoKeys final : platform::KeyState {
  // No key ever counts as held, so with this the session can only talk in a mode that needs none;
  // the test sets TalkMode::Always.
  bool pressed(std::uint32_t) override { return false; }
};

// node from PATH.
std::string find_node() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  // Walks the entries between colons. For "/a:/b" (5 characters) the ends are 2 and 5, and at
  // becomes 3 and then 6, which stops the loop. Clamping the end to the size turns "no more
  // colons" into the last entry.
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const auto candidate = std::filesystem::path(dirs.substr(at, end - at)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return "/usr/bin/node";
}

// node with the WebSession and the pipe; its output as parsed JSON lines.
class Peer {
 public:
  // The first argument is only the name the child sees as argv[0]; the program that runs is the
  // one find_node() returns.
  explicit Peer(const std::vector<std::string>& args) {
    // Everything the child needs is made before the fork: after it, in a
    // process with threads, only async-signal-safe calls are sound.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("KORVAN_WASM_DIR=" + wasm_dir().string());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Taken only once env_text is complete: a later push_back could move the strings and leave
    // these pointers dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string node = find_node();
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child must drop its copy of the parent's writing end, or its stdin would never reach
      // end of input when the parent closes to_.
      close(in[1]);
      close(out[0]);
      execve(node.c_str(), argv.data(), envp.data());
      // Reached only if execve failed. _exit skips the exit handlers and stdio buffers that the
      // child copied from the test process.
      _exit(127);
    }
    close(in[0]);
    // With the writing end held only by the child, read() reports end of file as soon as the child
    // is gone, and wait() can give up before its time limit.
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Peer() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      // Closing stdin came first, as a cue to leave. The child then has 100 steps of 20 ms, about
      // 2 s, before it is killed. Once this loop has reaped it, the next waitpid returns -1 rather
      // than 0, so no signal goes to a reused pid.
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (from_ >= 0) close(from_);
  }
  void send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Until a line satisfies `ok` (lines seen before count too).
  template <class F>
  const json::Value* wait(F ok, std::chrono::milliseconds limit = 30s) {
    // The result points into lines_ and holds only until a later wait() reads more, since growth
    // may move the elements. Null means the time ran out or the child's output ended.
    const auto end = std::chrono::steady_clock::now() + limit;
    // The index survives each read, so within one call a line is tested once, while a new call
    // starts again from the first line.
    for (std::size_t i = 0;;) {
      for (; i < lines_.size(); ++i)
        if (ok(lines_[i])) return &lines_[i];
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{from_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check instead of failing here.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return nullptr;
      text_.append(buf, static_cast<std::size_t>(n));
      // A read may stop in the middle of a line; the rest stays in text_ until its newline comes.
      // Lines that are not JSON are dropped, so stray output does no harm.
      for (std::size_t nl; (nl = text_.find('\n')) != std::string::npos; text_.erase(0, nl + 1))
        if (auto v = json::parse(std::string_view(text_).substr(0, nl))) lines_.push_back(std::move(*v));
    }
  }
  // An event of `type` that satisfies `ok`.
  template <class F>
  const json::Value* event(std::string_view type, F ok, std::chrono::milliseconds limit = 30s) {
    return wait(
        [&](const json::Value& l) {
          const auto* e = l.find("event");
          const auto* t = e ? e->find("type") : nullptr;
          return t && t->is_string() && t->as_string() == type && ok(*e);
        },
        limit);
  }
  std::string seen() const {
    std::string s;
    for (auto& l : lines_) s += json::compact(l).substr(0, 300) + "\n";
    return s;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string text_;
  std::vector<json::Value> lines_;
};

bool flag(const json::Value& v, std::string_view key) {
  const auto* f = v.find(key);
  return f && f->is_bool() && f->as_bool();
}
// A missing or non-numeric field counts as 0, like false in flag() and "" in text(), so conditions
// can be written without null checks. Comparisons with a non-zero number therefore also prove that
// the field is there.
std::uint64_t number(const json::Value& v, std::string_view key) {
  const auto* f = v.find(key);
  if (!f || !f->is_number()) return 0;
  if (f->kind() == json::Value::Kind::u64) return f->as_u64();
  if (f->kind() == json::Value::Kind::i64) return static_cast<std::uint64_t>(f->as_i64());
  return static_cast<std::uint64_t>(f->as_f64());
}
std::string text(const json::Value& v, std::string_view key) {
  const auto* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string();
}

TEST(WebLinkPipe, WasmSessionChatsAndTalksWithANativeClient) {
  // Without the build the test is skipped, unless KORVAN_REQUIRE_WASM is set, which turns the
  // silent skip into a failure.
  if (!std::filesystem::exists(wasm_dir() / "korvan_web_bg.wasm")) {
    if (std::getenv("KORVAN_REQUIRE_WASM")) FAIL() << "no WebAssembly build at " << wasm_dir();
    GTEST_SKIP() << "no WebAssembly build at " << wasm_dir();
  }
  TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  BrowserServer server;
  ASSERT_TRUE(server.handle);
  ASSERT_TRUE(server.handle->browser);
  const auto port = server.handle->browser->endpoint->local_endpoint().port();
  const auto hash = server.handle->browser->attestation().hash;
  const auto key = server.id.public_key();

  // Ann on a native session, talking all the time into a tone microphone.
  Recorder ann_events;
  auto config = config_for(server.address(), dir.path() / "ann", "Ann");
  config.with_audio = true;
  config.join_channel = 2;
  Settings settings;
  settings.audio.mode = TalkMode::Always;
  settings.audio.noise_suppression = false;
  SessionOptions options;
  options.audio = std::make_shared<ToneCard>();
  options.keys = std::make_shared<NoKeys>();
  auto ann = SessionHandle::spawn(config, settings, ann_events.sink(), options);
  // Her thread ends before her recorder goes, however the test ends.
  struct Ends {
    SessionHandle& h;
    ~Ends() { h.disconnect(); }
  } ends{ann};
  ASSERT_TRUE(log_in(ann, ann_events));

  // After the script path come the pipe program, the browser port, the certificate hash and the
  // server's public key, both in hex.
  Peer web({"node", "--no-experimental-fetch", (std::filesystem::path(KORVAN_SOURCE_ROOT) / "libs/web/wasm/link_pipe_peer.mjs").string(),
            KORVAN_LINK_PIPE, std::to_string(port), to_hex(hash), to_hex(key)});
  ASSERT_TRUE(web.event("logged_in", [](const json::Value&) { return true; })) << web.seen();
  ASSERT_TRUE(web.event("view", [](const json::Value& v) {
    return number(v, "current") == 2 && flag(v, "secured") && number(v, "members") == 2;
  })) << web.seen();
  // Both sides must report a secured group of two before anyone speaks; the browser's view alone
  // does not show that Ann's session has caught up.
  ASSERT_TRUE(ann_events.wait_until<SessionView>(
      [](const SessionView& v) { return v.current == std::optional<std::uint32_t>(2) && v.secured && v.members == 2; }, 30s));
  const SessionView ann_view = ann_events.all<SessionView>().back();
  std::uint32_t ann_session = ann_view.session, web_session = 0;
  for (const auto& c : ann_view.channels)
    for (const auto& u : c.users)
      if (u.name == "Web") web_session = u.session;
  // Session 0 stands for "not found" here, so this fails if no user named "Web" is in Ann's view.
  ASSERT_NE(web_session, 0u);

  // Chat both ways.
  web.send(R"({"command":{"cmd":"chat","text":"hello from the browser","quote":null}})");
  EXPECT_TRUE(ann_events.wait_until<ev::Chat>(
      [](const ev::Chat& c) { return c.from == "Web" && c.text == "hello from the browser"; }, 30s));
  ann.send(cmd::Chat{"hello from the app", std::nullopt});
  EXPECT_TRUE(web.event("chat", [](const json::Value& c) {
    return text(c, "from") == "Ann" && text(c, "text") == "hello from the app";
  })) << web.seen();

  // Ann's voice, sealed natively, opens in WebAssembly with her session as sender.
  const auto* heard = web.wait([&](const json::Value& l) {
    const auto* v = l.find("voice");
    return v && number(*v, "sender") == ann_session && number(*v, "bytes") > 0;
  });
  EXPECT_TRUE(heard) << web.seen();
  // Her packets sent back as the browser's own voice, sealed in WebAssembly, open for her.
  web.send(R"({"echo":50})");
  // Waits for the browser's session number in particular, since Ann is talking too and could be
  // listed herself.
  EXPECT_TRUE(ann_events.wait_until<ev::Talking>(
      [&](const ev::Talking& t) { return std::find(t.sessions.begin(), t.sessions.end(), web_session) != t.sessions.end(); },
      30s));

  web.send(R"({"quit":true})");
  EXPECT_TRUE(web.wait([](const json::Value& l) { return l.find("ended") != nullptr; }, 10s)) << web.seen();
}

}  // namespace
}  // namespace korvan::test
