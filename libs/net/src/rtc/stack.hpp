#pragma once
// What a WebRTC peer's driver asks of its stack (ICE-lite, DTLS, SCTP data
// channels): it is fed datagrams and time, and yields datagrams to send,
// events and its next wake-up. No I/O of its own.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "korvan/base/bytes.hpp"
#include "korvan/base/clock.hpp"

namespace korvan::rtc {

using korvan::TimePoint;

struct StackStats {
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  std::optional<std::chrono::nanoseconds> rtt;
};

struct StackEvent {
  enum class Kind {
    IceDisconnected,
    DtlsConnected,   // the handshake is complete
    ChannelOpen,
    ChannelMessage,
    ChannelClosed,
    Stats,
    AssociationLost,
  };
  Kind kind = Kind::Stats;
  std::uint16_t channel = 0;
  std::string label;  // ChannelOpen
  Bytes data;         // ChannelMessage
  StackStats stats;   // Stats
};

struct Transmit {
  Bytes data;
};
struct Wake {
  TimePoint at;
};
struct StackError {
  enum class Kind { dtls };
  Kind kind = Kind::dtls;
  std::string detail;  // the whole text ("DTLS: ...")
  const std::string& text() const { return detail; }
};
using StackOutput = std::variant<Transmit, StackEvent, Wake, StackError>;

enum class WriteResult { Taken, NotNow, Failed };

struct ChannelOptions {
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;  // none: reliable
};

class Stack {
 public:
  virtual ~Stack() = default;
  // Everything pending first; a Wake (or a StackError) ends each round.
  virtual StackOutput poll_output(TimePoint now) = 0;
  // False when the datagram does not belong to this peer.
  virtual bool handle_datagram(ByteSpan data, TimePoint now) = 0;
  virtual void handle_timeout(TimePoint now) = 0;
  // A channel the peer is told of in band; its id once made.
  virtual std::optional<std::uint16_t> open_channel(std::string_view label, ChannelOptions options) = 0;
  virtual bool channel_open(std::uint16_t id) const = 0;
  virtual std::size_t buffered_amount(std::uint16_t id) const = 0;
  // Bytes taken for the peer and not yet acknowledged, over all channels.
  virtual std::size_t queued() const = 0;
  virtual WriteResult write(std::uint16_t id, ByteSpan message) = 0;
  virtual void close_channel(std::uint16_t id) = 0;
  // Sends what ends the connection; later writes fail.
  virtual void close() = 0;
  virtual bool closed() const = 0;
  // Keying material of the DTLS session, once connected.
  virtual std::optional<std::array<std::uint8_t, 32>> exporter() const = 0;
};

}  // namespace korvan::rtc
