#pragma once
// The calling thread in a network namespace of its own: loopback, and a veth
// pair whose end holds 10.9.0.2/24 with the default route through 10.9.0.1,
// so that this PC has a LAN address, a server bound to 0.0.0.0 is reached
// from nowhere outside, and its ports are nobody else's. Threads and child
// processes started meanwhile stay there; the thread goes back at the end.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "korvan/testing/router_netns.hpp"

namespace korvan::test {

inline constexpr const char* kOwnLanAddress = "10.9.0.2";

class OwnNetwork {
 public:
  OwnNetwork() {
    old_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (old_ < 0 || !loopback_only_network()) return;
    ok_ = run_command("ip link add kv0 type veth peer name kv1") == 0 &&
          run_command(std::string("ip addr add ") + kOwnLanAddress + "/24 dev kv0") == 0 &&
          run_command("ip link set kv0 up") == 0 && run_command("ip link set kv1 up") == 0 &&
          run_command("ip route add default via 10.9.0.1") == 0;
  }
  ~OwnNetwork() {
    if (old_ < 0) return;
    (void)::setns(old_, CLONE_NEWNET);
    ::close(old_);
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;
  bool ok() const { return ok_; }

 private:
  int old_ = -1;
  bool ok_ = false;
};

}  // namespace korvan::test
