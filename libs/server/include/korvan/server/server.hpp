#pragma once
// The one shared object of a running server. Each mutable member has a lock
// of its own; the State lock is never held together with another of them
// except the store's and the kicked keys' (State first).
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "korvan/crypto/identity.hpp"
#include "korvan/server/core/clock.hpp"
#include "korvan/server/core/limits.hpp"
#include "korvan/server/core/state.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/diag/perf.hpp"
#include "korvan/server/store/floor.hpp"
#include "korvan/server/store/invites.hpp"
#include "korvan/server/store/medals.hpp"
#include "korvan/server/settings.hpp"

namespace korvan::server {

template <class T>
struct Locked {
  mutable std::mutex mutex;
  T value;
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex);
    return f(value);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mutex);
    return f(value);
  }
};

struct AdminContext;

struct Server {
  Server(std::shared_ptr<Clock> clock, identity::Identity id, std::string name, const std::vector<std::string>& channels,
         store::Store store, BlackBox box,
         std::optional<std::filesystem::path> data_dir);

  std::shared_ptr<Clock> clock;
  std::optional<std::filesystem::path> data_dir;
  SharedState state;
  identity::Identity identity;

  Locked<limits::FailureTable> login_guard{{}, limits::login_guard()};
  Locked<limits::FailureTable> remote_admin_guard{{}, limits::remote_admin_guard()};
  Locked<limits::RelayGuard> relay_guard;
  Locked<limits::ConnectionWindow> connection_window;
  Locked<perf::PerfMeter> meter;
  Locked<std::optional<std::string>> password_hash;
  Locked<store::Store> store;
  // The invites lock is taken with no other lock held; the medals and floor
  // locks may follow the State lock.
  Locked<invites::InviteStore> invites;
  Locked<medals::MedalStore> medals;
  Locked<floor::FloorStore> floor;
  Locked<BlackBox> blackbox;
  Locked<records::RelayLimits> relay_limits;
  Locked<std::optional<std::uint32_t>> newcomer_role;
  Locked<bool> admit_required;
  Locked<std::uint32_t> max_users;
  Locked<std::string> public_host;
  // The data folder with the settings as loaded; the administration saves through it.
  Locked<std::optional<std::pair<std::filesystem::path, Settings>>> settings;
  Locked<std::weak_ptr<AdminContext>> admin;

  // Raised by the stop and restart operations; the restart flag is set first.
  std::atomic<bool> restart{false};
  Locked<std::function<void()>> on_stop;
  void request_stop(bool restart_after);

  // Takes over the stores opened at start; invites that name a channel this
  // run does not have land in the Lobby.
  void adopt_stores(invites::InviteStore i, medals::MedalStore m, floor::FloorStore f);

  std::optional<std::filesystem::path> data_folder() const { return data_dir; }
  void apply_settings(const Settings& s);
};

// What the administration owns at start: the start instant, the QUIC port,
// the router-learned address and the week-long history.
struct AdminContext {
  std::shared_ptr<Server> server;
  std::chrono::steady_clock::time_point started;
  std::uint16_t quic_port = 0;
  Locked<std::optional<std::string>> public_address;
  Locked<std::optional<perf::PerfHistory>> history;
};

}  // namespace korvan::server
