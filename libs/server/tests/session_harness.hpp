#pragma once
// A server without a network and clients that log in over scripted links:
// each client runs the real session task; the test speaks its side.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvan/crypto/identity.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/session/session.hpp"
#include "korvan/server/store/floor.hpp"
#include "korvan/server/store/invites.hpp"
#include "korvan/server/store/medals.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/fake_link.hpp"
#include "session_link.hpp"

namespace korvan::test {

struct AuthFields {
  std::string name = "Ann";
  std::string password;
  std::string invite;
  bool via_relay = false;
  std::string ip = "10.0.0.1";
  std::uint16_t port = 40000;
  bool bad_signature = false;
  Link::Kind kind = Link::Kind::Quic;
  // Signed over the other kind's binding: a browser's over an exporter value, a native's over the server key.
  bool other_binding = false;
};

inline AuthFields fields(std::string name, std::string ip = "10.0.0.1", std::string invite = "") {
  AuthFields f;
  f.name = std::move(name);
  f.ip = std::move(ip);
  f.invite = std::move(invite);
  return f;
}

struct Client {
  std::shared_ptr<ScriptLink> link;
  identity::Identity id = identity::Identity::generate();
  std::uint32_t session = 0;
  std::uint32_t next_request = 10;

  Bytes key() const { return Bytes(id.public_key().begin(), id.public_key().end()); }
  // Sends a request; gives its request id.
  template <class M>
  std::uint32_t send(M body) {
    auto rid = next_request++;
    link->send(proto::Envelope::of(std::move(body), rid));
    return rid;
  }
  template <class M>
  std::vector<M> got() const {
    return link->received_of<M>();
  }
  std::vector<proto::Error> errors() const { return got<proto::Error>(); }
  // Forgets what was received so far.
  void clear() { link->control_out->bytes.clear(); }
};

class Harness {
 public:
  explicit Harness(const asio::any_io_executor& ex, std::vector<std::string> channels = {},
                   std::optional<std::filesystem::path> folder = std::nullopt)
      : ex(ex), clock(std::make_shared<korvan::ManualClock>()), timers(ex) {
    auto id = identity::Identity::generate();
    auto box = server::BlackBox::open(id, folder, clock);
    server = std::make_shared<server::Server>(clock, std::move(id), "Test server", channels,
                                              *store::open(folder, clock), std::move(box), folder);
    server->adopt_stores(*invites::open(folder, clock), *medals::open(folder, clock), *floor::open(folder));
    // A settled loop has every login's answer: proofs are checked in it.
    server->proof_checks.run_in_caller();
    server->with_state([&](server::State& s) {
      s.set_replace_delay([this](std::function<void()> f) { delayed.push_back(std::move(f)); });
    });
  }

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
  // Every session ends with its link, so the test's loop runs dry.
  ~Harness() {
    for (auto& l : links)
      if (auto s = l.lock()) link::close(Link(s), 0, "test over");
    timers.expire_all();
  }

  // Runs the closes that wait their 0.3 s.
  void run_delayed() {
    auto now = std::move(delayed);
    delayed.clear();
    for (auto& f : now) f();
  }

  // Starts the session task and speaks Hello and Auth; gives back the client
  // with its session id (0 when refused).
  // The arguments are named values of the caller's: GCC 12 destroys
  // temporaries inside a co_await expression twice.
  asio::awaitable<Client> connect(const AuthFields& f) {
    Client fresh;
    co_return co_await login(fresh, f);
  }

  asio::awaitable<Client> login(const Client& pre, const AuthFields& f) {
    Client c = pre;
    c.link = start(f);
    c.link->send(proto::Envelope::of(proto::Hello{0, "test", "1", {"voice"}, ""}, 1));
    co_await settle();
    auto hello = c.link->received_of<proto::ServerHello>();
    if (hello.empty()) co_return c;
    c.link->send(proto::Envelope::of(auth(c, hello.front().challenge, f), 2));
    co_await settle();
    // A password is checked on the server's own threads, whose answer comes
    // back to the loop after the check has left the pool: wait for it, so no
    // login is still on its way when the test ends.
    co_await until([&] {
      return server->password_checks.pending() == 0 &&
             (c.link->closed() || !c.link->received_of<proto::AuthResult>().empty() ||
              !c.link->received_of<proto::Error>().empty());
    });
    co_await settle();
    if (auto r = c.link->received_of<proto::AuthResult>(); !r.empty()) c.session = r.front().session;
    co_return c;
  }

  std::shared_ptr<ScriptLink> start(const AuthFields& f) {
    auto link = std::make_shared<ScriptLink>(ex);
    link->peer = asio::ip::udp::endpoint(asio::ip::make_address(f.ip), f.port);
    link->link_kind = f.kind;
    links.push_back(link);
    asio::co_spawn(ex, session::run(Link(link), server, f.via_relay, timers.waits()), asio::detached);
    link->open_control();
    return link;
  }

  proto::Auth auth(const Client& c, const Bytes& challenge, const AuthFields& f) {
    proto::Auth a;
    a.identity_key = c.key();
    const bool browser = (f.kind != Link::Kind::Quic) != f.other_binding;
    auto sig = identity::sign_auth(c.id, challenge,
                                   browser ? identity::web_binding(server->identity.public_key()) : c.link->exporter);
    a.signature.assign(sig.begin(), sig.end());
    if (f.bad_signature) a.signature[0] ^= 1;
    a.display_name = f.name;
    a.password = f.password;
    a.invite_code = f.invite;
    return a;
  }

  void set_rank(const Client& c, std::uint32_t rank) {
    server->with_store([&](store::Store& st) { (void)store::upsert_member(st, c.key(), "x", rank); });
  }

  // Gives a connected person a rank, rights and custom roles directly.
  void set_person(const Client& c, std::uint32_t rank, std::uint64_t rights,
                  std::vector<std::uint32_t> roles = {}) {
    server->with_state([&](server::State& s) {
      reshape_person(s, c.session, [&](server::SessionEntry& e) {
        e.user.role = rank;
        e.rights = rights;
        e.user.custom_roles = roles;
      });
    });
  }
  std::uint32_t add_channel(const std::string& name, const server::ChannelOptionsView& options = {},
                            std::uint32_t parent = server::kLobby) {
    return server->with_state([&](server::State& s) {
      auto id = state::add_channel(s, parent, name, false);
      state::set_channel_options(s, id, options);
      return id;
    });
  }
  std::uint32_t channel_of(const Client& c) {
    return server->with_state([&](server::State& s) { return s.sessions().find(c.session)->user.channel; });
  }

  asio::any_io_executor ex;
  std::shared_ptr<korvan::ManualClock> clock;
  TestWaits timers;
  std::shared_ptr<server::Server> server;
  std::vector<std::function<void()>> delayed;
  std::vector<std::weak_ptr<ScriptLink>> links;
};

}  // namespace korvan::test
