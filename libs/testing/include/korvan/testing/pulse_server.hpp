#pragma once
// A PulseAudio server of the test's own with null sinks, whose monitors
// record what is played into them. It gets its own runtime folder and
// socket, is reached through PULSE_SERVER while it lives, and never touches
// the user's sound server.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/testing/eventually.hpp"

namespace korvan::test {

inline bool have_pulseaudio() { return std::system("command -v pulseaudio >/dev/null 2>&1") == 0; }

// CI installs pulseaudio; only a developer's machine may go without.
inline bool pulseaudio_required() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

class PulseServer {
 public:
  struct Sink {
    std::string name;         // the sink's id
    std::string description;  // what the device lists show
  };

  explicit PulseServer(std::vector<Sink> sinks = {{"korvan_null", "KorvanNull"}}) {
    char tmpl[] = "/tmp/korvan-pulse-XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = (std::filesystem::path(dir_) / "native").string();
    const std::string env_dir = dir_;
    std::vector<std::string> env = {"HOME=" + env_dir, "XDG_RUNTIME_DIR=" + env_dir, "PULSE_RUNTIME_PATH=" + env_dir,
                                    "PULSE_STATE_PATH=" + env_dir, "PATH=/usr/bin:/bin"};
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                                     "--use-pid-file=no", "--log-target=file:" + env_dir + "/log", "-F", "/dev/null"};
    for (const Sink& s : sinks) {
      args.push_back("-L");
      args.push_back("module-null-sink sink_name=" + s.name + " rate=48000 channels=2 sink_properties=device.description=" +
                     s.description);
    }
    args.push_back("-L");
    args.push_back("module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    // The server is up once its socket exists; give a slow machine ten seconds.
    if (pid_) (void)eventually([&] { return std::filesystem::exists(socket_); }, std::chrono::seconds(10),
                               std::chrono::milliseconds(50));
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
  }
  ~PulseServer() {
    if (pid_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unsetenv("PULSE_SERVER");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool up() const { return pid_ != 0 && std::filesystem::exists(socket_); }

 private:
  std::string dir_, socket_;
  pid_t pid_ = 0;
};

}  // namespace korvan::test
