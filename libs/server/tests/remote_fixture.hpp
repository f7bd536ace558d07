/*
 * Drives the administration's login and command channel without a network. A test stores a member,
 * then either goes through Hello and Auth with login() or starts a session directly with
 * channel(), sends requests and reads the link's received messages back as whole answers. Commands
 * go to the administration's threads or to a runner that holds them until the test releases them.
 * The clients, the server and the sessions share one executor, so a test has to settle after
 * sending before it looks at the results.
 */
#pragma once
// Remote administration over scripted links: a server whose administration
// is registered, administrators that log in asking for "admin", and the
// answers they got, joined from their pieces.
#include <asio/thread_pool.hpp>
#include <functional>
#include <map>

#include "korvan/server/admin/context.hpp"
#include "korvan/server/core/log_tail.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/remote/remote.hpp"
#include "korvan/server/store/store.hpp"
#include "session_harness.hpp"

namespace korvan::test {

// Commands that wait until the test lets them finish.
struct HeldRunner {
  // One command the session has started. `done` is empty once the command has been finished.
  struct Held {
    std::string actor;
    std::string method;
    std::function<void(admin::Result)> done;
  };
  // Shared with the runners handed out, so a runner copied into a session still adds to the list
  // the test looks at.
  std::shared_ptr<std::vector<Held>> held = std::make_shared<std::vector<Held>>();
  remote::Runner runner() {
    return [held = held](std::string actor, admin::Command c, std::function<void(admin::Result)> done) {
      held->push_back({std::move(actor), std::string(c.method()), std::move(done)});
    };
  }
  void finish_all() {
    // Entries stay in the list, so its size counts all commands ever started. `done` is emptied
    // before it is called, which makes a second finish_all skip it.
    for (auto& h : *held)
      if (h.done) std::exchange(h.done, nullptr)(json::Value("done"));
  }
};

struct RemoteRig {
  explicit RemoteRig(const asio::any_io_executor& ex) : h(ex) {
    context = std::make_shared<server::AdminContext>();
    context->server = h.server;
    context->blocking = std::make_shared<asio::thread_pool>(2);
    // The server gets a weak reference only: `context` keeps the administration alive, and
    // resetting it makes the administration disappear.
    h.server->admin.with([&](std::weak_ptr<server::AdminContext>& w) { w = context; });
  }

  // Rank 3 is what the login accepts as Final Boss. Calling this again for the same key with
  // another rank changes the member, which is how a test demotes someone.
  void make_boss(const Client& c, const std::string& name = "Anna", std::uint32_t rank = 3) {
    h.server->with_store([&](store::Store& st) { (void)store::upsert_member(st, c.key(), name, rank); });
  }

  // Hello asking for administration, then the Auth; `tweak` changes the Auth.
  // The arguments are named values of the caller's: GCC 12 destroys
  // temporaries inside a co_await expression twice.
  using Tweak = std::function<void(proto::Auth&)>;
  asio::awaitable<Client> login(const Client& pre, const AuthFields& f) { co_return co_await login(pre, f, no_tweak); }
  asio::awaitable<Client> login(const Client& pre, const AuthFields& f, const Tweak& tweak) {
    // Works on a copy with a link of its own, so one identity can log in many times and `pre`
    // stays as it was.
    Client c = pre;
    c.link = h.start(f);
    c.link->send(proto::Envelope::of(proto::Hello{0, "Korvan Boss Room", "1.6.0", {"admin"}, ""}, 1));
    co_await settle();
    auto hello = c.link->received_of<proto::ServerHello>();
    // Without a ServerHello there is no challenge to sign. The client is returned as it is, and
    // the test sees what the link received.
    if (hello.empty()) co_return c;
    auto auth = h.auth(c, hello.front().challenge, f);
    // Runs on the finished message, after the proof was made, so a changed field is not covered by
    // a new signature.
    if (tweak) tweak(auth);
    c.link->send(proto::Envelope::of(auth, 2));
    co_await settle();
    co_return c;
  }
  // A logged-in administrator whose commands go to `runner` (the pool when empty).
  asio::awaitable<Client> channel(const Client& pre, const AuthFields& f, const remote::Runner& runner) {
    Client c = pre;
    c.link = std::make_shared<ScriptLink>(h.ex);
    c.link->peer = asio::ip::udp::endpoint(asio::ip::make_address(f.ip), f.port);
    // run_rig closes the links listed here; the harness's own start() is not used on this path.
    h.links.push_back(c.link);
    auto queue = std::make_shared<server::SendQueue>();
    auto link = c.link;
    auto server = h.server;
    auto admin = std::make_shared<const remote::RemoteAdmin>(remote::RemoteAdmin{
        c.key(), f.name, identity::fingerprint(c.id.public_key()), f.ip});
    // The coroutine is detached and outlives this statement, so the lambda captures nothing and
    // takes all it needs as parameters, which are kept in the coroutine's frame.
    asio::co_spawn(
        h.ex,
        [](std::shared_ptr<ScriptLink> link, std::shared_ptr<server::Server> server,
           std::shared_ptr<const remote::RemoteAdmin> admin, std::shared_ptr<server::SendQueue> queue,
           remote::Runner runner) -> asio::awaitable<void> {
          auto stream = co_await control::accept(Link(link));
          if (!stream) co_return;
          auto ex = co_await asio::this_coro::executor;
          auto writer = session::Writer::start(ex, queue, stream->send);
          co_await remote::serve_session(admin, server, stream->reader, queue, std::move(runner));
          // Closing the queue lets the writer finish, and the few turns after it give the last
          // answers time to go out before the link is closed.
          queue->close();
          co_await settle(8);
          link::close(Link(link), 0, "goodbye");
        }(link, server, admin, queue, runner),
        asio::detached);
    link->open_control();
    co_await settle();
    co_return c;
  }

  // The whole answers by request id, in the order they were completed.
  static std::vector<std::pair<std::uint32_t, json::Value>> answers(const Client& c) {
    // Pieces of different requests may be interleaved, so each request id has its own buffer. An
    // answer whose last piece has not come is left out of the result.
    std::map<std::uint32_t, std::string> partial;
    std::vector<std::pair<std::uint32_t, json::Value>> out;
    for (auto& e : c.link->received()) {
      auto* piece = e.get<proto::AdminResponse>();
      if (!piece) continue;
      auto& buf = partial[e.request_id];
      buf.append(piece->json.begin(), piece->json.end());
      if (piece->more) continue;
      out.emplace_back(e.request_id, *json::parse(buf));
      // Lets a second answer with the same request id start from an empty buffer.
      partial.erase(e.request_id);
    }
    return out;
  }
  static std::size_t got_in(const Client& c) { return c.got<proto::AuthResult>().size(); }
  static std::uint32_t request(Client& c, std::string json) {
    return c.send(proto::AdminRequest{std::move(json)});
  }

  // The stored count for an address, 0 if it has no record. The time window is not looked at, so
  // an expired record would still show its count.
  std::uint32_t failures(const std::string& ip) {
    return h.server->remote_admin_guard.with([&](limits::FailureTable& t) {
      auto it = t.records.find(ip);
      return it == t.records.end() ? 0u : it->second.count;
    });
  }
  std::vector<server::records::Entry> black_box() {
    return h.server->with_blackbox([](server::BlackBox& b) { return b.list(0, 5000); });
  }

  Harness h;
  std::shared_ptr<server::AdminContext> context;
  const Tweak no_tweak;
  const remote::Runner pool;  // empty: the administration's pool
};

// The body runs with a rig; afterwards every connection is ended while the
// rig's waits still exist.
template <class F>
void run_rig(F body) {
  run_loop([&]() -> asio::awaitable<void> {
    RemoteRig r(co_await asio::this_coro::executor);
    co_await body(r);
    // The links are held weakly; one that is already gone is skipped.
    for (auto& l : r.h.links)
      if (auto s = l.lock()) link::close(Link(s), 0, "test over");
    co_await settle(64);
    // Wakes whatever still waits on a timer after the close. The second settle lets those
    // coroutines end before the rig they refer to is destroyed.
    r.h.timers.expire_all();
    co_await settle(64);
  });
}

inline bool logged(std::string_view text) {
  for (auto& l : log_tail::tail().since(0, log_tail::kCapacity))
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

// Puts the two fields into one comparable string. A missing error becomes "-" and a missing
// message stays empty, so {"ok":true} gives "- ".
inline std::string error_of(const json::Value& answer) {
  const auto* e = answer.find("error");
  const auto* m = answer.find("message");
  return (e && e->is_string() ? e->as_string() : std::string("-")) + " " +
         (m && m->is_string() ? m->as_string() : std::string());
}

}  // namespace korvan::test
