#include "korvan/server/core/server.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "korvan/server/core/relay_status.hpp"
#include "korvan/server/store/floor.hpp"
#include "korvan/server/store/invites.hpp"
#include "korvan/server/store/medals.hpp"

namespace korvan::server {

void Server::adopt_stores(invites::InviteStore i, medals::MedalStore m, floor::FloorStore f) {
  medals_->with([&](medals::MedalStore& st) { st = std::move(m); });
  floor_->with([&](floor::FloorStore& st) { st = std::move(f); });
  // Saved channels this run sets aside count as there: they come back.
  auto present = state_.with([](State& st) {
    std::set<std::uint32_t> ids = st.channels().set_aside();
    for (auto& [id, _] : st.channels().all()) ids.insert(id);
    return ids;
  });
  // Temporary channels of an earlier run are gone and their ids will be reused.
  std::vector<std::uint32_t> missing;
  for (auto& r : i.records)
    if (r.channel != 0 && !present.contains(r.channel)) missing.push_back(r.channel);
  invites::channels_removed(i, missing);
  invites_->with([&](invites::InviteStore& st) { st = std::move(i); });
}

ListingStatus Server::listing_status() const { return listing_->read(); }
RelayStatus Server::relay_status() const { return relay_->read(); }

void Server::request_stop(bool restart_after) {
  if (restart_after) restart.exchange(true);
  stop_signal.raise();
  std::function<void()> f = on_stop.with([](auto& fn) { return fn; });
  if (f) f();
}

void Server::update_config(const std::function<void(Config&)>& change) {
  std::lock_guard lock(config_writer_);
  auto next = std::make_shared<Config>(*config_.load());
  change(*next);
  config_.store(std::move(next));
}

expected<void, Error> Server::save_setting(const std::function<void(Settings&)>& change) {
  bool kept = false;
  update_config([&](Config& c) {
    if (!c.settings) return;
    change(c.settings->second);
    ++c.settings_version;
    kept = true;
  });
  if (!kept) return {};
  std::lock_guard lock(settings_file_);
  // The newest snapshot, taken under the writer lock: a later change that
  // has already been written makes this write unnecessary.
  auto snap = config();
  if (!snap->settings || snap->settings_version <= settings_written_) return {};
  if (before_settings_write) before_settings_write();
  auto saved = Settings::save(snap->settings->second, snap->settings->first);
  if (!saved) return saved;
  settings_written_ = snap->settings_version;
  return {};
}

void Server::apply_settings(const Settings& s, std::optional<std::filesystem::path> folder) {
  update_config([&](Config& c) {
    c.max_users = s.max_users;
    c.admit_required = s.admit_required;
    c.public_host = s.public_host;
    c.newcomer_role = s.newcomer_role;
    c.relay_limits.connections_per_minute = std::clamp<std::uint32_t>(s.relay.connections_per_minute, 1, 1000);
    c.relay_limits.entree_guests = std::clamp<std::uint32_t>(s.relay.entree_guests, 1, 1000);
    if (!c.password_given_at_start) c.password_hash = s.password_hash;
    if (folder)
      c.settings = std::make_pair(*folder, s);
    else
      c.settings.reset();
  });
  state_.with([&](State& st) {
    for (auto& [path, opt] : s.channel_options)
      if (auto id = state::find_by_path(st, path))
        state::set_channel_options(st, *id, {opt.password_hash, opt.min_role, opt.roles, opt.chat_off});
  });
}

}  // namespace korvan::server
