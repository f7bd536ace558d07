#pragma once
// One SCTP association on usrsctp over AF_CONN: packets go in and out as
// bytes (inside DTLS), nothing runs on threads of the library's own. Every
// call into usrsctp takes one process-wide lock; its callbacks only queue.
#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "korvan/base/bytes.hpp"
#include "stack.hpp"

namespace korvan::rtc {

inline constexpr std::uint16_t kSctpPort = 5000;
// SCTP packets travel inside DTLS records of at most 1200 bytes: room for the
// record's header, nonce and tag (or IV, MAC and padding). A larger packet
// would not fit a record and be lost every time it was sent.
inline constexpr std::uint32_t kSctpMtu = 1120;
inline constexpr std::uint32_t kPpidDcep = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;
// Larger messages are not ours (we send at most 16,385 bytes); the browser
// was told 262,144.
inline constexpr std::size_t kMaxMessage = 262'144;
inline constexpr std::uint16_t kMaxStreams = 1024;

struct SctpEvent {
  enum class Kind { Up, Message, StreamReset, Lost };
  Kind kind = Kind::Up;
  std::uint16_t stream = 0;
  std::uint32_t ppid = 0;
  Bytes data;
  bool incoming = false;  // StreamReset: the peer reset its side
};

class Sctp {
 public:
  // Calls usrsctp_handle_timers every 10 ms on `ex` while any association
  // lives; `wake` is called (from there) when a timer left packets to send.
  Sctp(asio::any_io_executor ex, std::function<void()> wake);
  ~Sctp();
  Sctp(const Sctp&) = delete;
  Sctp& operator=(const Sctp&) = delete;

  // Both sides connect, as every WebRTC stack does; the INITs may cross.
  void connect();
  void receive(ByteSpan packet);
  std::optional<Bytes> take_packet();
  std::optional<SctpEvent> take_event();
  WriteResult send(std::uint16_t stream, std::uint32_t ppid, ByteSpan data, const ChannelOptions& options);
  // Resets our outgoing side of the stream.
  void reset(std::uint16_t stream);
  // ABORT: the association ends at once.
  void abort();
  bool up() const { return up_; }
  std::optional<std::chrono::milliseconds> srtt() const;
  // What the association's send buffer holds: not yet sent or not yet acknowledged.
  std::size_t queued() const;

  // Runs the timers that are due (usrsctp reads the steady clock itself).
  static void advance_timers(std::uint32_t ms);

  // Library callbacks, under the lock.
  void on_packet(const void* data, std::size_t n);
  bool pending_locked() const { return !packets_.empty() || !events_.empty(); }
  void on_data(void* data, std::size_t n, std::uint16_t stream, std::uint32_t ppid, int flags);

 private:
  void on_notification(const std::uint8_t* data, std::size_t n);

  void* sock_ = nullptr;  // the library's struct socket
  std::deque<Bytes> packets_;
  std::deque<SctpEvent> events_;
  std::map<std::uint16_t, Bytes> partial_;
  std::function<void()> wake_;
  bool up_ = false;
  bool gone_ = false;
};

}  // namespace korvan::rtc
