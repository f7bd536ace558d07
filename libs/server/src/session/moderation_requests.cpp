// The requests by which one person acts on another or on the server: who
// may, then the operation, then one black-box line.
#include <spdlog/spdlog.h>

#include <array>
#include <limits>
#include <variant>

#include "korvan/base/unicode.hpp"
#include "korvan/server/core/people.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/records/text.hpp"
#include "korvan/server/session/links.hpp"
#include "korvan/server/store/floor.hpp"
#include "korvan/server/store/invites.hpp"
#include "korvan/server/store/medals.hpp"
#include "korvan/server/store/store.hpp"
#include "requests.hpp"

namespace korvan::session {
namespace {

using proto::Right;
using json::Value;

Value detail(std::initializer_list<std::pair<const char*, Value>> members) {
  auto v = Value::object();
  for (auto& [k, x] : members) v.set(k, x);
  return v;
}

// Trims before it truncates, so leading blanks do not use up the n characters.
std::string cut(std::string_view text, std::size_t n) { return truncate_chars(trim_white_space(text), n); }

// The target rank 0 or 1, and the destination or the target's channel lists
// one of the actor's custom roles.
bool may_move_in_own(const State& s, const std::vector<std::uint32_t>& roles, std::uint32_t target,
                     std::uint32_t channel) {
  const auto* e = s.sessions().find(target);
  if (!e || e->user.role > 1) return false;
  // A channel id that does not exist lists nothing, so it can never grant the move.
  auto lists = [&](std::uint32_t id) {
    const auto* ch = s.channels().find(id);
    if (!ch) return false;
    for (auto r : roles)
      if (std::find(ch->info.allowed_roles.begin(), ch->info.allowed_roles.end(), r) != ch->info.allowed_roles.end())
        return true;
    return false;
  };
  // Either end is enough. An actor with role 7 may bring someone into a channel whose
  // allowed_roles hold 7, and may also take someone out of it to a channel that does not list 7.
  return lists(channel) || lists(e->user.channel);
}

// Unknown ids count as every right.
std::uint64_t rights_of_custom_roles(const store::Store& st, const std::vector<std::uint32_t>& ids) {
  // Rights are bit sets joined with OR: 0b001 and 0b100 give 0b101, and an empty list gives 0.
  // Counting an unknown id as every right makes the subset check in make_invite fail closed.
  std::uint64_t out = 0;
  for (auto id : ids) {
    auto it = std::find_if(st.custom_roles.begin(), st.custom_roles.end(),
                           [&](const store::CustomRole& c) { return c.id == id; });
    out |= it == st.custom_roles.end() ? store::kAllRights : it->rights;
  }
  return out;
}

// For the After steps, which run without the State: it takes the State itself just to send the
// answer. Handlers that already hold the State use refuse instead. Both answer under the sender's
// original request number.
void answer_later(Server& server, const Sender& sender, ErrorCode code, std::string text) {
  server.with_state([&](State& s) { reply_error(s, sender.id, sender.request, code, text); });
}

void refuse(State& s, const Sender& sender, ErrorCode code, std::string_view text) {
  reply_error(s, sender.id, sender.request, code, text);
}

// Two separate grounds allow a move: the general right with a higher standing than the target, or
// the narrower right tied to the actor's own custom roles. Targets and channels are checked first,
// so the lookups further down rely on both existing while the State stays held.
void move_to(Server& server, State& s, const Sender& sender, const proto::Move& m, After& after) {
  const auto* t = s.sessions().find(m.session);
  if (!t) return refuse(s, sender, ErrorCode::not_allowed, "user is not connected");
  if (!s.channels().contains(m.channel)) return refuse(s, sender, ErrorCode::no_channel, "channel does not exist");
  const bool by_move = sender.has(Right::move) && outranks(sender.rank, t->user.role);
  const bool by_own = sender.has(Right::move_in_own) && may_move_in_own(s, sender.custom_roles, m.session, m.channel);
  if (!by_move && !by_own) return refuse(s, sender, ErrorCode::not_allowed, "your role cannot move this person");
  std::string name = t->user.display_name;
  const std::string label = actor_label(s, sender.id);
  // A self-move allowed through the actor's own custom roles skips this block; one allowed only by
  // the general move right goes through it, so that right does not open channels the person could
  // not join.
  if (m.session == sender.id && !by_own) {
    // Moving oneself is a Join: the channel's access rules and password hold.
    if (m.channel == sender.channel) return;
    const auto* ch = s.channels().find(m.channel);
    auto verdict = access::check(sender.rights, sender.rank, sender.custom_roles, ch->info.min_role,
                                 ch->info.allowed_roles);
    if (verdict.code >= 3) return refuse(s, sender, ErrorCode::not_allowed, "your role cannot enter this channel");
    // Entry through a role spares the password: code 1 does, and so does code 0 when at least one
    // custom role matched. Code 0 with no match, or code 2, still needs the skip_password right if
    // the channel has a password. A Move carries no password here, so the request is refused.
    const bool by_role = verdict.code == 1 || (verdict.code == 0 && !verdict.matching.empty());
    if (ch->password_hash && !sender.has(Right::skip_password) && !by_role)
      return refuse(s, sender, ErrorCode::wrong_channel_password, "wrong channel password");
  }
  state::move_person(s, m.session, m.channel);
  // The After step holds copies and not pointers into the State, since the sessions may change
  // before it runs.
  after = [&server, label, name, channel = m.channel] {
    record(server, label, "user.move", detail({{"name", name}, {"channel", channel}}));
  };
}

void kick_out(Server& server, State& s, const Sender& sender, const proto::Kick& k, After& after) {
  const auto* t = s.sessions().find(k.session);
  if (!t) return refuse(s, sender, ErrorCode::not_allowed, "user is not connected");
  // Nobody can kick themselves here, whatever their rank.
  if (!sender.has(Right::kick) || k.session == sender.id || !outranks(sender.rank, t->user.role))
    return refuse(s, sender, ErrorCode::not_allowed, "your role cannot kick this person");
  auto reason = cut(k.reason, 200);
  auto label = actor_label(s, sender.id);
  state::note_kicked(s, k.session);
  // The kick itself happens now, under the State already held; only the black-box line waits for
  // After. The target was found above under the same State, so the empty name is just a fallback.
  auto name = kick(s, k.session, reason);
  SPDLOG_INFO("user kicked session={} by={} reason={}", k.session, label, reason);
  after = [&server, label, name = name.value_or(""), reason] {
    record(server, label, "user.kick", detail({{"name", name}, {"reason", reason}}));
  };
}

void ban_out(Server& server, State& s, const Sender& sender, const proto::Ban& b, After& after) {
  const auto* t = s.sessions().find(b.session);
  if (!t) return refuse(s, sender, ErrorCode::not_allowed, "user is not connected");
  if (!sender.has(Right::ban) || b.session == sender.id || !outranks(sender.rank, t->user.role))
    return refuse(s, sender, ErrorCode::not_allowed, "your role cannot ban this person");
  // The whole ban waits for After, unlike a kick, because ban() takes the State and the store on
  // its own. The rights were decided above, on the target as it stood then. If the person has left
  // by the time this runs, ban() returns nullopt and nothing is recorded.
  after = [&server, ban_req = b, label = actor_label(s, sender.id)] {
    auto reason = cut(ban_req.reason, 200);
    // A ban that server.db did not take is logged there; the person goes all the same.
    auto banned = ban(server, ban_req.session, reason, ban_req.until_unix, ban_req.by_ip);
    if (!banned) return;
    record(server, label, "user.ban",
           detail({{"name", banned->name},
                   {"reason", reason},
                   {"until_unix", ban_req.until_unix},
                   {"by_ip", banned->by_ip}}));
  };
}

void make_invite(Server& server, State& s, const Sender& sender, const proto::InviteCreate& inv, After& after) {
  const bool admin = sender.has(Right::administer);
  // What is left is the set of rights the invite would hand out that the sender lacks. A sender
  // with 0b0011 offering roles worth 0b0110 leaves 0b0100, which only an administrator may give
  // away.
  auto extra = server.with_store([&](store::Store& st) { return rights_of_custom_roles(st, inv.custom_roles); }) &
               ~sender.rights;
  // Administrators may invite up to rank 3. Others are limited to rank 1 and to their own rank, so
  // a sender of rank 0 can offer only 0, and one of rank 2 can offer 0 or 1.
  const bool rank_ok = inv.role <= 3 && (admin || (inv.role <= 1 && inv.role <= sender.rank));
  // Channel 0 is accepted without a lookup; another id must name an existing channel.
  const bool channel_ok = inv.channel == 0 || s.channels().contains(inv.channel);
  if (!sender.has(Right::invite) || !rank_ok || !channel_ok || (!admin && extra != 0))
    return refuse(s, sender, ErrorCode::not_allowed, "your role cannot make this invite");
  after = [&server, sender, in = inv, label = actor_label(s, sender.id)] {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    invites::NewInvite n;
    n.rank = in.role;
    n.custom_roles = in.custom_roles;
    n.channel = in.channel;
    // A time too large to hold in milliseconds becomes 0, the same value as when no time was
    // given, whereas ban() holds such a time at the maximum. 1700000000 becomes 1700000000000.
    n.expires_ms = in.expires_unix == 0 || in.expires_unix > kMax / 1000 ? 0 : std::int64_t(in.expires_unix * 1000);
    n.max_uses = in.max_uses;
    n.created_by = label;
    n.note = cut(in.note, 100);
    auto made = server.with_invites([&](invites::InviteStore& st) { return invites::create(st, n); });
    if (!made) return answer_later(server, sender, ErrorCode::not_allowed, made.error().text());
    auto invite = links::invite_links(links::server_addresses(server), made->code);
    // The links go only to the sender, as the answer to the request. The black-box line that
    // follows names the invite by its record id and leaves the code out.
    server.with_state([&](State& st) { state::send(st, sender.id, sender.request, invite); });
    record(server, label, "invite.create", detail({{"id", made->record.id}, {"rank", in.role}}));
  };
}

void admit_waiting(Server& server, State& s, const Sender& sender, const proto::Admit& a, After& after) {
  const bool admin = sender.has(Right::administer);
  const auto* t = s.sessions().find(a.session);
  // The missing-session test comes first because the later terms read through t. The person must
  // still be waiting, so this request cannot be used to change the rank of someone already let in.
  // Administrators may give ranks 0 to 3; others 0 or 1, and not above their own.
  if (!t || !sender.has(Right::admit) || a.role > 3 || !t->user.waiting ||
      !(admin || (a.role < 2 && a.role <= sender.rank)))
    return refuse(s, sender, ErrorCode::not_allowed, "your role cannot admit with this role");
  after = [&server, req = a, label = actor_label(s, sender.id)] {
    // A person who left in the meantime gives nullopt, and no line is written.
    if (auto name = admit(server, req.session, req.role))
      record(server, label, "user.admit", detail({{"name", *name}, {"role", req.role}}));
  };
}

void set_rank(Server& server, State& s, const Sender& sender, const proto::RoleSet& r, After& after) {
  const bool admin = sender.has(Right::administer);
  const auto* t = s.sessions().find(r.session);
  // Nobody changes their own rank here, administrators included. An administrator may set ranks 0
  // to 3 without the outranks test. Others need give_rank, may set only 0 or 1 up to their own
  // rank, and must outrank the target, so a sender of rank 2 cannot raise anyone to 2.
  bool ok = t && r.session != sender.id &&
            (admin ? r.role <= 3
                   : sender.has(Right::give_rank) && r.role <= 1 && r.role <= sender.rank &&
                         outranks(sender.rank, t->user.role));
  if (!ok) return refuse(s, sender, ErrorCode::not_allowed, "your role cannot change roles");
  after = [&server, req = r, label = actor_label(s, sender.id)] {
    if (auto name = set_role(server, req.session, req.role))
      record(server, label, "user.role", detail({{"name", *name}, {"role", req.role}}));
  };
}

void set_custom(Server& server, State& s, const Sender& sender, const proto::CustomRoleSet& c, After& after) {
  const bool admin = sender.has(Right::administer);
  // Copies the role's rights out under the store lock. An empty result means that no such role
  // exists, which refuses the request even for an administrator.
  auto role = server.with_store([&](store::Store& st) -> std::optional<std::uint64_t> {
    for (auto& cr : st.custom_roles)
      if (cr.id == c.role) return cr.rights;
    return std::nullopt;
  });
  // A sender who is no administrator must hold every right the role carries, whether the role is
  // being given or taken away. With rights 0b011, a role worth 0b010 passes and one worth 0b110
  // does not. Administrators skip that test but still need give_custom and, for anybody but
  // themselves, must outrank the target.
  const auto* t = s.sessions().find(c.session);
  bool ok = sender.has(Right::give_custom) && role && (admin || (*role & ~sender.rights) == 0) && t &&
            (c.session == sender.id || outranks(sender.rank, t->user.role));
  if (!ok) return refuse(s, sender, ErrorCode::not_allowed, "your role cannot change this role");
  after = [&server, req = c, label = actor_label(s, sender.id)] {
    if (auto name = set_custom_role(server, req.session, req.role, req.on))
      record(server, label, "user.custom_role", detail({{"name", *name}, {"role", req.role}, {"on", req.on}}));
  };
}

void make_announcement(Server& server, State& s, const Sender& sender, const proto::Announcement& an, After& after) {
  const bool admin = sender.has(Right::administer);
  if (!admin) return refuse(s, sender, ErrorCode::not_allowed, "your role cannot make announcements");
  auto text = text::clean(an.text);
  // Text that is empty after cleaning is dropped without an answer, an announcement or a record.
  if (text.empty()) return;
  auto label = actor_label(s, sender.id);
  state::announce(s, text, label, "", 0);
  SPDLOG_INFO("announcement by={}", label);
  after = [&server, label, text] { record(server, label, "server.announce", detail({{"text", text}})); };
}

void hand_priority(Server& server, State& s, const Sender& sender, const proto::PrioritySet& p, After& after) {
  const auto* t = s.sessions().find(p.session);
  // Both rights are needed: the one to give custom roles and priority_speaker itself, so no one
  // hands out what they do not hold. Acting on oneself needs no higher standing.
  bool ok = sender.has(Right::give_custom) && sender.has(Right::priority_speaker) && t &&
            (p.session == sender.id || outranks(sender.rank, t->user.role));
  if (!ok) return refuse(s, sender, ErrorCode::not_allowed, "your role cannot hand out priority speaker");
  after = [&server, req = p, label = actor_label(s, sender.id)] {
    // The person may have left since the check; an empty result then skips the record.
    if (auto user = state::set_priority(server.state(), req.session, req.on, req.minutes))
      record(server, label, "user.priority",
             detail({{"name", user->display_name}, {"on", req.on}, {"minutes", req.minutes}}));
  };
}

void medal_give(Server& server, State& s, const Sender& sender, const proto::MedalGive& g, After& after) {
  const auto* t = s.sessions().find(g.session);
  if (!t || t->user.bot || !sender.has(Right::medals)) return refuse(s, sender, ErrorCode::not_allowed, "your role cannot give medals");
  // Name and fingerprint are copied now because t does not outlive the State lock. The medal is
  // tied to the fingerprint of the identity key and not to the session, so the step does not need
  // the person to be connected when it runs.
  after = [&server, sender, req = g, label = actor_label(s, sender.id), giver = display_name(s, sender.id),
           name = t->user.display_name, fp = fingerprint_text(t->user.identity_key)] {
    auto given = server::give_medal(server, fp, name, medals::NewMedal{req.title, req.icon, req.event, giver, {}});
    if (!given) return answer_later(server, sender, ErrorCode::invalid_request, given.error().text());
    record(server, label, "medal.give",
           detail({{"name", name}, {"id", given->id}, {"title", given->title}, {"icon", given->icon},
                   {"event", given->event}}));
  };
}

// The medal and floor stores are never locked inside the State: their
// checks run once the State is released.
void medal_take(Server& server, State& s, const Sender& sender, const proto::MedalTake& mt, After& after) {
  // The request names both a session and a medal id. The standing is checked here against the
  // session, and the After step checks that the medal belongs to that same person.
  const auto* t = s.sessions().find(mt.session);
  if (!t || !sender.has(Right::medals) || !(mt.session == sender.id || outranks(sender.rank, t->user.role)))
    return refuse(s, sender, ErrorCode::not_allowed, "your role cannot take this medal");
  after = [&server, sender, id = mt.id, label = actor_label(s, sender.id),
           fp = fingerprint_text(t->user.identity_key)] {
    // Without this test a sender could name a session they may act on together with the id of
    // somebody else's medal. If medal 12 belongs to B and the request names A, the fingerprints
    // differ and it is refused. An id that does not exist gets the same answer.
    const bool held = server.with_medals([&](medals::MedalStore& st) {
      for (auto& m : st.records)
        if (m.id == id) return m.fingerprint == fp;
      return false;
    });
    if (!held) return answer_later(server, sender, ErrorCode::not_allowed, "your role cannot take this medal");
    auto taken = server::take_medal(server, id);
    if (!taken) {
      SPDLOG_WARN("removing medal failed: {}", taken.error().text());
      return;
    }
    // Success can still come back with no medal, in which case there was nothing to remove and no
    // line is written.
    if (*taken)
      record(server, label, "medal.take", detail({{"name", (*taken)->name}, {"id", id}, {"title", (*taken)->title}}));
  };
}

// A person takes a seat only for themselves: name and fingerprint come from the sender's own
// session, and the request supplies just the seat. Bots are refused.
void seat_take(Server& server, State& s, const Sender& sender, const proto::SeatTake& st, After& after) {
  const auto* me = s.sessions().find(sender.id);
  if (!me || me->user.bot) return refuse(s, sender, ErrorCode::not_allowed, "the admin assigns the seats");
  after = [&server, sender, seat = st.seat, label = actor_label(s, sender.id), name = me->user.display_name,
           fp = fingerprint_text(me->user.identity_key)] {
    // Carries the two answers out by value, so that the floor lock is released before take_seat or
    // an error reply needs a lock of its own.
    struct Plan {
      bool self_pick;
      std::string label;
    };
    auto plan =
        server.with_floor([&](floor::FloorStore& f) { return Plan{f.plan.self_pick, floor::seat_label(f, seat)}; });
    // When people may not pick their own seats, the move right still lets the sender do so. This
    // is checked here and not in the handler because the setting lives in the floor store.
    if (!plan.self_pick && !sender.has(Right::move))
      return answer_later(server, sender, ErrorCode::not_allowed, "the admin assigns the seats");
    auto taken = server::take_seat(server, fp, name, seat, false);
    if (!taken) {
      // A taken seat is an ordinary outcome with its own fixed text; other errors pass on the text
      // they came with.
      if (taken.error().kind == server::Error::Kind::seat_taken)
        return answer_later(server, sender, ErrorCode::not_allowed, "that seat is taken");
      return answer_later(server, sender, ErrorCode::invalid_request, taken.error().text());
    }
    record(server, label, "floor.seat", detail({{"name", name}, {"seat", plan.label}}));
  };
}

// One handler per moderation body, found by the body's place in the variant.
using Handler = void (*)(Server&, State&, const Sender&, const proto::Body&, After&);

// Left undefined, so that using it with anything but a std::variant fails to compile.
template <class T, class V>
struct body_index;
template <class T, class... B>
struct body_index<T, std::variant<B...>> {
  static constexpr std::size_t value = [] {
    // The fold stops at the first match, having added one for each type passed over. For B in
    // variant<A, B, C>, A raises i to 1 and B ends the fold, giving 1. A type not in the list
    // would leave i at the number of types.
    std::size_t i = 0;
    (void)((std::is_same_v<T, B> ? true : (++i, false)) || ...);
    return i;
  }();
};

// Gives each typed handler the one signature the table needs. std::get throws if the body holds
// another type; the table prevents that, since add files the handler under the index of the same
// T.
template <class T, void (*F)(Server&, State&, const Sender&, const T&, After&)>
void handle(Server& server, State& s, const Sender& sender, const proto::Body& body, After& after) {
  F(server, s, sender, std::get<T>(body), after);
}

template <class T, void (*F)(Server&, State&, const Sender&, const T&, After&)>
constexpr void add(std::array<Handler, proto::kBodyCount>& table) {
  table[body_index<T, proto::Body>::value] = &handle<T, F>;
}

constexpr std::array<Handler, proto::kBodyCount> kHandlers = [] {
  // The empty braces set every entry to null, and moderate reads null as a body that is not
  // handled here. A new moderation request needs an add line below, or it is passed over.
  std::array<Handler, proto::kBodyCount> t{};
  add<proto::Move, move_to>(t);
  add<proto::Kick, kick_out>(t);
  add<proto::Ban, ban_out>(t);
  add<proto::InviteCreate, make_invite>(t);
  add<proto::Admit, admit_waiting>(t);
  add<proto::RoleSet, set_rank>(t);
  add<proto::CustomRoleSet, set_custom>(t);
  add<proto::Announcement, make_announcement>(t);
  add<proto::PrioritySet, hand_priority>(t);
  add<proto::MedalGive, medal_give>(t);
  add<proto::MedalTake, medal_take>(t);
  add<proto::SeatTake, seat_take>(t);
  return t;
}();

}  // namespace

// Returns false, with nothing touched, when the body has no handler. True means the request was
// dealt with, which includes refusals and requests that needed no change, so after may still be
// unset. If it is set, the caller must run it once the State is released, because several of these
// steps take the State themselves.
bool moderate(Server& server, State& s, const Sender& sender, const proto::Body& body, After& after) {
  const Handler h = kHandlers[body.index()];
  if (!h) return false;
  h(server, s, sender, body, after);
  return true;
}

}  // namespace korvan::session
