// The update commands: the updater of this PC seen and steered through the
// update folder; the server itself installs nothing.
#include "groups.hpp"
#include "korvan/server/core/version.hpp"
#include "korvan/server/records/admin.hpp"
#include "korvan/server/records/audit.hpp"
#include "korvan/update/programs.hpp"

namespace korvan::admin {
namespace {

// Connected sessions that are no AI participant.
std::uint64_t people_count(Server& s) {
  // Counted under the State lock, since the session list may change at any moment otherwise. The
  // number is a snapshot and may be out of date once it is returned.
  return s.with_state([](server::State& st) {
    std::uint64_t n = 0;
    for (auto& [id, e] : st.sessions().all())
      if (!e.user.bot) ++n;
    return n;
  });
}

// The data argument is complete before this function starts, so reading the update state or asking
// the feed happens before the State lock is taken for the count.
json::Value with_people(Server& s, json::Value data) {
  data.push("people", people_count(s));
  return data;
}

// A value left out must stay distinct from false: nullopt keeps the switch, false turns it off.
update::Choice choice(const std::optional<bool>& v) {
  if (!v) return update::Choice::keep;
  return *v ? update::Choice::on : update::Choice::off;
}

Result update_now(Ctx& ctx, bool force) {
  auto& s = ctx.server;
  // Comes first, so a refused request returns before anything is recorded.
  auto started = update::request_update(force);
  if (!started) return fail(Code::refused, started.error().text());
  const auto people = people_count(s);
  const auto version = update::read_status(update::update_dir()).version;
  record_change(ctx, server::records::UpdateAsked{force, people, version}.to_json());
  return server::records::UpdateStarted{*started, people}.to_json();
}

Result update_settings(Ctx& ctx, const Command::UpdateSettings& a) {
  auto now = update::set_update_settings(choice(a.auto_app), choice(a.auto_server));
  // Nothing is recorded when the settings could not be written.
  if (!now) return fail(Code::failed, now.error().text());
  // Both switches as they stand afterwards, including one the caller left out.
  auto data = server::records::UpdateSwitches{now->auto_app, now->auto_server}.to_json();
  record_change(ctx, data);
  return data;
}

}  // namespace

Result on(Ctx& ctx, const Command::UpdateStatus&) { return with_people(ctx.server, update::read_update_state(server::kVersion)); }

Result on(Ctx& ctx, const Command::UpdateCheck&) { return with_people(ctx.server, update::check_feed(server::kVersion)); }

Result on(Ctx& ctx, const Command::UpdateNow& a) { return update_now(ctx, a.force); }

Result on(Ctx& ctx, const Command::UpdateSettings& a) { return update_settings(ctx, a); }


}  // namespace korvan::admin
