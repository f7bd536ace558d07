#pragma once
// A server of fixed identity on a manual clock, its stores in memory (or in
// a folder), people put in directly on fake links: the reading commands'
// answers come out the same on every run.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "admin_fixture.hpp"
#include "korvan/server/admin/context.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/store/floor.hpp"
#include "korvan/server/store/invites.hpp"
#include "korvan/server/store/medals.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/fake_link.hpp"

namespace korvan::test {

inline identity::Identity fixed_identity(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s{};
  s.fill(fill);
  return identity::Identity::from_secret(s);
}

inline Bytes fixed_key(std::uint8_t fill) {
  auto id = fixed_identity(fill);
  return Bytes(id.public_key().begin(), id.public_key().end());
}

inline std::string fixed_fingerprint(std::uint8_t fill) { return store::key_fingerprint(fixed_key(fill)); }

struct ReadServer {
  explicit ReadServer(std::optional<std::filesystem::path> folder = std::nullopt)
      : clock(std::make_shared<korvan::ManualClock>()) {
    clock->set_wall_ms(1'750'000'000'000);
    auto id = fixed_identity(7);
    auto box = server::BlackBox::open(id, folder, clock);
    server = std::make_shared<server::Server>(clock, std::move(id), "Read server", std::vector<std::string>{},
                                              *store::open(folder, clock), std::move(box), folder);
    server->adopt_stores(*invites::open(folder, clock), *medals::open(folder, clock), *floor::open(folder));
  }

  // The administration's part of a started server: start instant and QUIC port.
  void start_admin(std::uint16_t port = 33700) {
    admin = std::make_shared<server::AdminContext>();
    admin->server = server;
    admin->started = clock->now();
    admin->quic_port = port;
    server->admin.with([&](std::weak_ptr<server::AdminContext>& w) { w = admin; });
  }

  // A connected person on a fake link, named "p<id>".
  std::shared_ptr<FakeLink> join(std::uint32_t id, Bytes key = {}, bool bot = false, bool waiting = false,
                                 bool relay = false) {
    return server->with_state([&](server::State& s) {
      auto link = connect(s, id, server::kLobby, std::move(key));
      reshape_person(s, id, [&](server::SessionEntry& e) {
        e.user.bot = bot;
        e.user.waiting = waiting;
        e.via_relay = relay;
        e.connected_at = clock->now();
      });
      return link;
    });
  }

  std::shared_ptr<korvan::ManualClock> clock;
  std::shared_ptr<server::Server> server;
  std::shared_ptr<server::AdminContext> admin;
};

}  // namespace korvan::test
