// "setup.export": the document built from snapshots each taken under one
// lock: the roles, members and the names the channel rows use (the store),
// the channels (the State), the medals (the medal store). The State lock is
// never held while waiting for the store's, which is held across writes to
// server.db.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>

#include "groups.hpp"
#include "korvan/server/admin/export.hpp"
#include "korvan/server/records/text.hpp"
#include "korvan/server/store/medals.hpp"
#include "korvan/server/store/store.hpp"

namespace korvan::admin {
namespace {

using server::records::ChannelRow;
using server::records::MedalRow;
using server::records::MemberRow;
using server::records::RoleRow;

// The stored rank name, or the number when the store has none.
std::string rank_name(const store::Store& st, std::uint32_t rank) {
  for (auto& r : st.ranks)
    if (r.id == rank) return r.name;
  return std::to_string(rank);
}

// The names of the ids that are custom roles, in the ids' order.
std::vector<std::string> role_names(const store::Store& st, const std::vector<std::uint32_t>& ids) {
  std::vector<std::string> out;
  for (auto id : ids)
    for (auto& r : st.custom_roles)
      if (r.id == id) {
        out.push_back(r.name);
        break;
      }
  return out;
}

std::vector<RoleRow> role_rows(const store::Store& st) {
  std::vector<RoleRow> out;
  for (auto& r : st.ranks)
    out.push_back({"rank", r.id, r.name, r.color, proto::Rights{store::rights_for(st, r.id, {})}, 0});
  for (auto& r : st.custom_roles) out.push_back({"custom", r.id, r.name, r.color, proto::Rights{r.rights}, 0});
  return out;
}

std::vector<MemberRow> member_rows(const store::Store& st) {
  std::map<std::string, MemberRow> by_fingerprint;
  for (auto& m : store::list_members(st)) {
    auto& row = by_fingerprint[m.fingerprint];
    row.fingerprint = m.fingerprint;
    row.name = m.name;
    row.rank = rank_name(st, m.role);
  }
  for (auto& h : store::list_member_roles(st)) {
    auto [it, fresh] = by_fingerprint.try_emplace(h.fingerprint);
    if (fresh) {
      it->second.fingerprint = h.fingerprint;
      it->second.name = h.name;
    }
    it->second.custom_roles = role_names(st, h.roles);
  }
  std::vector<MemberRow> out;
  std::vector<std::string> lowered;
  for (auto& [fp, row] : by_fingerprint) out.push_back(std::move(row));
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    order[i] = i;
    lowered.push_back(text::lower(out[i].name));
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lowered[a] < lowered[b]; });
  std::vector<MemberRow> sorted;
  sorted.reserve(out.size());
  for (auto i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

}  // namespace

std::string utc_date(std::uint64_t unix_ms) {
  // Days to a civil date in signed 64 bits: the largest u64 of ms is about
  // 2.1e11 days, far inside the range.
  std::int64_t z = static_cast<std::int64_t>(unix_ms / 86'400'000) + 719'468;
  std::int64_t era = z / 146'097;
  std::int64_t doe = z - era * 146'097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02" PRId64 "-%02" PRId64, y, m, d);
  return buf;
}

std::vector<ChannelRow> channel_rows(const server::State& state, const store::Store& st,
                                     const std::vector<std::string>& paths) {
  // Every path once, not one walk of the tree per path.
  std::map<std::string, std::uint32_t> by_path;
  for (auto& [id, e] : state.channels().all()) by_path.try_emplace(state::channel_path(state, id), id);
  std::vector<ChannelRow> out;
  for (auto& path : paths) {
    auto found = by_path.find(path);
    if (found == by_path.end()) continue;
    auto id = std::optional<std::uint32_t>(found->second);
    const auto& info = state.channels().find(*id)->info;
    ChannelRow row;
    row.id = *id;
    row.path = path;
    row.password = info.has_password ? "yes" : "";
    row.min_role = info.min_role == 0 ? std::string() : rank_name(st, info.min_role);
    row.only_for = role_names(st, info.allowed_roles);
    out.push_back(std::move(row));
  }
  return out;
}

server::records::Setup build_setup(Server& s) {
  server::records::Setup out;
  store::Store names;
  s.with_store([&](store::Store& st) {
    out.roles = role_rows(st);
    out.members = member_rows(st);
    names.ranks = st.ranks;
    names.custom_roles = st.custom_roles;
  });
  s.with_state([&](server::State& state) { out.channels = channel_rows(state, names, state::permanent_paths(state)); });
  auto medals = s.with_medals([](medals::MedalStore& m) { return medals::all(m); });
  out.medals.emplace();
  for (auto& m : medals)
    out.medals->push_back({m.id, m.fingerprint, m.name, m.title, m.icon, m.event, utc_date(m.date_ms), m.given_by, 0});
  return out;
}

Result on(Ctx& ctx, const Command::SetupExport&) { return build_setup(ctx.server).to_json(); }

}  // namespace korvan::admin
