#pragma once
// LAN discovery: a client broadcasts a 512-byte probe to UDP 33702 and every
// server that runs the responder answers with a reply signed by its identity.
// The probe is always larger than the reply, so the responder cannot be used
// to amplify traffic towards a forged sender.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/base/version.hpp"

namespace korvan::lan {

inline constexpr std::uint16_t kDiscoveryPort = 33702;
inline constexpr std::size_t kProbeSize = 512;
inline constexpr std::size_t kNonceSize = 16;
// One byte more than any datagram of discovery, so that longer ones arrive
// too long and are refused instead of silently cut to size.
inline constexpr std::size_t kReceiveBufferSize = 513;
inline constexpr std::size_t kMinReplySize = 125;
inline constexpr std::size_t kMaxReplySize = 512;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kMaxNameBytes = 64;
inline constexpr std::size_t kMaxVersionBytes = 32;
inline constexpr std::uint32_t kRepliesPerWindow = 50;
inline constexpr std::chrono::seconds kRateWindow{1};
inline constexpr std::uint8_t kFlagPassword = 0x01;
inline constexpr std::string_view kSignatureLabel = identity::label::lan;
// The version text the server program announces.
inline constexpr std::string_view kServerVersion = kBuildVersion;

using Nonce = std::array<std::uint8_t, kNonceSize>;
using Key = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, kSignatureSize>;
using Clock = std::chrono::steady_clock;

// The probe: "KRVN", 0x00, 0x01, the nonce, zeros up to 512 bytes.
Bytes encode_probe(const Nonce& nonce);
// The nonce of a datagram a responder would answer (length, magic and type
// only; the sender is judged separately).
std::optional<Nonce> parse_probe(ByteSpan datagram);

// The reply up to, not including, its signature. Name and version are cut to
// 64 and 32 bytes at the last UTF-8 character boundary that fits.
Bytes encode_reply(const Nonce& nonce, const Key& key, std::uint16_t port, std::uint16_t second_port,
                   std::uint8_t flags, std::string_view name, std::string_view version);

struct LanReply {
  Nonce nonce{};
  Key key{};
  std::uint16_t port = 0;
  std::uint16_t second_port = 0;
  std::uint8_t flags = 0;
  std::string name;
  std::string version;
  Bytes signed_part;  // every byte before the signature
  Signature signature{};
};

// Structure only; says nothing about the signature.
std::optional<LanReply> parse_reply(ByteSpan datagram);

// A server a scan found, from a reply that passed every check.
struct FoundServer {
  asio::ip::udp::endpoint address;  // the reply's source address with the announced port
  std::string name;
  std::string version;
  Key key{};
  std::uint16_t second_port = 0;
  bool password = false;
};

// Parses the reply, requires the scan's nonce and a valid signature under
// the key the reply announces.
std::optional<FoundServer> check_reply(ByteSpan datagram, const asio::ip::udp::endpoint& sender,
                                       const Nonce& expected_nonce);

// Probes are answered only from private, loopback and link-local IPv4 networks.
bool sender_allowed(const asio::ip::address& sender);

// At most kRepliesPerWindow replies per window of one second. A window starts
// with the first probe at least a second after the previous window's start.
class RateWindow {
 public:
  explicit RateWindow(Clock::time_point start) : start_(start) {}
  // Counts and admits one reply, or refuses it without counting.
  bool admit(Clock::time_point now);

 private:
  Clock::time_point start_;
  std::uint32_t count_ = 0;
};

// What every reply reports of the running server. The server keeps these in
// its shared object, each behind a lock of its own; the responder only reads.
class ServerInfo {
 public:
  virtual ~ServerInfo() = default;
  // A copy of the server's current display name.
  virtual std::string name() const = 0;
  // Whether the server currently requires a password.
  virtual bool password_required() const = 0;
};

struct Ports {
  std::uint16_t quic = 0;     // the port the QUIC endpoint is actually bound to
  std::uint16_t browser = 0;  // 0 when the server has no browser endpoint
};

// The responder's judgement of one datagram, kept apart from the socket so
// that the rate window runs on any clock.
class Responder {
 public:
  Responder(std::shared_ptr<const identity::Identity> identity, Ports ports, std::shared_ptr<const ServerInfo> server,
            Clock::time_point start, std::string_view version = kServerVersion);

  // The signed reply to send back to `from`, or nothing when the datagram
  // gets no answer.
  std::optional<Bytes> answer(ByteSpan datagram, const asio::ip::udp::endpoint& from, Clock::time_point now);

 private:
  std::shared_ptr<const identity::Identity> identity_;
  Key key_{};
  Ports ports_;
  std::shared_ptr<const ServerInfo> server_;
  std::string version_;
  RateWindow window_;
};

// An IPv4 UDP socket for discovery: close-on-exec, non-blocking, address
// reuse and broadcast on, bound to address:port.
expected<asio::ip::udp::socket, std::error_code> bind(const asio::any_io_executor& executor,
                                                      const asio::ip::address_v4& address, std::uint16_t port);

// Answers probes on the socket for as long as the task lives; it ends only
// when the socket is closed or the task is cancelled.
asio::awaitable<void> respond(asio::ip::udp::socket socket, std::shared_ptr<const identity::Identity> identity,
                              Ports ports, std::shared_ptr<const ServerInfo> server);

}  // namespace korvan::lan
