#include "korvan/server/server.hpp"

#include <algorithm>
#include <set>

namespace korvan::server {

Server::Server(std::shared_ptr<Clock> c, identity::Identity id, std::string name,
               const std::vector<std::string>& channels, store::Store s, BlackBox box,
               std::optional<std::filesystem::path> dir)
    : clock(std::move(c)),
      data_dir(std::move(dir)),
      state(std::move(name), channels, clock),
      identity(std::move(id)),
      store{{}, std::move(s)},
      blackbox{{}, std::move(box)} {
  invites.value.clock = clock;
  medals.value.clock = clock;
  state.on_channels_removed = [this](const std::vector<std::uint32_t>& ids) {
    invites.with([&](invites::InviteStore& st) { invites::channels_removed(st, ids); });
  };
}

void Server::adopt_stores(invites::InviteStore i, medals::MedalStore m, floor::FloorStore f) {
  medals.with([&](medals::MedalStore& st) { st = std::move(m); });
  floor.with([&](floor::FloorStore& st) { st = std::move(f); });
  auto present = state.with([](State& st) {
    std::set<std::uint32_t> ids;
    for (auto& [id, _] : st.channels) ids.insert(id);
    return ids;
  });
  // Temporary channels of an earlier run are gone and their ids will be reused.
  std::vector<std::uint32_t> missing;
  for (auto& r : i.records)
    if (r.channel != 0 && !present.contains(r.channel)) missing.push_back(r.channel);
  invites::channels_removed(i, missing);
  invites.with([&](invites::InviteStore& st) { st = std::move(i); });
}

void Server::request_stop(bool restart_after) {
  if (restart_after) restart = true;
  std::function<void()> f = on_stop.with([](auto& fn) { return fn; });
  if (f) f();
}

void Server::apply_settings(const Settings& s) {
  admit_required.with([&](bool& v) { v = s.admit_required; });
  max_users.with([&](std::uint32_t& v) { v = s.max_users; });
  relay_limits.with([&](records::RelayLimits& r) {
    r.connections_per_minute = std::clamp<std::uint32_t>(s.relay.connections_per_minute, 1, 1000);
    r.entree_guests = std::clamp<std::uint32_t>(s.relay.entree_guests, 1, 1000);
  });
  state.with([&](State& st) {
    for (auto& [path, opt] : s.channel_options) {
      auto id = state::find_by_path(st, path);
      if (!id) continue;
      auto& c = st.channels.at(*id);
      c.password_hash = opt.password_hash;
      c.info.has_password = opt.password_hash.has_value();
      c.info.min_role = std::min<std::uint32_t>(opt.min_role, 3);
      c.info.allowed_roles = opt.roles;
      c.info.chat_off = opt.chat_off;
    }
  });
}

}  // namespace korvan::server
