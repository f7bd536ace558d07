#pragma once
// Network namespaces made by a test, and in them a home network: a router
// namespace running Debian's miniupnpd (NAT-PMP, PCP and UPnP IGD) with its
// nftables chains, a LAN veth to a client namespace whose default route goes
// through the router, and a WAN interface with a public-looking address that
// exists only inside the router namespace. Everything is removed when the
// objects go, also when a test fails.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "korvan/testing/eventually.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {

inline int run_command(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Why namespaces cannot be made here, or empty when they can.
inline std::string namespaces_unavailable() {
  if (::geteuid() != 0) return "network namespace tests need root";
  if (run_command("ip -V") != 0) return "the ip tool is missing";
  std::string probe = "korvan-probe-" + std::to_string(::getpid());
  if (run_command("ip netns add " + probe) != 0) return "ip netns add fails in this container";
  run_command("ip netns del " + probe);
  return {};
}

// Moves this process into a network namespace of its own that has only
// loopback, and that up; what it asks of the network stays here.
inline bool loopback_only_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// Runs f on a thread inside the named namespace; false when it could not enter.
template <class F>
bool in_netns(const std::string& name, F&& f) {
  bool entered = false;
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) f();
  });
  t.join();
  return entered;
}

// Runs f on a thread in a namespace of its own with nothing but a loopback
// that is down: no route anywhere. The namespace goes with the thread.
template <class F>
bool in_empty_netns(F&& f) {
  bool entered = false;
  std::thread t([&] {
    entered = ::unshare(CLONE_NEWNET) == 0;
    if (entered) f();
  });
  t.join();
  return entered;
}

class Netns {
 public:
  explicit Netns(const std::string& role) : name_("korvan-" + std::to_string(::getpid()) + "-" + role) {
    remove_stale();
    ok_ = run_command("ip netns add " + name_) == 0;
  }
  ~Netns() {
    if (ok_) run_command("ip netns del " + name_);
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // `ip -n <name> <args>`
  bool ip(const std::string& args) const { return run_command("ip -n " + name_ + " " + args) == 0; }
  bool exec(const std::string& cmd) const { return run_command("ip netns exec " + name_ + " " + cmd) == 0; }

 private:
  // Namespaces left by test processes that died before cleaning up.
  static void remove_stale() {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
      auto n = e.path().filename().string();
      if (!n.starts_with("korvan-")) continue;
      auto dash = n.find('-', 7);
      if (dash == std::string::npos) continue;
      pid_t pid = std::atoi(n.substr(7, dash - 7).c_str());
      if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) run_command("ip netns del " + n);
    }
  }

  std::string name_;
  bool ok_ = false;
};

class HomeNetwork {
 public:
  static constexpr const char* kGateway = "192.168.77.1";
  static constexpr const char* kClient = "192.168.77.2";
  static constexpr const char* kWan = "11.22.33.44";

  // With `default_route` false the client has its LAN address but no way out.
  explicit HomeNetwork(bool default_route = true) : router_("router"), client_("client") {
    error_ = build(default_route);
  }
  ~HomeNetwork() {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  HomeNetwork(const HomeNetwork&) = delete;
  HomeNetwork& operator=(const HomeNetwork&) = delete;

  // Empty when the network stands; else what failed.
  const std::string& error() const { return error_; }
  const Netns& client() const { return client_; }
  const Netns& router() const { return router_; }

  // Starts miniupnpd in the router namespace and waits until it serves.
  std::string start_miniupnpd(const std::string& program) {
    if (::access(program.c_str(), X_OK) != 0) return program + " is missing (package miniupnpd-nftables)";
    if (run_command("nft --version") != 0) return "nft is missing (package nftables)";
    std::ofstream(dir_.path() / "rules.nft") << kRules;
    if (!router_.exec("nft -f " + (dir_.path() / "rules.nft").string())) return "nftables chains could not be made";
    std::ofstream(dir_.path() / "miniupnpd.conf") << config();
    auto log = dir_.path() / "miniupnpd.log";
    daemon_ = ::fork();
    if (daemon_ == 0) {
      int fd = ::open(("/run/netns/" + router_.name()).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(126);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      auto conf = (dir_.path() / "miniupnpd.conf").string();
      auto pid = (dir_.path() / "miniupnpd.pid").string();
      ::execl(program.c_str(), program.c_str(), "-f", conf.c_str(), "-d", "-P", pid.c_str(), nullptr);
      ::_exit(127);
    }
    // Ready once its log says it listens for NAT-PMP/PCP, the last of its sockets.
    bool listening = false, ended = false;
    (void)eventually(
        [&] {
          int status = 0;
          listening = miniupnpd_log().find("Listening for NAT-PMP/PCP traffic") != std::string::npos;
          ended = !listening && ::waitpid(daemon_, &status, WNOHANG) == daemon_;
          return listening || ended;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    if (listening) return {};
    if (!ended) return "miniupnpd did not start: " + miniupnpd_log();
    daemon_ = -1;
    return "miniupnpd ended: " + miniupnpd_log();
  }

  std::string leases() const { return read_file(dir_.path() / "leases"); }
  std::string miniupnpd_log() const { return read_file(dir_.path() / "miniupnpd.log"); }

 private:
  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string build(bool default_route) {
    if (!router_.ok() || !client_.ok()) return "ip netns add failed";
    // Made inside the namespaces, so no interface ever shows up outside them.
    if (!router_.ip("link add lan0 type veth peer name lan1 netns " + client_.name())) return "LAN veth";
    // The WAN side: a veth pair kept whole inside the router namespace.
    if (!router_.ip("link add wan0 type veth peer name wan1")) return "WAN interface";
    if (!router_.ip(std::string("addr add ") + kGateway + "/24 dev lan0") ||
        !router_.ip(std::string("addr add ") + kWan + "/24 dev wan0"))
      return "router addresses";
    for (auto l : {"lo", "lan0", "wan0", "wan1"})
      if (!router_.ip(std::string("link set ") + l + " up")) return "router links";
    if (!client_.ip(std::string("addr add ") + kClient + "/24 dev lan1") || !client_.ip("link set lo up") ||
        !client_.ip("link set lan1 up"))
      return "client addresses";
    if (default_route && !client_.ip(std::string("route add default via ") + kGateway)) return "client route";
    return {};
  }

  std::string config() const {
    return "ext_ifname=wan0\n"
           "listening_ip=lan0\nhttp_port=5000\nenable_natpmp=yes\nenable_upnp=yes\nsecure_mode=yes\n"
           "system_uptime=no\nlease_file=" +
           (dir_.path() / "leases").string() +
           "\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
           "upnp_table_name=filter\nupnp_nat_table_name=filter\nupnp_forward_chain=miniupnpd\n"
           "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
           "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
  }

  static constexpr const char* kRules =
      "table inet filter {\n"
      "  chain forward {\n    type filter hook forward priority 0; policy accept;\n    jump miniupnpd\n  }\n"
      "  chain miniupnpd {\n  }\n"
      "  chain prerouting {\n    type nat hook prerouting priority -100; policy accept;\n"
      "    jump prerouting_miniupnpd\n  }\n"
      "  chain postrouting {\n    type nat hook postrouting priority 100; policy accept;\n"
      "    jump postrouting_miniupnpd\n  }\n"
      "  chain prerouting_miniupnpd {\n  }\n"
      "  chain postrouting_miniupnpd {\n  }\n"
      "}\n";

  TempDir dir_;
  Netns router_;
  Netns client_;
  pid_t daemon_ = -1;
  std::string error_;
};

}  // namespace korvan::test
