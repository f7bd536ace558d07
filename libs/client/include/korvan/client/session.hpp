#pragma once
// One client session: one connection of this PC to one server on a thread of
// its own ("korvan-session"), from the first connection attempt to its one
// `ended` event. Front ends only send commands and read events.
#include <chrono>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "korvan/base/expected.hpp"
#include "korvan/client/commands.hpp"
#include "korvan/client/events.hpp"
#include "korvan/client/session_end.hpp"
#include "korvan/client/settings.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/net/link.hpp"

namespace korvan::platform {
class AudioBackend;
class KeyState;
}  // namespace korvan::platform

namespace korvan::client {

class SessionProbe;

// Everything fed from the network waits in queues of at most this many items;
// a server that fills one is misbehaving and its link is closed.
inline constexpr std::size_t kMaxQueued = 1024;

struct SessionConfig {
  std::string address;  // as the user typed it
  std::filesystem::path data_dir;
  std::string name;  // display name
  std::optional<std::string> password;
  std::optional<std::string> invite_code;
  std::optional<std::string> server_key;  // of an invite: unpadded URL-safe Base64
  std::optional<std::uint32_t> join_channel;
  std::string client = "korvan-app";
  bool with_audio = true;
};

// The front end's side sends, the session's side receives; unbounded, any
// number of senders, never blocks.
class CommandQueue {
 public:
  // False when the session has ended (the command is dropped).
  bool push(Command c);
  // The front end lets go: the session ends as on "disconnect".
  void close_sending();

  // ---- the session's side ----
  std::optional<Command> pop();
  bool sending_closed() const;
  // Called (under the queue's lock) after every push and close; none once
  // the session has ended.
  void set_notify(std::function<void()> notify);
  void close_receiving();

 private:
  mutable std::mutex m_;
  std::deque<Command> items_;
  bool sending_closed_ = false;
  bool receiving_closed_ = false;
  std::function<void()> notify_;
};

// A connection that stands, with what keeps its endpoint running.
struct Connection {
  Link link;
  identity::PublicKey server_key;
  std::shared_ptr<void> keep;
};

// Why the relay path failed.
struct RelayConnectError {
  enum class Kind { Broker, Turn, Quic };
  Kind kind = Kind::Broker;
  std::string message;  // Broker, Turn
  LinkError quic;       // Quic
  // Broker: the broker's text; Turn: "TURN: " and the text; Quic: the link error's.
  std::string text() const;
};

// How the session reaches servers; tests put a scripted server behind it.
class Transport {
 public:
  virtual ~Transport() = default;
  // QUIC to a plain address with the expected fingerprint (none: any key).
  virtual asio::awaitable<expected<Connection, LinkError>> connect(asio::ip::udp::endpoint server,
                                                                    std::optional<std::string> expected) = 0;
  // Through the broker at `base` to the server with this relay id; the
  // caller adds "relay: " to a failure's text. `alive` expires once the
  // caller has stopped waiting.
  virtual asio::awaitable<expected<Connection, RelayConnectError>> connect_relay(std::string base,
                                                                                 std::string relay_id,
                                                                                 std::weak_ptr<void> alive) = 0;
};
// QUIC for plain addresses, the broker and TURN for relayed servers.
std::shared_ptr<Transport> quic_transport();

struct SessionOptions {
  std::shared_ptr<Transport> transport;  // quic_transport() when none
  // Its steady time, and its wall time for the stamps shown to people; the
  // system clock when none.
  std::shared_ptr<korvan::Clock> clock;
  // The sound devices (the PulseAudio layer when none) and the keyboard
  // (X11 when none); only touched by sessions with audio.
  std::shared_ptr<platform::AudioBackend> audio;
  std::shared_ptr<platform::KeyState> keys;
  // A measurement's view of the voice path (session_probe.hpp); none in calls.
  std::shared_ptr<SessionProbe> probe;
};

// Runs one session on the caller's executor to its end and delivers every
// event, `ended` last and exactly once.
asio::awaitable<void> run_session(SessionConfig config, Settings settings, std::shared_ptr<CommandQueue> commands,
                                  EventSink sink, SessionOptions options);

class SessionHandle {
 public:
  // Starts the "korvan-session" thread. A thread that cannot start still
  // gives a handle, and the sink gets `ended` (failed) at once.
  static SessionHandle spawn(SessionConfig config, Settings settings, EventSink sink, SessionOptions options = {});
  // The same with the thread starter of the caller's (tests make it fail).
  using ThreadStart = std::function<std::error_code(std::function<void()> body)>;
  static SessionHandle spawn_with(SessionConfig config, Settings settings, EventSink sink, SessionOptions options,
                                  ThreadStart start);

  SessionHandle(SessionHandle&&) noexcept = default;
  SessionHandle& operator=(SessionHandle&&) noexcept;
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
  // Sends "disconnect" and lets the thread run to its end without waiting.
  ~SessionHandle();

  // Never blocks; dropped once the session has ended.
  void send(Command c);
  // Sends "disconnect" and waits until the session thread has finished.
  void disconnect();

 private:
  struct Thread;
  SessionHandle() = default;
  std::shared_ptr<CommandQueue> queue_;
  std::shared_ptr<Thread> thread_;
};

// Waits, at most `limit`, until no session thread runs any more; true when
// none does. A session told to disconnect runs on to its end unwaited, and a
// process must not tear down its libraries under it.
bool wait_for_sessions(std::chrono::milliseconds limit);

End end_reason_from_close(const std::optional<link::CloseInfo>& close);

// Wall clock as Unix ms, 0 before 1970.
std::uint64_t now_ms();

}  // namespace korvan::client
