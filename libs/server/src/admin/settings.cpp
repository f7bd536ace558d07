// The server's own settings: live first, then server.json. A change that
// stays in force is always recorded, also when its save fails.
#include <spdlog/spdlog.h>

#include "groups.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/records/text.hpp"
#include "korvan/server/relay/listing.hpp"
#include "korvan/server/session/session.hpp"
#include "korvan/server/store/store.hpp"

#include <algorithm>
#include <cctype>
#include "korvan/server/records/admin.hpp"
#include "korvan/server/records/audit.hpp"

namespace korvan::admin {
namespace {

using server::Config;
using server::Settings;
using server::State;


// False when the config has no settings, as such a server cannot be listed. password_set asks this
// before it removes a password.
bool listed_private(Server& s) {
  auto c = s.config();
  return c->settings && c->settings->second.listing.mode == "private";
}

// Empty is valid and clears the host. Colons are allowed for IPv6 addresses, so "::1" passes,
// while "-a.example" and ".example" fail on their first character. This checks the characters and
// length only, not that the name resolves.
bool valid_host(std::string_view h) {
  if (h.size() > 253) return false;
  if (h.empty()) return true;
  // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
  // bytes above 127.
  for (char ch : h)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '.' && ch != ':') return false;
  return h.front() != '-' && h.front() != '.';
}

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

Result password_set(Ctx& ctx, const Command::PasswordSet& a) {
  auto& s = ctx.server;
  // A missing password and an empty one both mean removal.
  bool on = a.password && !a.password->empty();
  if (!on && listed_private(s)) return fail(Code::password_required, "a listed private server needs a password");
  std::optional<std::string> hash;
  if (on) {
    // Hashed before the config is touched, so a failure here leaves the old password in force.
    auto h = password::hash(*a.password);
    if (!h) return fail(Code::failed, h.error().text());
    hash = std::move(*h);
  }
  s.update_config([&](Config& c) { c.password_hash = hash; });
  SPDLOG_INFO("password changed on={} logout_all={}", on, a.logout_all);
  // The record holds whether a password is set and whether people were logged out, not the
  // password or its hash.
  record_change(ctx, server::records::PasswordChange{on, a.logout_all, std::nullopt}.to_json());
  // No key remembered under the old password may outlive it, not even when
  // server.json cannot be written: forget and log out before the write.
  auto cleared = s.with_store([](store::Store& st) { return store::clear_direct_keys(st); });
  std::uint32_t logged_out = 0;
  if (a.logout_all)
    s.with_state([&](State& st) {
      // Ids are collected before anybody is kicked, so the session table is not walked while it
      // changes. Ranks 0 to 2 are logged out and rank 3 stays.
      std::vector<std::uint32_t> ids;
      for (auto& [id, e] : st.sessions().all())
        if (e.user.role < 3) ids.push_back(id);
      std::sort(ids.begin(), ids.end());
      for (auto id : ids)
        if (session::kick(st, id, "server password changed")) ++logged_out;
    });
  auto saved = s.save_setting([&](Settings& set) { set.password_hash = hash; });
  // Both errors wait until the save was tried, so trouble in the store does not keep the new hash
  // out of the settings. If both failed, the store's error is the one returned; the live password
  // has changed either way.
  if (!cleared) return unexpected(AdminError::store(cleared.error()));
  if (!saved) return unexpected(AdminError::not_saved(saved.error().text()));
  return server::records::LoggedOut{logged_out}.to_json();
}

Result listing_set(Ctx& ctx, const Command::ListingSet& a) {
  auto& s = ctx.server;
  // The text fields are trimmed before they are checked, so validation, the record and the saved
  // listing all see the same values.
  server::records::Listing l{trimmed(a.mode),  trimmed(a.description), trimmed(a.contact),    trimmed(a.lang),
                             a.terms,          trimmed(a.terms_version), trimmed(a.server_lang)};
  auto c = s.config();
  // The counterpart of the check in password_set: one refuses to list as private without a
  // password, the other refuses to drop the password while listed so.
  if (l.mode == "private" && !c->password_hash)
    return fail(Code::password_required, "a listed private server needs a password");
  // Must come before the next line, which reads the server's name through these settings.
  if (!c->settings) return fail(Code::failed, "only a standalone server can be listed");
  if (auto field = listing::validate(l, c->settings->second.name)) return fail(Code::invalid, "invalid " + *field);
  record_change(ctx, server::records::SettingChange{.mode = l.mode}.to_json());
  auto saved = s.save_setting([&](Settings& set) { set.listing = l; });
  if (!saved) return unexpected(AdminError::not_saved(saved.error().text()));
  // Raised only after a successful save, since the listing lives in the settings and a failed save
  // ends above.
  s.listing_wake.raise();
  return empty_object();
}

}  // namespace

Result on(Ctx& ctx, const Command::PasswordSet& a) { return password_set(ctx, a); }

Result on(Ctx& ctx, const Command::ListingSet& a) { return listing_set(ctx, a); }

Result on(Ctx& ctx, const Command::AdmitRequired& a) {
  auto& s = ctx.server;
  s.update_config([&](Config& x) { x.admit_required = a.on; });
  auto saved = s.save_setting([&](Settings& set) { set.admit_required = a.on; });
  record_change(ctx, server::records::SettingChange{.on = a.on}.to_json());
  return saved_or_not(saved);
}

Result on(Ctx& ctx, const Command::MaxUsers& a) {
  auto& s = ctx.server;
  // 0 passes on purpose and means no limit; 10000 is the highest accepted value.
  if (a.max > 10000) return fail(Code::invalid, "at most 10000; 0 = no limit");
  s.update_config([&](Config& x) { x.max_users = a.max; });
  auto saved = s.save_setting([&](Settings& set) { set.max_users = a.max; });
  record_change(ctx, server::records::SettingChange{.max = a.max}.to_json());
  // Raised even when the save failed, because the new limit is already in force.
  s.listing_wake.raise();
  return saved_or_not(saved);
}

Result on(Ctx& ctx, const Command::Port& a) {
  auto& s = ctx.server;
  // The top is 65534 because the web port is set to the port plus one: 65534 gives 65535, the
  // largest 16-bit port.
  if (a.port < 1024 || a.port > 65534) return fail(Code::invalid, "port must be 1024-65534");
  // Only the settings change; the live config is not touched. With nothing in force, a failed save
  // is a plain error here instead of going through saved_or_not.
  auto saved = s.save_setting([&](Settings& set) {
    set.port = a.port;
    // A web port of 0 is left at 0; any other value moves along with the main port, so port 5000
    // gives web port 5001.
    if (set.web_port != 0) set.web_port = static_cast<std::uint16_t>(a.port + 1);
  });
  record_change(ctx, server::records::SettingChange{.port = a.port}.to_json());
  if (!saved) return unexpected(AdminError::not_saved(saved.error().text()));
  return server::records::PortMoved{a.port}.to_json();
}

Result on(Ctx& ctx, const Command::ServerRename& a) {
  auto& s = ctx.server;
  auto name = trimmed(a.name);
  if (!text::valid_channel_name(name)) return fail(Code::invalid, "invalid server name");
  // The live name is held in the State, not in the config, hence no update_config here.
  s.with_state([&](State& st) { st.set_name(name); });
  SPDLOG_INFO("server renamed name={}", name);
  record_change(ctx, server::records::SettingChange{.name = name}.to_json());
  return saved_or_not(s.save_setting([&](Settings& set) { set.name = name; }));
}

Result on(Ctx& ctx, const Command::PublicHostSet& a) {
  auto& s = ctx.server;
  // Square brackets around an IPv6 address are stripped, so "[::1]" is checked and stored as
  // "::1". The view points into the command's text; host below is the copy that is kept.
  std::string_view h = trim_white_space(a.host);
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  if (!valid_host(h)) return fail(Code::invalid, "invalid address or host name");
  std::string host(h);
  s.update_config([&](Config& x) { x.public_host = host; });
  SPDLOG_INFO("public address set host={}", host);
  // Records only whether a host is set, not the host itself; an empty one is recorded as false.
  record_change(ctx, server::records::SettingChange{.set = !host.empty()}.to_json());
  return saved_or_not(s.save_setting([&](Settings& set) { set.public_host = host; }));
}

Result on(Ctx& ctx, const Command::DirectKnownSet& a) {
  auto& s = ctx.server;
  // Turning this off forgets the stored keys first. If that fails, the command ends with the
  // setting unchanged and nothing recorded. Turning it on leaves the keys alone.
  if (!a.on) {
    auto cleared = s.with_store([](store::Store& st) { return store::clear_direct_keys(st); });
    if (!cleared) return unexpected(AdminError::store(cleared.error()));
  }
  record_change(ctx, server::records::SettingChange{.on = a.on}.to_json());
  return saved_or_not(s.save_setting([&](Settings& set) { set.direct_known = a.on; }));
}

Result on(Ctx& ctx, const Command::RelayLimitsSet& a) {
  auto& s = ctx.server;
  // Unlike the user limit, 0 is refused here. Both values are checked before either is applied, so
  // one bad limit leaves both as they were.
  auto in_range = [](std::uint32_t v) { return v >= 1 && v <= 1000; };
  if (!in_range(a.connections_per_minute) || !in_range(a.entree_guests))
    return fail(Code::invalid, "limits must be 1-1000");
  s.update_config([&](Config& x) {
    x.relay_limits.connections_per_minute = a.connections_per_minute;
    x.relay_limits.entree_guests = a.entree_guests;
  });
  record_change(ctx, json::to_value(server::records::RelayLimits{a.connections_per_minute, a.entree_guests},
                                    json::Layout::answer));
  return saved_or_not(s.save_setting([&](Settings& set) {
    set.relay.connections_per_minute = a.connections_per_minute;
    set.relay.entree_guests = a.entree_guests;
  }));
}


// Builds a callback for later use. It holds the server weakly, so it neither keeps the server
// alive nor runs against one that is gone.
std::function<void()> remove_password_approved(std::weak_ptr<Server> weak) {
  return [weak] {
    auto s = weak.lock();
    if (!s) return;
    bool had = false;
    // The old state is read in the same update that clears it. Without a password the callback
    // stops, so a repeated call adds no second record.
    s->update_config([&](Config& c) { had = c.password_hash.has_value(); c.password_hash.reset(); });
    if (!had) return;
    SPDLOG_INFO("open server approved: password removed");
    record_change(*s, {}, "password.set", server::records::PasswordChange{false, std::nullopt, "open_approved"}.to_json());
    // There is no caller to answer, so a failed save is only logged; the password is already gone
    // from the live config.
    if (auto saved = s->save_setting([](Settings& set) { set.password_hash.reset(); }); !saved)
      SPDLOG_WARN("password removal not saved error={}", saved.error().text());
  };
}

}  // namespace korvan::admin
