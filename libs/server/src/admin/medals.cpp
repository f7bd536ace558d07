// Medals, and the resolver that turns a session or a fingerprint into a
// person for medals and seats.
#include <algorithm>

#include "groups.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/server/core/people.hpp"
#include "korvan/server/records/text.hpp"
#include "korvan/server/store/medals.hpp"
#include "korvan/server/store/store.hpp"
#include "person.hpp"
#include "korvan/server/records/audit.hpp"

namespace korvan::admin {

using server::State;

// Has three outcomes: an error, nobody, or a person. A session goes before a fingerprint when both
// are given, and it must be connected and not a bot. Callers must check the expected first and
// then the optional inside it.
expected<std::optional<Person>, AdminError> resolve_person(Server& s, std::optional<std::uint32_t> session,
                                                           const std::optional<std::string>& fingerprint) {
  if (session) {
    return s.with_state([&](State& st) -> expected<std::optional<Person>, AdminError> {
      const auto* e = st.sessions().find(*session);
      if (!e) return fail(Code::not_found, "user is not connected");
      if (e->user.bot) return fail(Code::invalid, "not on the AI itself");
      return Person{store::key_fingerprint(e->user.identity_key), e->user.display_name};
    });
  }
  if (!fingerprint) return std::optional<Person>{};
  // Normalized before any comparison, so that it can match the stored spelling.
  auto fp = text::normalize_fingerprint(*fingerprint);
  if (fp.empty()) return std::optional<Person>{};
  // The name is looked for among the connected, then the members, the member roles and the medals.
  // Each step runs only when the one before found no entry; an entry with an empty name also ends
  // the search.
  auto name = s.with_state([&](State& st) -> std::optional<std::string> {
    for (auto& [id, e] : st.sessions().all())
      if (store::key_fingerprint(e.user.identity_key) == fp) return e.user.display_name;
    return std::nullopt;
  });
  if (!name)
    name = s.with_store([&](store::Store& st) -> std::optional<std::string> {
      for (auto& m : store::list_members(st))
        if (m.fingerprint == fp) return m.name;
      return std::nullopt;
    });
  if (!name)
    name = s.with_store([&](store::Store& st) -> std::optional<std::string> {
      for (auto& m : store::list_member_roles(st))
        if (m.fingerprint == fp) return m.name;
      return std::nullopt;
    });
  if (!name)
    name = s.with_medals([&](medals::MedalStore& m) -> std::optional<std::string> {
      // Walks backwards so that the record added last supplies the name.
      for (auto it = m.records.rbegin(); it != m.records.rend(); ++it)
        if (it->fingerprint == fp) return it->name;
      return std::nullopt;
    });
  // A fingerprint found nowhere is still a person, only without a name, so medals and seats can be
  // given to someone unknown here.
  return Person{fp, name.value_or("")};
}

// "AI helper for Guest" gives "Guest", and "Guest (web)" gives "Guest". In "AI for Guest" the "
// for " starts at position 2, so there is no AI name before it and the whole text is kept. A blank
// result becomes "Admin".
std::string default_given_by(std::string_view actor) {
  std::string_view a = actor;
  std::string_view part;
  auto f = a.find(" for ");
  if (a.starts_with("AI ") && f != std::string_view::npos && f > 2)
    part = a.substr(f + 5);
  else
    part = a.substr(0, a.find(" ("));
  auto t = trim_white_space(part);
  return t.empty() ? std::string("Admin") : std::string(t);
}

Result on(Ctx& ctx, const Command::Medals& a) {
  auto& s = ctx.server;
  auto who = resolve_person(s, a.session, a.fingerprint);
  if (!who) return unexpected(who.error());
  auto list = s.with_medals([&](medals::MedalStore& m) {
    // With nobody named, the answer is every medal instead of an error, unlike in the giving
    // below.
    return *who ? medals::of(m, (*who)->fingerprint) : medals::all(m);
  });
  return server::records::MedalRecord::list_to_json(list);
}

Result on(Ctx& ctx, const Command::MedalGive& a) {
  auto& s = ctx.server;
  const auto actor = ctx.actor;
  auto who = resolve_person(s, a.session, a.fingerprint);
  if (!who) return unexpected(who.error());
  if (!*who) return fail(Code::invalid, "give a session or fingerprint");
  // The name sent with the command counts only when the resolver found none.
  auto holder = (*who)->name.empty() ? a.name : (*who)->name;
  auto giver = trim_white_space(a.given_by).empty() ? default_given_by(actor) : a.given_by;
  auto given =
      server::give_medal(s, (*who)->fingerprint, holder, medals::NewMedal{a.title, a.icon, a.event, giver, a.date_ms});
  if (!given) return fail(Code::invalid, given.error().text());
  // Taken from the medal as it was made, not from the arguments, so the record shows what is
  // stored.
  record_change(ctx,
                server::records::MedalChange{given->name, given->id, given->title, given->icon, given->event}.to_json());
  return given->to_json();
}

Result on(Ctx& ctx, const Command::MedalTake& a) {
  auto& s = ctx.server;
  // The medal is found first, so an unknown id is answered before any person is looked up.
  auto holder = s.with_medals([&](medals::MedalStore& m) -> std::optional<std::string> {
    for (auto& r : m.records)
      if (r.id == a.id) return r.fingerprint;
    return std::nullopt;
  });
  if (!holder) return fail(Code::not_found, "no such medal");
  auto who = resolve_person(s, a.session, a.fingerprint);
  if (!who) return unexpected(who.error());
  // Naming a person is optional here and serves as a cross-check: the medal is taken only if it is
  // theirs.
  if (*who && (*who)->fingerprint != *holder) return fail(Code::not_found, "that medal belongs to someone else");
  auto taken = server::take_medal(s, a.id);
  if (!taken) return fail(Code::failed, taken.error().text());
  // The look-up and the taking are separate steps, so the medal may have gone in between.
  if (!*taken) return fail(Code::not_found, "no such medal");
  record_change(ctx, server::records::MedalChange{(*taken)->name, (*taken)->id, (*taken)->title, std::nullopt,
                                                 std::nullopt}
                         .to_json());
  return empty_object();
}


}  // namespace korvan::admin
