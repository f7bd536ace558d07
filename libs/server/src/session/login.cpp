// The login: Hello, ServerHello with a challenge, Auth; then the checks in
// their fixed order, the rank, the admission and the first answers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <spdlog/spdlog.h>

#include <algorithm>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <set>
#include <variant>

#include "common.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/net/datagram_socket.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/server/core/ai_rights.hpp"
#include "korvan/server/core/relay_status.hpp"
#include "korvan/server/session/addresses.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/core/version.hpp"
#include "korvan/server/records/ai.hpp"
#include "korvan/server/session/links.hpp"
#include "korvan/server/store/floor.hpp"
#include "korvan/server/store/invites.hpp"
#include "korvan/server/store/medals.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/server/records/audit.hpp"

namespace korvan::session {
namespace {

// An IPv4 peer on a dual-stack socket as its IPv4 address.
asio::ip::address plain_address(const asio::ip::udp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string ip_text(const asio::ip::udp::endpoint& ep) { return plain_address(ep).to_string(); }

// Direct connections count and match bans by IP; relay guests by the relayed
// socket address, port included.
std::string address_text(const std::optional<asio::ip::udp::endpoint>& peer, bool via_relay) {
  if (!peer) return {};
  auto ip = ip_text(*peer);
  if (!via_relay) return ip;
  if (peer->address().is_v6() && ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(peer->port());
  return ip + ":" + std::to_string(peer->port());
}

// Whose turn a password check waits for: the peer's /24 (IPv6 /64), or a
// relay guest's own relayed socket address.
std::string turn_of(const std::optional<asio::ip::udp::endpoint>& peer, bool via_relay) {
  if (!peer) return {};
  if (via_relay) return address_text(peer, via_relay);
  return net::network_prefix(plain_address(*peer)).to_string();
}

bool direct_links_on(const server::Config& c) {
  return c.settings && c.settings->second.listing.mode == "private" && c.settings->second.direct_known;
}

// A relay guest's way around the relay next time: only on a privately listed
// server that the list has approved.
std::optional<std::string> direct_link_for(const Server& server, const server::Config& c, bool browser) {
  if (!direct_links_on(c)) return std::nullopt;
  if (server.listing_status().status != "approved") return std::nullopt;
  return links::direct_link(links::server_addresses(server), browser);
}

// One login's attempt at the limits: reserved (a guess: checked against the
// limit with the others in flight), counted (only its failures count) or
// neither (the server's own AI participants).
class Attempt {
 public:
  enum class Kind { none, counted, reserved };
  Attempt(Server& server, std::string address, bool via_relay, Kind kind)
      : server_(server), address_(std::move(address)), via_relay_(via_relay), kind_(kind) {}
  ~Attempt() { settle(true); }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // The first call decides.
  void settle(bool failed) {
    if (settled_) return;
    settled_ = true;
    if (kind_ == Kind::none || (kind_ == Kind::counted && !failed)) return;
    auto& clock = *server_.clock;
    const bool reserved = kind_ == Kind::reserved;
    limits::Waiting woken;
    if (!via_relay_) {
      server_.login_guard.with([&](limits::FailureTable& t) {
        if (reserved) limits::settle_ip(t, address_, failed, clock);
        else limits::note_ip_failure(t, address_, clock);
        woken = std::exchange(t.waiting, {});
      });
    } else {
      bool starts_pause = server_.relay_guard.with([&](limits::RelayGuard& g) {
        bool was = reserved ? limits::settle_relay(g, address_, failed, clock)
                            : limits::note_relay_failure(g, address_, clock);
        woken = std::exchange(g.waiting, {});
        return failed && !was && g.recent.size() == limits::kRelayPause;
      });
      if (starts_pause) SPDLOG_WARN("relay: too many wrong passwords, password logins through the relay paused");
    }
    for (auto& tell : woken) tell();
  }

 private:
  Server& server_;
  std::string address_;
  bool via_relay_;
  Kind kind_;
  bool settled_ = false;
};

struct Refusal {
  ErrorCode code;
  std::string text;
};

struct Ranked {
  bool found = false;
  std::uint32_t rank = 0;
  bool write_rank = false;
  std::vector<std::uint32_t> invite_roles;  // held only once the login is admitted
  std::vector<std::uint32_t> held;
  std::uint64_t rights = 0;
  bool waiting = false;
  proto::RoleTable roles;
};

std::vector<proto::Medal> medal_messages(const std::vector<medals::MedalRecord>& records) {
  std::vector<proto::Medal> out;
  for (auto& m : records) out.push_back(proto::Medal{m.id, m.title, m.icon, m.event, m.date_ms, m.given_by});
  return out;
}

struct Greeting {
  std::shared_ptr<const server::Config> config;  // one snapshot for the whole login
  Bytes challenge;
  bool wants_admin = false;
};

// Hello in, ServerHello with a fresh challenge out.
asio::awaitable<std::optional<Greeting>> greet(Server& server, control::Reader& reader, server::SendQueue& queue) {
  auto first = co_await control::recv(reader);
  if (!first || !*first) co_return std::nullopt;
  const auto* hello = (*first)->get<proto::Hello>();
  if (!hello) {
    send_error(queue, (*first)->request_id, ErrorCode::invalid_request, "Hello expected");
    co_return std::nullopt;
  }
  Greeting g;
  g.wants_admin = std::find(hello->caps.begin(), hello->caps.end(), remote::kCapability) != hello->caps.end();
  g.config = server.config();
  g.challenge = crypto::random_bytes(32);
  proto::ServerHello sh;
  sh.name = server.with_state([](State& s) { return s.name(); });
  sh.server_version = std::string(server::kVersion);
  sh.challenge = g.challenge;
  sh.password_required = g.config->password_hash.has_value();
  sh.invite_required = g.config->admit_required;
  sh.mls_suites = {1};
  sh.caps = {"voice", "chat"};
  if (server.admin_control.remote_offered(server)) sh.caps.emplace_back(remote::kCapability);
  queue.try_push(server::OutItem{std::move(sh), (*first)->request_id});
  co_return g;
}

// The Auth that must follow; its envelope, which owns it.
asio::awaitable<std::optional<proto::Envelope>> read_auth(control::Reader& reader, server::SendQueue& queue) {
  auto second = co_await control::recv(reader);
  if (!second || !*second) co_return std::nullopt;
  if (!(*second)->get<proto::Auth>()) {
    send_error(queue, (*second)->request_id, ErrorCode::invalid_request, "Auth expected");
    co_return std::nullopt;
  }
  co_return std::move(**second);
}

bool from_this_machine(const asio::ip::udp::endpoint& peer) { return plain_address(peer).is_loopback(); }

// (A payload besides the error code: asio 1.24 cannot tell void(error_code) apart.)
using Woken = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// The limits' verdict on a login; a guess (`reserve`) that only the attempts
// in flight would refuse waits for one of them to settle and asks again.
// Nothing when the login is given up while it waits.
asio::awaitable<std::optional<bool>> admit_attempt(Server& server, const std::string& address, bool via_relay,
                                                    bool has_invite, bool reserve) {
  auto& clock = *server.clock;
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto woken = std::make_shared<Woken>(ex, 1);
    auto wait_on = [&](limits::Verdict v, limits::Waiting& waiting) {
      if (v == limits::Verdict::wait) waiting.push_back([woken] { woken->try_send(asio::error_code{}, true); });
      return v;
    };
    const auto verdict =
        via_relay ? server.relay_guard.with([&](limits::RelayGuard& g) {
          return wait_on(reserve ? limits::reserve_relay(g, address, has_invite, clock)
                                 : limits::check_relay(g, address, has_invite, clock),
                         g.waiting);
        })
                  : server.login_guard.with([&](limits::FailureTable& t) {
                      return wait_on(reserve ? limits::reserve_ip(t, address, clock) : limits::check_ip(t, address, clock),
                                     t.waiting);
                    });
    if (verdict != limits::Verdict::wait) co_return verdict == limits::Verdict::allowed;
    asio::error_code ec;
    co_await woken->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
  }
}

// Pages reach no TLS keying material: a browser's proof binds the server's key instead.
std::optional<std::array<std::uint8_t, 32>> proof_binding(const Server& server, const Link& link) {
  if (link.kind() != Link::Kind::Quic) return identity::web_binding(server.identity.public_key());
  auto exported = tls::auth_exporter(link);
  if (!exported) return std::nullopt;
  return *exported;
}

bool proof_holds(const Bytes& identity_key, const Bytes& signature, const Bytes& challenge,
                 const std::array<std::uint8_t, 32>& binding) {
  auto key = identity::parse_public_key(identity_key);
  return key && identity::verify_auth(*key, challenge, binding, signature);
}

// The stored rank, raised by an invite, and the rights and roles it brings.
Ranked rank_of(Server& server, const server::Config& config, const Bytes& ikey,
               const std::optional<invites::InviteRecord>& invite, bool bot) {
  const std::uint32_t newcomer = config.newcomer_role ? *config.newcomer_role : (config.password_hash ? 1 : 0);
  // Whoever holds the owner key is the Final Boss, whatever is stored.
  const bool owner = server.owner_key && *server.owner_key == ikey;
  return server.with_store([&](store::Store& st) {
    Ranked out;
    auto m = st.members.find(ikey);
    out.found = m != st.members.end();
    out.rank = out.found ? m->second.rank : newcomer;
    if (invite && !owner) {
      auto rank = std::max(out.rank, invite->rank);
      out.write_rank = !(out.found && m->second.rank == rank);
      out.found = true;
      out.rank = rank;
    }
    out.held = store::custom_roles_of(st, ikey);
    if (invite)
      for (auto id : invite->custom_roles) {
        bool exists = std::any_of(st.custom_roles.begin(), st.custom_roles.end(),
                                  [&](const store::CustomRole& c) { return c.id == id; });
        if (!exists || std::find(out.held.begin(), out.held.end(), id) != out.held.end()) continue;
        out.invite_roles.push_back(id);
        out.held.push_back(id);
      }
    std::sort(out.held.begin(), out.held.end());
    if (owner) out.rank = 3;
    else if (bot) out.rank = out.found ? std::max(out.rank, 1u) : 1;
    out.waiting = !owner && !bot && !out.found && !invite && out.held.empty() && config.admit_required;
    out.rights = store::rights_for(st, out.rank, out.held) | (bot ? ai::participant_rights(config) : 0);
    out.roles = store::role_table(st, config.ai_role_color);
    return out;
  });
}

// What the person brings from earlier visits: medals and a seat, under the new name.
struct Keepsakes {
  std::vector<proto::Medal> medals;
  std::optional<proto::FloorPlan> plan;
  std::uint32_t seat = 0;
};

Keepsakes keepsakes_of(Server& server, const Bytes& ikey, const std::string& name, bool bot) {
  const std::string fp = fingerprint_text(ikey);
  Keepsakes k;
  k.medals = server.with_medals([&](medals::MedalStore& st) {
    medals::rename(st, fp, name);
    return medal_messages(medals::of(st, fp));
  });
  k.seat = server.with_floor([&](floor::FloorStore& st) {
    floor::rename_seat(st, fp, name);
    if (!st.plan.seats.empty()) k.plan = floor::plan_message(st.plan);
    return bot ? 0 : floor::seat_of(st, fp);
  });
  return k;
}

// Everything the entry into the State needs, gathered before its lock.
struct Entrant {
  const Link& link;
  std::shared_ptr<server::SendQueue> queue;
  bool via_relay;
  std::uint32_t rid;
  const proto::Auth& auth;
  const std::optional<invites::InviteRecord>& invite;
  bool bot;
  std::string ip;
  const Ranked& r;
  Keepsakes keepsakes;
  std::optional<std::string> direct_text;
  std::optional<proto::WebCert> web_cert;
};

// The relay's Entree and the server's size, under the State lock.
std::optional<Refusal> room_for(const State& s, const server::Config& config, const Entrant& in,
                                std::uint32_t landing) {
  const Bytes& ikey = in.auth.identity_key;
  if (in.via_relay && (landing == server::kLobby || in.r.waiting)) {
    std::uint32_t guests = 0;
    for (auto& [id, e] : s.sessions().all())
      if (e.via_relay && (e.user.waiting || e.user.channel == server::kLobby) && e.user.identity_key != ikey) ++guests;
    if (guests >= config.relay_limits.entree_guests) {
      SPDLOG_INFO("relay: Entree full ip={} guests={}", in.ip, guests);
      return Refusal{ErrorCode::too_many, "the Entree is full, try again later"};
    }
  }
  if (config.max_users != 0 && in.r.rank != 3 && !has(in.r.rights, proto::Right::administer) && !in.bot) {
    std::uint32_t people = 0;
    for (auto& [id, e] : s.sessions().all())
      if (!e.user.bot && e.user.identity_key != ikey) ++people;
    if (people >= config.max_users) {
      SPDLOG_INFO("server full ip={} people={} max={}", in.ip, people, config.max_users);
      return Refusal{ErrorCode::server_full, "server full"};
    }
  }
  return std::nullopt;
}

// Under the State lock: room, the older sessions of the same key replaced,
// the new session and its first answers.
std::variant<Refusal, std::uint32_t> enter(State& s, const server::Config& config, const Entrant& in,
                                           std::chrono::steady_clock::time_point now) {
  const Bytes& ikey = in.auth.identity_key;
  const Ranked& r = in.r;
  std::uint32_t landing = server::kLobby;
  if (in.invite && in.invite->channel != 0 && s.channels().contains(in.invite->channel)) landing = in.invite->channel;
  if (auto no = room_for(s, config, in, landing)) return *no;
  std::vector<std::uint32_t> same;
  for (auto& [id, e] : s.sessions().all())
    if (e.user.identity_key == ikey) same.push_back(id);
  for (auto old : same) {
    state::replace_session(s, old);
    SPDLOG_INFO("replaced by a new login session={} ip={}", old, in.ip);
  }
  const std::uint32_t id = state::next_session_id(s);
  server::SessionEntry e;
  e.id = id;
  e.link = in.link;
  e.queue = in.queue;
  e.via_relay = in.via_relay;
  e.rights = r.rights;
  e.ip = in.ip;
  e.connected_at = e.counters.last_active = now;
  auto& u = e.user;
  u.session = id;
  u.channel = r.waiting ? 0 : landing;
  u.display_name = in.auth.display_name;
  u.identity_key = ikey;
  u.role = r.rank;
  u.waiting = r.waiting;
  u.custom_roles = r.held;
  u.medals = in.keepsakes.medals;
  u.seat = in.keepsakes.seat;
  u.bot = in.bot;
  const proto::UserState user = u;
  if (!state::insert_session(s, std::move(e))) return Refusal{ErrorCode::server_full, "server full"};
  state::send(s, id, in.rid, proto::AuthResult{id, r.rank, server::kLobby, r.waiting, in.direct_text.value_or("")});
  state::send(s, id, 0, r.roles);
  if (in.keepsakes.plan) state::send(s, id, 0, *in.keepsakes.plan);
  if (in.web_cert) state::send(s, id, 0, *in.web_cert);
  if (!r.waiting) {
    state::send(s, id, 0, state::channel_tree(s));
    state::broadcast(s, user, true, id);
    group::request(s, id, landing);
    state::refresh_whisper_routes(s);
    SPDLOG_INFO("logged in session={} ip={} invite={}", id, in.ip, in.invite.has_value());
  } else {
    state::broadcast(s, user, true, id);
    SPDLOG_INFO("waiting to be admitted session={} ip={}", id, in.ip);
  }
  return id;
}

// A renewal between the entrant's read and the session's entry handed its WebCert to the others only.
void send_renewed_cert(Server& server, std::uint32_t id, const std::optional<proto::WebCert>& sent) {
  if (!sent) return;
  auto current = server.web_cert.with([](const std::optional<proto::WebCert>& w) { return w; });
  if (current && current->hash != sent->hash) server.with_state([&](State& s) { state::send(s, id, 0, *current); });
}

// Only an admitted login spends the invite and keeps what it gave.
void spend_invite(Server& server, const invites::InviteRecord& invite, const Ranked& r, const proto::Auth& auth) {
  const Bytes& ikey = auth.identity_key;
  server.with_invites([&](invites::InviteStore& st) { invites::commit(st, invite.id); });
  server.with_store([&](store::Store& st) {
    if (r.write_rank)
      if (auto w = store::upsert_member(st, ikey, auth.display_name, r.rank); !w)
        SPDLOG_WARN("saving role failed: {}", w.error().text());
    for (auto role : r.invite_roles)
      if (auto w = store::set_member_role(st, ikey, role, auth.display_name, true); !w)
        SPDLOG_WARN("saving role failed: {}", w.error().text());
  });
  record(server, auth.display_name, "user.invite", server::records::InviteUsed{invite.id, r.rank}.to_json());
}

// Known from now on; a member's address is kept with the member, so that it
// stays known after a restart and a flood of fresh logins does not push it out.
void remember_address(Server& server, const Bytes& key, const asio::ip::address& a) {
  auto member = server.with_store([&](store::Store& st) { return store::remember_address(st, key, a.to_string()); });
  if (!member) SPDLOG_WARN("saving last address failed: {}", member.error().text());
  const bool is_member = member && *member;
  server.known_addresses.with([&](server::KnownAddresses& k) {
    k.add(a, is_member ? server::KnownAddresses::Kind::member : server::KnownAddresses::Kind::visitor);
  });
}

// A check given up because the login's time ran out is no verdict on the
// password or the key: nobody is told it was wrong. One cut short while it
// ran counts as no failure (on a busy host the server's own check may be
// what took the time).
bool given_up(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

asio::awaitable<LoginOutcome> login(Server& server, const Link& link, control::Reader& reader,
                                    std::shared_ptr<server::SendQueue> queue,
                                    std::optional<asio::ip::udp::endpoint> peer, bool via_relay,
                                    std::function<void()> auth_read) {
  const LoginOutcome refused{};
  auto greeting = co_await greet(server, reader, *queue);
  if (!greeting) co_return refused;
  const auto& config = greeting->config;
  auto envelope = co_await read_auth(reader, *queue);
  if (!envelope) co_return refused;
  if (auth_read) auth_read();
  const std::uint32_t rid = envelope->request_id;
  const proto::Auth& auth = *envelope->get<proto::Auth>();
  // None of the ordinary login's checks apply to an administration login.
  if (greeting->wants_admin) {
    auto admin = server.admin_control.remote_login(server, link, *queue, via_relay, greeting->challenge, rid, auth);
    if (!admin) co_return refused;
    LoginOutcome out;
    out.kind = LoginOutcome::Kind::remote;
    out.admin = std::move(admin);
    co_return out;
  }

  const bool has_invite = !trim_white_space(auth.invite_code).empty();
  const std::string address = address_text(peer, via_relay);
  auto refuse = [&](ErrorCode code, std::string_view text) {
    send_error(*queue, rid, code, text);
    return refused;
  };

  // Limits, then the proof. A guess (a password or an invite code to try)
  // reserves its attempt before anything is checked, and it counts as a
  // failure unless the login is let in, given up by its deadline or refused
  // for a reason that counts none: parallel guesses from one address get no
  // more checks than the limit. A key-only login to a server without a
  // password has nothing to guess; only its failures count.
  // The server's own AI participants, one per channel, log in from this
  // machine all at once: they are not guesses and take no place at the limit.
  const bool own_ai = !via_relay && peer && from_this_machine(*peer) &&
                      server.bot_keys.with([&](const std::set<Bytes>& keys) { return keys.contains(auth.identity_key); });
  const bool guess = config->password_hash.has_value() || has_invite;
  if (!own_ai) {
    auto admitting = admit_attempt(server, address, via_relay, has_invite, guess);
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return refused;
    if (!*admitted) co_return refuse(ErrorCode::too_many, limits::kTooManyAttempts);
  }
  Attempt attempt(server, address, via_relay,
                  own_ai ? Attempt::Kind::none : guess ? Attempt::Kind::reserved : Attempt::Kind::counted);
  auto note_failure = [&] { attempt.settle(true); };
  auto refuse_uncounted = [&](ErrorCode code, std::string_view text) {
    attempt.settle(false);
    return refuse(code, text);
  };

  const auto binding = proof_binding(server, link);
  if (!binding) {
    attempt.settle(false);
    co_return refused;
  }
  // Copies: a login given up midway leaves the check running without it.
  // In turns by network, as the password's: a storm's proofs in one queue
  // kept a newcomer's waiting for seconds.
  auto proving = server.proof_checks.run_in_turn(
      turn_of(peer, via_relay),
      [key = auth.identity_key, signature = auth.signature, challenge = greeting->challenge, binding = *binding] {
        return proof_holds(key, signature, challenge, binding);
      });
  if (!(co_await std::move(proving)).ok) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (given_up(state)) {
      attempt.settle(false);
      co_return refused;
    }
    note_failure();
    co_return refuse(ErrorCode::invalid_signature, "invalid signature");
  }
  if (!display_name_valid(auth.display_name)) co_return refuse_uncounted(ErrorCode::invalid_request, "invalid name");

  const Bytes& ikey = auth.identity_key;
  if (auto ban = server.with_store([&](store::Store& st) { return bans::find_active(st, ikey, address); })) {
    co_return refuse_uncounted(ErrorCode::banned, ban->reason.empty() ? std::string("banned") : "banned: " + ban->reason);
  }

  std::optional<invites::InviteRecord> invite;
  if (has_invite) {
    invite = server.with_invites([&](invites::InviteStore& st) { return invites::reserve(st, auth.invite_code); });
    if (!invite) {
      note_failure();
      co_return refuse(ErrorCode::invite_invalid, "invite invalid or expired");
    }
  }
  // Every refusal from here gives the reserved use back.
  auto refuse_after_invite = [&](ErrorCode code, std::string_view text) {
    if (invite) server.with_invites([&](invites::InviteStore& st) { invites::release(st, invite->id); });
    return refuse(code, text);
  };

  // The server's own AI participants need no password and never wait.
  const bool bot = server.bot_keys.with([&](const std::set<Bytes>& keys) { return keys.contains(ikey); });
  const bool direct =
      direct_links_on(*config) && server.with_store([&](store::Store& st) { return st.direct_keys.contains(ikey); });
  if (config->password_hash && !direct && !invite && !bot) {
    auto checking = server.password_checks.verify_in_turn(turn_of(peer, via_relay), *config->password_hash, auth.password);
    const auto checked = co_await std::move(checking);
    if (!checked.ok) {
      const auto state = co_await asio::this_coro::cancellation_state;
      if (given_up(state)) {
        // Out of time in the queue: a guess like any other, or a storm of
        // them would cost nothing. Cut short while checked, it counts none.
        attempt.settle(!checked.started);
        co_return refused;
      }
      note_failure();
      co_return refuse_after_invite(ErrorCode::wrong_password, "wrong password");
    }
  }
  // Nothing after this counts as a failed attempt.
  attempt.settle(false);

  const Ranked r = rank_of(server, *config, ikey, invite, bot);
  Entrant in{link, queue, via_relay, rid, auth, invite, bot, peer ? ip_text(*peer) : std::string(), r,
             keepsakes_of(server, ikey, auth.display_name, bot), std::nullopt, std::nullopt};
  // A relay guest who came in with the password or an invite learns the direct link.
  if ((config->password_hash || invite) && via_relay && !bot)
    in.direct_text = direct_link_for(server, *config, link.kind() != Link::Kind::Quic);
  // Read before the State lock, which its own lock never joins.
  if (link.kind() != Link::Kind::Quic)
    in.web_cert = server.web_cert.with([](const std::optional<proto::WebCert>& w) { return w; });
  auto& clock = *server.clock;
  auto admitted = server.with_state([&](State& s) { return enter(s, *config, in, clock.now()); });
  if (auto* no = std::get_if<Refusal>(&admitted)) co_return refuse_after_invite(no->code, no->text);
  const std::uint32_t id = std::get<std::uint32_t>(admitted);
  send_renewed_cert(server, id, in.web_cert);
  if (peer && !via_relay) remember_address(server, ikey, plain_address(*peer));

  // Kept only once admitted: the key then skips the password on later logins.
  if (in.direct_text)
    if (auto w = server.with_store([&](store::Store& st) { return store::add_direct_key(st, ikey); }); !w)
      SPDLOG_WARN("saving direct link failed: {}", w.error().text());
  if (invite) spend_invite(server, *invite, r, auth);
  co_return LoginOutcome{LoginOutcome::Kind::session, id, nullptr};
}

}  // namespace korvan::session
