// The remote-administration client: the login, the connection task that owns
// the QUIC connection, its control stream and the table of pending answers,
// and the blocking calls that reach it through the request queue.
// GCC 12 mistakes the coroutine frames' own delete for a mismatched one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "korvan/client/remote.hpp"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <thread>
#include <unordered_map>
#include <variant>

#include "korvan/base/unicode.hpp"
#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/proto/error_code.hpp"
#include "korvan/base/version.hpp"

namespace korvan::remote {

using Answer = expected<json::Value, RemoteError>;
using Reply = asio::experimental::channel<void(asio::error_code, Answer)>;

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

struct RemoteRequest {
  std::string json;
  std::shared_ptr<Reply> reply;
};
struct Incoming {
  std::optional<proto::Envelope> envelope;  // nothing: the stream ended or failed
  std::string failure;
};
struct QueueEnded {};
using Event = std::variant<RemoteRequest, Incoming, QueueEnded>;
using Events = asio::experimental::channel<void(asio::error_code, Event)>;
using Requests = asio::experimental::channel<void(asio::error_code, RemoteRequest)>;

void answer(const std::shared_ptr<Reply>& r, Answer a) {
  r->try_send(asio::error_code{}, std::move(a));
  r->close();
}

}  // namespace

namespace detail {

struct Connection {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  Limits limits;
  std::string server_name;
  std::string server_version;
  std::string fingerprint;
  std::shared_ptr<Requests> requests = std::make_shared<Requests>(io, kRequestQueue);
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  // Set when the connection task has finished.
  std::shared_ptr<std::promise<void>> finished = std::make_shared<std::promise<void>>();
  // The link of a login still under way, closed at release so its waits end.
  std::shared_ptr<std::optional<Link>> logging_in = std::make_shared<std::optional<Link>>();
  bool connected = false;

  // Set when the runtime has run out of work.
  std::promise<void> drained;

  Connection() {
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "korvan-remote");
      io.run();
      drained.set_value();
    });
  }
  ~Connection() {
    // Closing the queue ends the connection task, which closes the link; its
    // tasks then let go of what they hold. Waiting for that is brief.
    asio::post(io, [r = requests, l = logging_in] {
      r->close();
      if (*l) link::close(**l, 0, "bye");
    });
    // Once the link is closed every task ends on its own; stopping earlier
    // would leave frames that keep each other alive.
    work.reset();
    if (drained.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) io.stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace detail

std::string RemoteError::text() const {
  switch (kind) {
    case Kind::Unreachable: return "server not reachable (" + detail + ")";
    case Kind::KeyChanged:
      return "the server shows a different key than before (expected " + expected + ", now " + now +
             "); if it was reinstalled, remove it and add it again";
    case Kind::TooOld: return "this server cannot be managed remotely yet; update it to Korvan 1.2.0 or newer";
    case Kind::Refused: return "refused: " + detail;
    case Kind::TooManyAttempts: return "too many failed attempts, try again later";
    case Kind::NoIdentity: return "no Korvan identity on this PC: open the Korvan app once";
    case Kind::Other: return detail;
  }
  return detail;
}

AnswerBuffer::Step AnswerBuffer::add(std::string_view piece, bool more) {
  bytes_.append(piece);
  if (bytes_.size() > kLargestAnswer) {
    result_ = unexpected(RemoteError::other("answer too large"));
    return Step::failed;
  }
  if (more) return Step::more;
  auto v = json::parse(bytes_);
  if (!v) {
    result_ = unexpected(RemoteError::other("unreadable answer: " + v.error().text()));
    return Step::failed;
  }
  result_ = std::move(*v);
  return Step::done;
}

expected<json::Value, RemoteError> AnswerBuffer::take() {
  if (!result_) return unexpected(RemoteError::other("answer not complete"));
  auto r = std::move(*result_);
  result_.reset();
  return r;
}

namespace {

struct Session {
  quic::Connected connected;
  control::Stream stream;
};

// What the login learns of the server.
struct Found {
  std::string name;
  std::string version;
  std::string fingerprint;
};

asio::awaitable<expected<proto::Envelope, RemoteError>> read_answer(control::Reader& reader) {
  auto r = co_await control::recv(reader);
  if (!r) co_return unexpected(RemoteError::other(r.error().text()));
  if (!*r) co_return unexpected(RemoteError::other("the server closed the connection"));
  co_return std::move(**r);
}

// The login steps; the caller bounds their time.
// (Arguments by reference: the caller waits, and GCC 12 mishandles
// temporaries inside a co_await expression.)
asio::awaitable<expected<Session, RemoteError>> login(const asio::ip::udp::endpoint& address,
                                                      const std::optional<std::string>& pinned,
                                                      const std::shared_ptr<identity::Identity>& id,
                                                      const std::string& name, const std::shared_ptr<Found>& found,
                                                      const std::shared_ptr<std::optional<Link>>& logging_in,
                                                      const quic::ClientOptions& options) {
  auto connected = co_await quic::connect(address, pinned, options);
  if (connected) *logging_in = connected->link;
  if (!connected) {
    if (connected.error().kind == LinkError::Kind::ServerKeyChanged)
      co_return unexpected(RemoteError::key_changed(*pinned, connected.error().actual));
    co_return unexpected(RemoteError::unreachable(connected.error().text()));
  }
  auto stream = co_await control::open(connected->link);
  if (!stream) co_return unexpected(RemoteError::unreachable(stream.error().text()));

  const auto hello =
      proto::Envelope::of(proto::Hello{0, "Korvan Boss Room", std::string(kBuildVersion), {"admin"}, ""}, 1);
  if (auto s = co_await control::send(stream->send, hello); !s)
    co_return unexpected(RemoteError::other(s.error().text()));
  auto first = co_await read_answer(stream->reader);
  if (!first) co_return unexpected(first.error());
  const auto* sh = first->get<proto::ServerHello>();
  if (!sh) {
    if (const auto* e = first->get<proto::Error>()) co_return unexpected(RemoteError::other(e->message));
    co_return unexpected(RemoteError::other("unexpected answer"));
  }
  found->name = sh->name;
  found->version = sh->server_version;
  found->fingerprint = identity::fingerprint(connected->server_key.bytes());
  if (std::find(sh->caps.begin(), sh->caps.end(), "admin") == sh->caps.end()) {
    link::close(connected->link, 0, "unsupported");
    co_return unexpected(RemoteError::too_old());
  }
  auto binding = tls::auth_exporter(connected->link);
  if (!binding) co_return unexpected(RemoteError::other("TLS exporter not available"));
  auto signature = identity::sign_auth(*id, sh->challenge, *binding);

  proto::Auth auth;
  auth.identity_key.assign(id->public_key().begin(), id->public_key().end());
  auth.signature.assign(signature.begin(), signature.end());
  auth.display_name = truncate_chars(name, 32);
  const auto auth_envelope = proto::Envelope::of(std::move(auth), 2);
  if (auto s = co_await control::send(stream->send, auth_envelope); !s)
    co_return unexpected(RemoteError::other(s.error().text()));
  auto second = co_await read_answer(stream->reader);
  if (!second) co_return unexpected(second.error());
  if (second->get<proto::AuthResult>()) co_return Session{std::move(*connected), std::move(*stream)};
  if (const auto* e = second->get<proto::Error>()) {
    using proto::ErrorCode;
    if (e->code == ErrorCode::invalid_signature || e->code == ErrorCode::banned || e->code == ErrorCode::not_allowed)
      co_return unexpected(RemoteError::refused(e->message));
    if (e->code == ErrorCode::too_many) co_return unexpected(RemoteError::too_many_attempts());
    co_return unexpected(RemoteError::other(e->message));
  }
  co_return unexpected(RemoteError::other("unexpected answer"));
}

// Reads the control stream into the task's events until it ends.
asio::awaitable<void> read_pump(std::shared_ptr<Session> s, std::shared_ptr<Events> events) {
  for (;;) {
    auto r = co_await control::recv(s->stream.reader);
    Incoming in;
    if (r && *r) in.envelope = std::move(**r);
    else if (!r) in.failure = r.error().text();
    const bool last = !in.envelope;
    Event event{std::move(in)};
    auto [ec] = co_await events->async_send(asio::error_code{}, std::move(event), as_tuple);
    if (ec || last) co_return;
  }
}

asio::awaitable<void> request_pump(std::shared_ptr<Requests> requests, std::shared_ptr<Events> events) {
  for (;;) {
    auto [ec, req] = co_await requests->async_receive(as_tuple);
    if (ec) {
      Event ended{QueueEnded{}};
      (void)co_await events->async_send(asio::error_code{}, std::move(ended), as_tuple);
      co_return;
    }
    auto reply = req.reply;
    Event event{std::move(req)};
    auto [failed] = co_await events->async_send(asio::error_code{}, std::move(event), as_tuple);
    if (failed) {
      answer(reply, unexpected(RemoteError::other("connection closed")));
      co_return;
    }
  }
}

struct Pending {
  AnswerBuffer buffer;
  std::shared_ptr<Reply> reply;
};

// The connection task: owns the connection, its stream and the table.
asio::awaitable<void> run_connection(std::shared_ptr<Session> s, std::shared_ptr<Requests> requests,
                                     std::shared_ptr<std::atomic<bool>> closed,
                                     std::shared_ptr<std::promise<void>> finished) {
  auto ex = co_await asio::this_coro::executor;
  auto events = std::make_shared<Events>(ex, 16);
  asio::co_spawn(ex, read_pump(s, events), asio::detached);
  asio::co_spawn(ex, request_pump(requests, events), asio::detached);
  std::unordered_map<std::uint32_t, Pending> table;
  std::uint32_t next = 1;

  for (bool open = true; open;) {
    auto [ec, event] = co_await events->async_receive(as_tuple);
    if (ec) break;
    if (auto* req = std::get_if<RemoteRequest>(&event)) {
      const std::uint32_t id = next;
      next = id == 0xFFFFFFFFu ? 1 : id + 1;
      // In pieces that each fit one control message, cut between characters.
      link::Result<void> sent;
      std::string_view rest = req->json;
      do {
        auto n = std::min(rest.size(), kRequestPiece);
        while (n < rest.size() && n > 0 && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) --n;
        const auto request = proto::Envelope::of(proto::AdminRequest{std::string(rest.substr(0, n)), n < rest.size()}, id);
        rest.remove_prefix(n);
        sent = co_await control::send(s->stream.send, request);
      } while (sent && !rest.empty());
      if (!sent) {
        answer(req->reply, unexpected(RemoteError::other(sent.error().text())));
        break;
      }
      if (auto old = table.find(id); old != table.end()) {
        answer(old->second.reply, unexpected(RemoteError::other("connection closed")));
        table.erase(old);
      }
      table.emplace(id, Pending{AnswerBuffer{}, req->reply});
    } else if (std::holds_alternative<QueueEnded>(event)) {
      open = false;
    } else {
      auto& in = std::get<Incoming>(event);
      if (!in.envelope) break;
      const auto rid = in.envelope->request_id;
      auto it = table.find(rid);
      if (it == table.end()) continue;
      if (const auto* piece = in.envelope->get<proto::AdminResponse>()) {
        std::string_view bytes(reinterpret_cast<const char*>(piece->json.data()), piece->json.size());
        if (it->second.buffer.add(bytes, piece->more) == AnswerBuffer::Step::more) continue;
        answer(it->second.reply, it->second.buffer.take());
        table.erase(it);
      } else if (const auto* e = in.envelope->get<proto::Error>()) {
        answer(it->second.reply, unexpected(RemoteError::other(e->message)));
        table.erase(it);
      }
    }
  }

  closed->store(true);
  const std::string reason = link::close_reason(s->connected.link).value_or("connection closed");
  for (auto& [id, p] : table) answer(p.reply, unexpected(RemoteError::other(reason)));
  table.clear();
  // Requests still queued get their answer now, and later ones find the queue closed.
  RemoteRequest waiting;
  while (requests->try_receive([&](asio::error_code, RemoteRequest r) { waiting = std::move(r); })) {
    if (waiting.reply) answer(waiting.reply, unexpected(RemoteError::other("connection closed")));
    waiting = {};
  }
  requests->close();
  link::close(s->connected.link, 0, "bye");
  events->close();
  finished->set_value();
}

asio::awaitable<Answer> send_request(std::shared_ptr<Requests> requests, std::string json,
                                     std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto reply = std::make_shared<Reply>(ex, 1);
  RemoteRequest request{std::move(json), reply};
  auto [ec] = co_await requests->async_send(asio::error_code{}, std::move(request), as_tuple);
  if (ec) co_return unexpected(RemoteError::other("connection closed"));
  asio::steady_timer timer(ex, limit);
  auto won = co_await (reply->async_receive(as_tuple) || timer.async_wait(as_tuple));
  if (won.index() == 1) co_return unexpected(RemoteError::other("no answer from the server"));
  auto& [rec, value] = std::get<0>(won);
  if (rec) co_return unexpected(RemoteError::other("connection closed"));
  co_return std::move(value);
}

}  // namespace

RemoteConnection::RemoteConnection(std::shared_ptr<detail::Connection> c) : c_(std::move(c)) {}
RemoteConnection::RemoteConnection(RemoteConnection&&) noexcept = default;
RemoteConnection& RemoteConnection::operator=(RemoteConnection&&) noexcept = default;
RemoteConnection::~RemoteConnection() = default;
const std::string& RemoteConnection::server_name() const { return c_->server_name; }
const std::string& RemoteConnection::server_version() const { return c_->server_version; }
const std::string& RemoteConnection::fingerprint() const { return c_->fingerprint; }
bool RemoteConnection::closed() const { return c_->closed->load(); }

std::chrono::milliseconds command_limit(const json::Value& command, const Limits& limits) {
  if (command.is_object()) {
    const auto* cmd = command.find("cmd");
    const auto* send = command.find("send");
    if (cmd && cmd->is_string() && cmd->as_string() == "problem.report" && send && send->is_bool() &&
        send->as_bool())
      return limits.long_command;
  }
  return limits.command;
}

expected<RemoteConnection, RemoteError> connect_blocking(const asio::ip::udp::endpoint& address,
                                                         const std::optional<std::string>& expected_fingerprint,
                                                         const identity::Identity& identity, std::string_view name,
                                                         Limits limits) {
  std::shared_ptr<detail::Connection> c;
  try {
    c = std::make_shared<detail::Connection>();
  } catch (const std::exception& e) {
    return unexpected(RemoteError::other(e.what()));
  }
  c->limits = limits;
  auto secret = identity.secret();
  auto id = std::make_shared<identity::Identity>(identity::Identity::from_secret(secret));
  secret.fill(0);

  // The login runs to its end on the connection's thread; a late one is
  // dropped with the runtime.
  auto done = std::make_shared<std::promise<expected<void, RemoteError>>>();
  auto finished = done->get_future();
  auto found = std::make_shared<Found>();
  // A server that does not answer must end the handshake by itself before
  // the wait below gives up: a handshake still under way cannot be closed,
  // and the runtime would be dropped with its frames.
  quic::ClientOptions options;
  options.transport.handshake_timeout = std::min(options.transport.handshake_timeout, limits.login * 3 / 4);
  asio::co_spawn(
      c->io,
      [](asio::ip::udp::endpoint address, std::optional<std::string> pinned, std::shared_ptr<identity::Identity> id,
         std::string name, std::shared_ptr<Found> found, std::shared_ptr<Requests> requests,
         std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<std::promise<void>> finished,
         std::shared_ptr<std::optional<Link>> logging_in,
         std::shared_ptr<std::promise<expected<void, RemoteError>>> done,
         quic::ClientOptions options) -> asio::awaitable<void> {
        auto s = co_await login(address, pinned, id, name, found, logging_in, options);
        // A failed login still holds an open link, whose tasks would wait forever.
        if (!s && *logging_in) link::close(**logging_in, 0, "bye");
        logging_in->reset();
        if (!s) {
          done->set_value(unexpected(s.error()));
          co_return;
        }
        asio::co_spawn(co_await asio::this_coro::executor,
                       run_connection(std::make_shared<Session>(std::move(*s)), requests, closed, finished),
                       asio::detached);
        done->set_value({});
      }(address, expected_fingerprint, id, std::string(name), found, c->requests, c->closed, c->finished, c->logging_in, done,
        std::move(options)),
      asio::detached);
  if (finished.wait_for(limits.login) != std::future_status::ready)
    return unexpected(RemoteError::unreachable("no answer"));
  auto r = finished.get();
  if (!r) return unexpected(r.error());
  c->connected = true;
  c->server_name = found->name;
  c->server_version = found->version;
  c->fingerprint = found->fingerprint;
  return RemoteConnection(std::move(c));
}

expected<json::Value, RemoteError> send_blocking(RemoteConnection& connection, const json::Value& command) {
  auto& c = connection.core();
  if (c.closed->load()) return unexpected(RemoteError::other("connection closed"));
  auto future = asio::co_spawn(c.io, send_request(c.requests, json::compact(command), command_limit(command, c.limits)),
                               asio::use_future);
  return future.get();
}

}  // namespace korvan::remote
