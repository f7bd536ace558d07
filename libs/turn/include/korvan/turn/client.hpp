#pragma once
// The state machine of one TURN allocation over UDP with long-term
// credentials. No input or output and no clock: the caller passes `now`,
// drains what to send and calls again when poll_timeout says.
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "korvan/turn/stun.hpp"
#include "korvan/base/version.hpp"

namespace korvan::turn {

using Instant = std::chrono::steady_clock::time_point;
using Address = net::Udp::endpoint;

inline constexpr std::string_view kSoftware = "Korvan " KORVAN_VERSION_TEXT;

struct TurnEvent {
  enum class Kind { Allocated, ChannelBound, Failed };
  Kind kind = Kind::Failed;
  Address relayed;                // Allocated
  std::optional<Address> mapped;  // Allocated
  Address peer;                   // ChannelBound
  std::string reason;             // Failed
};

// What one datagram from the server holds for the caller.
struct TurnInput {
  enum class Kind { None, ChannelData, Data };
  Kind kind = Kind::None;
  Address peer;
  std::size_t offset = 0;  // ChannelData: the payload inside the datagram
  std::size_t length = 0;
  Bytes data;  // Data: the payload copied out
};

struct RenewalResult {
  enum class State { Empty, Success, Failure };
  State state = State::Empty;
  std::string text;
};

enum class AllocationState { Allocating, Allocated, Closed };

class TurnClient {
 public:
  TurnClient(std::string username, std::string password, Instant now);

  std::optional<Bytes> poll_transmit();
  std::optional<TurnEvent> poll_event();
  std::optional<Instant> poll_timeout() const;
  void handle_timeout(Instant now);
  TurnInput handle_input(ByteSpan datagram, Instant now);
  void add_peer(const Address& peer, Instant now);
  // The datagram that carries payload to peer: ChannelData once bound, else a
  // Send indication. Written into out, which is not queued.
  void send_to(const Address& peer, ByteSpan payload, Instant now, Bytes& out);
  Bytes send_to(const Address& peer, ByteSpan payload, Instant now);
  void forget_peer(const Address& peer);
  // Refreshes the allocation at once and reports the outcome through
  // take_renewal_result. A TURN server holds an allocation to the user that
  // made it and refuses requests under any other name, so every request on it
  // keeps that name and key; new credentials serve new allocations.
  void refresh_now(Instant now);
  RenewalResult take_renewal_result();
  void close(Instant now);

  bool is_closed() const { return state_ == AllocationState::Closed; }
  AllocationState state() const { return state_; }
  const std::optional<Address>& relayed() const { return relayed_; }
  std::size_t peer_count() const { return permissions_.size(); }
  // Channel numbers (0x4000 to 0x4FFF) no peer holds yet.
  std::size_t free_channels() const { return 0x1000 - channels_.size(); }
  std::optional<std::uint16_t> channel_of(const Address& peer) const;

 private:
  enum class Kind { Allocate, Refresh, CreatePermission, ChannelBind, Renewal };
  struct Transaction {
    Bytes request;
    Instant deadline;
    std::chrono::milliseconds interval;
    Kind kind;
    Address peer;
    std::uint16_t channel = 0;
    int attempts = 1;
    std::optional<stun::Key> key;
  };
  struct Permission {
    Instant permission_refresh_at;
    Instant channel_refresh_at;
    std::uint16_t channel = 0;
    bool bound = false;
  };

  void start(Kind kind, Instant now, const Address& peer = {}, std::uint16_t channel = 0, std::uint32_t lifetime = 600);
  void fail(std::string reason);
  void set_refresh(const stun::Message& m, Instant now);
  void on_success(const Transaction& t, const stun::Message& m, Instant now);
  void on_error(const Transaction& t, const stun::Message& m, Instant now);
  void drop_renewal_transactions();

  std::string username_, password_;
  std::optional<stun::Key> key_;
  std::optional<std::string> realm_, nonce_;
  AllocationState state_ = AllocationState::Allocating;
  std::optional<Address> relayed_;
  std::optional<Instant> refresh_at_;
  std::deque<Bytes> transmit_;
  std::deque<TurnEvent> events_;
  std::map<stun::TransactionId, Transaction> transactions_;
  std::unordered_map<Address, Permission, net::EndpointHash, net::EndpointEq> permissions_;
  std::unordered_map<std::uint16_t, Address> channels_;
  std::uint16_t next_channel_ = 0x4000;
  bool renewing_ = false;
  RenewalResult renewal_result_;
};

}  // namespace korvan::turn
