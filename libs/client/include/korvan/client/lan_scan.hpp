#pragma once
// Finding servers on the local network: a probe to UDP 33702 of every local
// IPv4 network, twice, and 1.5 s of signed replies, one entry per server.
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvan/base/clock.hpp"

namespace korvan::client {

struct LanServer {
  std::string address;  // the reply's source address and its announced port
  std::string name;
  std::string version;
  bool password = false;
  std::string short_;  // "short": the short fingerprint of the server key
  bool this_pc = false;
  bool operator==(const LanServer&) const = default;
};

// 255.255.255.255, 127.0.0.1 and the broadcast address of every local IPv4
// network that is up (no loopback, link-local or /31 and /32 networks).
std::vector<asio::ip::address_v4> broadcast_targets();

struct ScanOptions {
  std::vector<asio::ip::address_v4> targets;  // broadcast_targets() when empty
  std::uint16_t port = 33702;
  std::shared_ptr<korvan::Clock> clock;  // the steady clock when none
};

// Never fails: every failure gives a shorter or empty list. Sorted by name.
asio::awaitable<std::vector<LanServer>> lan_scan(ScanOptions options);

}  // namespace korvan::client
