#pragma once
// One connected person on the server: the login with its admission rules,
// the handling of each control message, the moderation operations that the
// requests and the administration share, and the voice and picture tasks.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/clock.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/net/control.hpp"
#include "korvan/net/link.hpp"
#include "korvan/proto/messages.hpp"
#include "korvan/server/records/error.hpp"
#include "korvan/server/core/send_queue.hpp"

namespace korvan::server {
class Server;
class State;
}  // namespace korvan::server

namespace korvan::remote {
struct RemoteAdmin;
}

namespace korvan::session {

using server::Server;
using server::State;

// A token bucket on the caller's monotonic instants.
struct RateBucket {
  double rate;
  double capacity;
  double tokens;
  std::chrono::steady_clock::time_point last;

  static RateBucket full(double rate, double capacity, std::chrono::steady_clock::time_point now) {
    return RateBucket{rate, capacity, capacity, now};
  }
  bool take(std::chrono::steady_clock::time_point now);
};

// How long the session's waits may take; tests shorten nothing but hand in
// a clock of their own so that no test waits on the real one.
struct Waits {
  std::chrono::milliseconds control_accept{10000};
  std::chrono::milliseconds login{10000};
  std::chrono::milliseconds drain{2000};
  std::chrono::milliseconds image_receive{60000};
  std::chrono::milliseconds image_send{60000};
  std::shared_ptr<korvan::Clock> clock;  // the steady clock when none

  // Completes once the clock has moved on by d.
  asio::awaitable<void> sleep(std::chrono::milliseconds d) const;
};
Waits default_waits();

struct LoginOutcome {
  enum class Kind { session, refused, remote } kind = Kind::refused;
  std::uint32_t session = 0;
  // A remote administrator's connection: no session, a command channel.
  std::shared_ptr<const remote::RemoteAdmin> admin;
};

// The login and the start of the session (see run.hpp).
asio::awaitable<void> run(Link link, std::shared_ptr<Server> server, bool via_relay, Waits waits,
                          std::shared_ptr<const void> hold = nullptr);

// Reads Hello and Auth from the control stream; everything it says goes
// through `queue`. The caller bounds its time; `auth_read` is called once the
// Auth has come.
asio::awaitable<LoginOutcome> login(Server& server, const Link& link, control::Reader& reader,
                                    std::shared_ptr<server::SendQueue> queue,
                                    std::optional<asio::ip::udp::endpoint> peer, bool via_relay,
                                    std::function<void()> auth_read);

// One control message of a logged-in person; never waits. A channel
// password goes to the server's password checks, and the Join is answered
// on `ex` once its check is done.
void handle_request(const std::shared_ptr<Server>& server, const asio::any_io_executor& ex, std::uint32_t session,
                    const proto::Envelope& envelope);

// Takes a departed person out of the State and tells everybody.
void remove(Server& server, std::uint32_t session);

// Writes the queue's items to the control stream, in order, until the queue
// is closed and empty (then it finishes the stream) or a write fails (then
// it closes the queue). Its task runs on `ex` only while something is
// queued: an idle connection keeps no waiting task for it. The caller keeps
// the Writer; without it nothing more is written.
class Writer : public std::enable_shared_from_this<Writer> {
 public:
  static std::shared_ptr<Writer> start(asio::any_io_executor ex, std::shared_ptr<server::SendQueue> queue,
                                       link::SendStream send);
  Writer(asio::any_io_executor ex, std::shared_ptr<server::SendQueue> queue, link::SendStream send);
  // On `ex`: until the writer is over, or the waits' drain time has passed.
  asio::awaitable<void> wait(const Waits& waits);
  // On `ex`: the stream is finished or a write failed.
  bool over() const { return over_; }

 private:
  struct Ended;
  void kick();
  asio::awaitable<void> drain(std::shared_ptr<Writer> self);
  void end();

  asio::any_io_executor ex_;
  std::shared_ptr<server::SendQueue> queue_;
  link::SendStream send_;
  bool running_ = false;
  bool over_ = false;
  std::shared_ptr<Ended> ended_;  // made by the first wait
};

// ---- moderation: no rights checks; the display name, or nothing when the
// target is not connected ----

// Under the State lock: queues the Kick and closes the link 300 ms later.
std::optional<std::string> kick(State& state, std::uint32_t target, std::string_view reason);
struct Banned {
  std::string name;
  bool by_ip = false;  // whether the address was stored with the ban
};
// A failed store write is logged and, when asked, handed back in
// `store_failure`; the live change (for a ban: the kick) stands either way.
std::optional<Banned> ban(Server& server, std::uint32_t target, std::string_view reason, std::uint64_t until_unix,
                          bool by_ip, std::optional<server::Error>* store_failure = nullptr);
std::optional<std::string> admit(Server& server, std::uint32_t target, std::uint32_t rank,
                                 std::optional<server::Error>* store_failure = nullptr);
std::optional<std::string> set_role(Server& server, std::uint32_t target, std::uint32_t rank,
                                    std::optional<server::Error>* store_failure = nullptr);
std::optional<std::string> set_custom_role(Server& server, std::uint32_t target, std::uint32_t role, bool on,
                                           std::optional<server::Error>* store_failure = nullptr);

// A rank of A may act on a rank of T.
constexpr bool outranks(std::uint32_t actor, std::uint32_t target) {
  return actor == 3 || target < actor || (target == actor && target < 2);
}

// ---- voice and pictures ----

struct VoiceCounts {
  std::optional<std::uint16_t> last_seq;
  std::uint64_t expected = 0;
  std::uint64_t lost = 0;
};
void count_sequence(VoiceCounts& counts, std::uint16_t seq);

// The voice datagrams of one session as they come: each checked, stamped
// with the sender's session id and sent on at once.
class Voice {
 public:
  Voice(std::shared_ptr<Server> server, std::uint32_t session);
  // Once the session has left it forwards nothing more.
  void forward(Bytes& datagram);

 private:
  std::shared_ptr<Server> server_;
  std::uint32_t session_;
  RateBucket budget_;
  std::vector<Link> recipients_;
  Bytes stamp_;  // the rewritten header, kept so forwarding allocates nothing
  bool gone_ = false;
};

// The largest number of picture bytes one sender's deliveries may hold at once.
inline constexpr std::size_t kImageBytesPerSender = 32u << 20;

// The pictures of one session: the blob streams it opens, received one at a
// time, each whole, checked and passed on to each recipient by a task of its
// own. A task receives only while streams wait; `ex` runs it and `arrived`.
class Images : public std::enable_shared_from_this<Images> {
 public:
  Images(asio::any_io_executor ex, std::shared_ptr<Server> server, std::uint32_t session, Waits waits);
  void arrived(link::RecvStream stream);

 private:
  asio::awaitable<void> receive_waiting(std::shared_ptr<Images> self);
  asio::awaitable<void> receive(link::RecvStream stream);

  asio::any_io_executor ex_;
  std::shared_ptr<Server> server_;
  std::uint32_t session_;
  Waits waits_;
  RateBucket budget_;
  std::vector<link::RecvStream> waiting_;
  bool receiving_ = false;
  std::shared_ptr<std::atomic<std::size_t>> held_bytes_;
};

}  // namespace korvan::session
