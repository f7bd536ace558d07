// Ranks of people connected or stored, the newcomers' rank and priority
// speaker.
#include <spdlog/spdlog.h>

#include "groups.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/server/session/session.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/server/records/audit.hpp"

namespace korvan::admin {
namespace {

using server::State;

// Both rank commands record through this helper, so their records carry the same two fields: the
// person's name and the new rank.
json::Value name_role(const std::string& name, std::uint32_t role) {
  return server::records::PersonChange{.name = name, .role = role}.to_json();
}

}  // namespace

Result on(Ctx& ctx, const Command::UserRole& a) {
  auto& s = ctx.server;
  // Refused before anything is touched, so a bad rank leaves the session and the store as they
  // were.
  if (auto bad = rank_fault(a.role)) return unexpected(*bad);
  // Two outcomes are kept apart: no returned name means nobody has that session, while failure is
  // handed on to recorded together with the change.
  std::optional<server::Error> failure;
  auto name = session::set_role(s, a.session, a.role, &failure);
  if (!name) return fail(Code::not_found, "user is not connected");
  SPDLOG_INFO("role set by admin session={} name={} role={}", a.session, *name, a.role);
  return recorded(ctx, name_role(*name, a.role), failure);
}

Result on(Ctx& ctx, const Command::MemberRole& a) {
  auto& s = ctx.server;
  const auto actor = ctx.actor;
  auto bytes = from_hex(trim_white_space(a.key));
  // Text that is not hex and bytes that are not a valid key get the same refusal, so nothing below
  // runs with a malformed key.
  if (!bytes || !identity::parse_public_key(*bytes)) return fail(Code::invalid, "not a public key");
  if (auto bad = rank_fault(a.role)) return unexpected(*bad);
  auto name = truncate_chars(trim_white_space(a.name), 64);
  // The first session with this key decides the path: a connected person is changed through the
  // session, anybody else only in the store.
  auto connected = s.with_state([&](State& st) -> std::optional<std::uint32_t> {
    for (auto& [id, e] : st.sessions().all())
      if (e.user.identity_key == *bytes) return id;
    return std::nullopt;
  });
  std::optional<server::Error> failure;
  if (connected) {
    (void)session::set_role(s, *connected, a.role, &failure);
  } else {
    // The trimmed name, cut to 64 characters, is written only here. An error returns before
    // recorded, so a failed write leaves no record.
    auto w = s.with_store([&](store::Store& st) { return store::upsert_member(st, *bytes, name, a.role); });
    if (!w) return unexpected(AdminError::store(w.error()));
  }
  return recorded(s, actor, "user.role", name_role(name, a.role), failure);
}

Result on(Ctx& ctx, const Command::NewcomerRole& a) {
  auto& s = ctx.server;
  // No rank at all passes this check and is stored as unset; 0 and 1 pass, 2 and above are
  // refused.
  if (a.role && *a.role >= 2) return fail(Code::invalid, "newcomers can be Spectator (0) or Player (1)");
  s.update_config([&](server::Config& x) { x.newcomer_role = a.role; });
  auto saved = s.save_setting([&](server::Settings& set) { set.newcomer_role = a.role; });
  // The new rank is in force whether or not it was saved: always recorded.
  auto d = server::records::NewcomerChange{a.role}.to_json();
  record_change(ctx, std::move(d));
  return saved_or_not(saved);
}

Result on(Ctx& ctx, const Command::UserPriority& a) {
  auto& s = ctx.server;
  auto user = state::set_priority(s.state(), a.session, a.on, a.minutes);
  // Nothing is written to the store or the settings here: the priority is set in the State only.
  if (!user) return fail(Code::not_found, "user is not connected");
  auto d = server::records::PersonChange{.name = user->display_name, .on = a.on, .minutes = a.minutes}.to_json();
  record_change(ctx, std::move(d));
  return empty_object();
}


}  // namespace korvan::admin
