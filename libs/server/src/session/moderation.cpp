// The operations by which one person acts on another, shared by the
// requests and the administration. They check no rights.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "common.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/records/ai.hpp"

namespace korvan::session {

std::optional<std::string> kick(State& s, std::uint32_t target, std::string_view reason) {
  const auto* e = s.sessions().find(target);
  if (!e) return std::nullopt;
  std::string name = e->user.display_name;
  Link link = e->link;
  std::string close_text = reason.empty() ? std::string("kicked") : "kicked: " + std::string(reason);
  state::send(s, target, 0, proto::Kick{target, std::string(reason), false});
  if (link) s.later([link, close_text] { link::close(link, 4, close_text); });
  return name;
}

expected<std::optional<Banned>, server::Error> ban(Server& server, std::uint32_t target, std::string_view reason,
                                                   std::uint64_t until_unix, bool by_ip) {
  return server.with_state_and_store(
      [&](State& s, store::Store& st) -> expected<std::optional<Banned>, server::Error> {
        const auto* e = s.sessions().find(target);
        if (!e) return std::optional<Banned>{};
        Banned out{e->user.display_name, by_ip && !e->via_relay && !e->ip.empty()};
        constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
        std::int64_t until_ms =
            until_unix > static_cast<std::uint64_t>(kMax) / 1000 ? kMax : static_cast<std::int64_t>(until_unix * 1000);
        std::optional<std::string> ip;
        if (out.by_ip) ip = e->ip;
        if (auto saved = store::add_ban(st, e->user.identity_key, ip, out.name, std::string(reason), until_ms); !saved) {
          spdlog::warn("saving ban failed: {}", saved.error().text());
          return unexpected(saved.error());
        }
        std::string text = reason.empty() ? std::string("banned") : "banned: " + std::string(reason);
        kick(s, target, text);
        spdlog::info("banned session={} name={} by_ip={}", target, out.name, out.by_ip);
        return std::optional<Banned>{out};
      });
}

std::optional<std::string> admit(Server& server, std::uint32_t target, std::uint32_t rank,
                                 std::optional<server::Error>* store_failure) {
  auto roles = server.with_store(
      [](store::Store& st) { return store::role_table(st, server::records::AiSettings{}.color); });
  return server.with_state_and_store([&](State& s, store::Store& st) -> std::optional<std::string> {
    const auto* e = s.sessions().find(target);
    if (!e || !e->user.waiting) return std::nullopt;
    const auto rights = store::rights_for(st, rank, e->user.custom_roles);
    s.change_session(target, [&](server::SessionEntry& x) {
      x.user.waiting = false;
      x.user.role = rank;
      x.user.channel = server::kLobby;
      x.rights = rights;
    });
    const auto user = s.sessions().find(target)->user;
    if (auto w = store::upsert_member(st, user.identity_key, user.display_name, rank); !w) {
      spdlog::warn("saving role failed: {}", w.error().text());
      if (store_failure) *store_failure = w.error();
    }
    state::send(s, target, 0, proto::AuthResult{target, rank, server::kLobby, false, ""});
    state::send(s, target, 0, roles);
    state::send(s, target, 0, state::channel_tree(s));
    state::broadcast(s, user, true, target);
    group::request(s, target, server::kLobby);
    state::refresh_whisper_routes(s);
    spdlog::info("admitted session={} role={}", target, rank);
    return user.display_name;
  });
}

std::optional<std::string> set_role(Server& server, std::uint32_t target, std::uint32_t rank,
                                    std::optional<server::Error>* store_failure) {
  return server.with_state_and_store([&](State& s, store::Store& st) -> std::optional<std::string> {
    const auto* e = s.sessions().find(target);
    if (!e) return std::nullopt;
    const auto rights = store::rights_for(st, rank, e->user.custom_roles);
    s.change_session(target, [&](server::SessionEntry& x) {
      x.user.role = rank;
      x.rights = rights;
    });
    const auto user = s.sessions().find(target)->user;
    if (auto w = store::upsert_member(st, user.identity_key, user.display_name, rank); !w) {
      spdlog::warn("saving role failed: {}", w.error().text());
      if (store_failure) *store_failure = w.error();
    }
    state::broadcast(s, user);
    return user.display_name;
  });
}

std::optional<std::string> set_custom_role(Server& server, std::uint32_t target, std::uint32_t role, bool on,
                                           std::optional<server::Error>* store_failure) {
  return server.with_state_and_store([&](State& s, store::Store& st) -> std::optional<std::string> {
    const auto* e = s.sessions().find(target);
    if (!e) return std::nullopt;
    auto held = e->user.custom_roles;
    std::erase(held, role);
    if (on) held.push_back(role);
    std::sort(held.begin(), held.end());
    const auto rights = store::rights_for(st, e->user.role, held);
    s.change_session(target, [&](server::SessionEntry& x) {
      x.user.custom_roles = held;
      x.rights = rights;
    });
    const auto user = s.sessions().find(target)->user;
    if (auto w = store::set_member_role(st, user.identity_key, role, user.display_name, on); !w) {
      spdlog::warn("saving role failed: {}", w.error().text());
      if (store_failure) *store_failure = w.error();
    }
    state::broadcast(s, user);
    return user.display_name;
  });
}

}  // namespace korvan::session
