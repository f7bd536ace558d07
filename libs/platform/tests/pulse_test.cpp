// The PulseAudio layer against a sound server of the test's own: a null
// sink whose monitor records what is played into it. The server gets its
// own runtime folder and socket and never touches the user's.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <string_view>
#include <thread>

#include "korvan/platform/audio_streams.hpp"

extern char** environ;

namespace korvan::platform {
namespace {

namespace fs = std::filesystem;

bool have_pulseaudio() { return std::system("command -v pulseaudio >/dev/null 2>&1") == 0; }

class PulseServer {
 public:
  PulseServer() {
    char tmpl[] = "/tmp/korvan-pulse-XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = (fs::path(dir_) / "native").string();
    const std::string env_dir = dir_;
    std::vector<std::string> env = {"HOME=" + env_dir, "XDG_RUNTIME_DIR=" + env_dir, "PULSE_RUNTIME_PATH=" + env_dir,
                                    "PULSE_STATE_PATH=" + env_dir, "PATH=/usr/bin:/bin"};
    std::vector<std::string> args = {
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
        "--log-target=file:" + env_dir + "/log", "-F", "/dev/null",
        "-L", "module-null-sink sink_name=korvan_null rate=48000 channels=2 sink_properties=device.description=KorvanNull",
        "-L", "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    // The server is up once its socket exists; give a slow machine ten seconds.
    for (int i = 0; i < 200 && pid_ && !fs::exists(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
  }
  ~PulseServer() {
    if (pid_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unsetenv("PULSE_SERVER");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool up() const { return pid_ != 0 && fs::exists(socket_); }

 private:
  std::string dir_, socket_;
  pid_t pid_ = 0;
};

TEST(PulseBackend, PlaysIntoANullSinkAndRecordsItsMonitor) {
  if (!have_pulseaudio()) {
    // CI installs it; only a developer's machine may go without.
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true") FAIL() << "pulseaudio is not installed";
    GTEST_SKIP() << "pulseaudio is not installed";
  }
  PulseServer server;
  ASSERT_TRUE(server.up());
  auto backend = pulse_backend();

  auto devices = audio_devices(*backend);
  EXPECT_EQ(devices.outputs, (std::vector<std::string>{"KorvanNull"}));
  EXPECT_EQ(devices.default_output, std::optional<std::string>("KorvanNull"));
  ASSERT_TRUE(devices.default_input);
  EXPECT_NE(std::find(devices.inputs.begin(), devices.inputs.end(), *devices.default_input), devices.inputs.end());

  // The monitor runs at the sink's 48 kHz stereo: the test takes the left channel.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<float> heard;
  std::optional<DeviceConfig> capture_config;
  const CaptureConverter left = [&](std::uint32_t rate, std::uint16_t ch) -> expected<CaptureData, std::string> {
    capture_config = DeviceConfig{rate, ch};
    return CaptureData([&, ch](std::span<const float> in) {
      std::lock_guard lock(mu);
      for (std::size_t i = 0; i + ch <= in.size(); i += ch) heard.push_back(in[i]);
      cv.notify_all();
    });
  };
  auto in = open_input(*backend, std::nullopt, left);
  ASSERT_TRUE(in) << in.error().text();
  ASSERT_TRUE(capture_config);
  EXPECT_EQ(capture_config->sample_rate, 48000u);
  EXPECT_EQ(capture_config->channels, 2);

  auto out = open_output(*backend, "KorvanNull");
  ASSERT_TRUE(out) << out.error().text();
  // The output thread asks for more as the queue runs low; it gets a 1 kHz tone.
  std::atomic<std::size_t> sent{0};
  auto more = [&] {
    std::vector<float> frame(960);
    const std::size_t at = sent.fetch_add(frame.size());
    for (std::size_t i = 0; i < frame.size(); ++i)
      frame[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(at + i) / 48000.0));
    out->push(frame);
  };
  more();
  out->set_low_water([&] {
    if (sent.load() < 48000 * 3) more();
  });

  // Wait (bounded) for half a second of sound after the tone first comes back.
  auto first_loud = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < heard.size(); ++i)
      if (std::fabs(heard[i]) > 0.25f) return i;
    return std::nullopt;
  };
  std::unique_lock lock(mu);
  const bool got = cv.wait_for(lock, std::chrono::seconds(20), [&] {
    auto at = first_loud();
    return at && heard.size() >= *at + 24000;
  });
  ASSERT_TRUE(got) << "captured " << heard.size() << " samples";
  // The median level of its 20 ms pieces, so that a scheduling hiccup on a busy machine does not count.
  const std::size_t at = *first_loud();
  std::vector<double> levels;
  for (std::size_t w = at; w + 960 <= at + 24000; w += 960) {
    double sum = 0;
    for (std::size_t i = w; i < w + 960; ++i) sum += double(heard[i]) * heard[i];
    levels.push_back(std::sqrt(sum / 960));
  }
  std::sort(levels.begin(), levels.end());
  EXPECT_NEAR(levels[levels.size() / 2], 0.5 / std::numbers::sqrt2, 0.035) << "the tone's level survives the trip";
  EXPECT_GE(out->level(), PlaybackQueue::kStartLevel);
}

TEST(PulseBackend, WithoutAServerNothingIsListedOrOpened) {
  setenv("PULSE_SERVER", "unix:/nonexistent/korvan-no-server", 1);
  auto backend = pulse_backend();
  auto devices = audio_devices(*backend);
  EXPECT_TRUE(devices.inputs.empty());
  EXPECT_TRUE(devices.outputs.empty());
  EXPECT_FALSE(devices.default_input);
  const CaptureConverter none = [](std::uint32_t, std::uint16_t) -> expected<CaptureData, std::string> {
    return CaptureData([](std::span<const float>) {});
  };
  EXPECT_EQ(open_input(*backend, std::nullopt, none).error().text(), "audio: no microphone found");
  EXPECT_EQ(open_output(*backend, std::nullopt).error().text(), "audio: no speaker found");
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace korvan::platform
