// Invites: made with their code and links shown once, listed, revoked.
#include <algorithm>
#include <limits>

#include "groups.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/server/session/addresses.hpp"
#include "korvan/server/session/links.hpp"
#include "korvan/server/store/invites.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/server/records/admin.hpp"
#include "korvan/server/records/audit.hpp"

namespace korvan::admin {
namespace {

// Turns a lifetime in hours into an end time in milliseconds. Zero hours gives 0, and 24 hours
// adds 86,400,000 to now. A sum too large stops at the highest value instead of wrapping into the
// past.
std::int64_t expiry(std::int64_t now_ms, std::uint64_t hours) {
  if (hours == 0) return 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t kHour = 3'600'000;
  // Compared by division, before multiplying, so the product below fits a signed 64-bit number.
  if (hours > static_cast<std::uint64_t>(kMax) / kHour) return kMax;
  auto add = static_cast<std::int64_t>(hours * kHour);
  // Written as a subtraction because now_ms + add could itself overflow, which is undefined for
  // signed numbers.
  return now_ms > kMax - add ? kMax : now_ms + add;
}

}  // namespace

// Rank, roles and channel are checked before anything is created, so a refused command leaves no
// invite behind.
Result on(Ctx& ctx, const Command::InviteCreate& a) {
  auto& s = ctx.server;
  if (a.rank > 3) return fail(Code::invalid, "rank must be 0 to 3");
  bool roles_exist = s.with_store([&](store::Store& st) {
    // An empty list of roles passes, since all_of holds for an empty range.
    return std::all_of(a.custom_roles.begin(), a.custom_roles.end(), [&](std::uint32_t id) {
      return std::any_of(st.custom_roles.begin(), st.custom_roles.end(), [&](auto& r) { return r.id == id; });
    });
  });
  if (!roles_exist) return fail(Code::not_found, "no such role");
  // Channel 0 skips the look-up, so an invite need not name a channel.
  if (a.channel != 0 && !s.with_state([&](server::State& st) { return st.channels().contains(a.channel); }))
    return fail(Code::not_found, "no such channel");
  invites::NewInvite n{a.rank,   a.custom_roles, a.channel, expiry(s.clock->unix_ms(), a.hours),
                       a.max_uses, "admin",      truncate_chars(trim_white_space(a.note), 100)};
  auto made = s.with_invites([&](invites::InviteStore& st) { return invites::create(st, std::move(n)); });
  if (!made) return fail(Code::failed, made.error().text());
  auto links = links::invite_links(links::server_addresses(s), made->code);
  // The record carries the id and the rank but not the code, which goes only into the answer.
  record_change(ctx, server::records::InviteChange{made->record.id, a.rank}.to_json());
  return server::records::InviteMade{made->record.id,     made->code,           links.link,
                                     links.app_link,      links.internet_link, links.internet_app_link}
      .to_json();
}

Result on(Ctx& ctx, const Command::Invites&) {
  auto& s = ctx.server;
  // Read once, so every invite in the list is judged against the same moment.
  auto now = s.clock->unix_ms();
  auto live = s.with_invites([&](invites::InviteStore& st) {
    std::vector<server::records::InviteRecord> out;
    for (auto& r : st.records)
      if (invites::is_live(r, now)) out.push_back(r);
    return out;
  });
  // Highest id first.
  std::sort(live.begin(), live.end(), [](auto& x, auto& y) { return x.id > y.id; });
  return server::records::InviteRecord::list_to_json(live);
}

Result on(Ctx& ctx, const Command::InviteRevoke& a) {
  auto& s = ctx.server;
  // The outcome has two layers: an error means the revoking failed, false means there was no such
  // invite. Only true reaches the black box.
  auto gone = s.with_invites([&](invites::InviteStore& st) { return invites::revoke(st, a.id); });
  if (!gone) return fail(Code::failed, gone.error().text());
  if (!*gone) return fail(Code::not_found, "no such invite");
  record_change(ctx, server::records::InviteChange{a.id, std::nullopt}.to_json());
  return empty_object();
}


}  // namespace korvan::admin
