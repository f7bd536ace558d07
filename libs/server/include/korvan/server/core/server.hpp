#pragma once
// The one shared object of a running server. Each mutable member has a lock
// of its own, reached only through the accessors below: the State alone, the
// core store alone, or the State and then the store; the invite, medal and
// floor stores, the black box and every small slot each with no other lock
// held. The settings that change together are one snapshot read without a lock.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "korvan/crypto/identity.hpp"
#include "korvan/net/places.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/net/problem.hpp"
#include "korvan/net/web_cert.hpp"
#include "korvan/proto/messages.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/server/core/admin_control.hpp"
#include "korvan/server/core/ai_control.hpp"
#include "korvan/server/core/config.hpp"
#include "korvan/server/core/limits.hpp"
#include "korvan/server/core/locked.hpp"
#include "korvan/server/core/networks.hpp"
#include "korvan/server/core/password.hpp"
#include "korvan/server/core/state.hpp"
#include "korvan/server/core/settings.hpp"
#include "korvan/server/core/wake.hpp"

// The stores and records of the subsystems, complete only where they are used.
namespace korvan::store {
struct Store;
}
namespace korvan::invites {
struct InviteStore;
}
namespace korvan::medals {
struct MedalStore;
}
namespace korvan::floor {
struct FloorStore;
}
namespace korvan::perf {
struct PerfMeter;
}
namespace korvan::relay {
struct Relay;
}

namespace korvan::ai {
class AiSlot;
}

namespace asio {
class thread_pool;
}

namespace korvan::server {

struct AdminContext;
class BlackBox;
class ListingRecord;
class RelayRecord;
struct ListingStatus;
struct RelayStatus;

// A private message of the steward to the moderators, or to one person
// when `to` holds their key.
struct AiNotice {
  std::optional<Bytes> to;
  std::string text;
};

class Server {
 public:
  Server(std::shared_ptr<Clock> clock, identity::Identity id, std::string name, const std::vector<std::string>& channels,
         store::Store store, BlackBox box, std::optional<std::filesystem::path> data_dir,
         const ChannelIds& channel_ids = {});
  ~Server();

  const std::shared_ptr<Clock> clock;
  const std::optional<std::filesystem::path> data_dir;
  const identity::Identity identity;
  // Whoever holds this key is the Final Boss unless banned; set before the
  // server takes connections (the standalone server has none).
  std::optional<Bytes> owner_key;
  // The identity keys of the server's own AI participants: no password, no
  // waiting, no user cap, at least rank 1 and the AI's rights.
  Locked<std::set<Bytes>> bot_keys{rank::bot_keys};

  template <class F>
  auto with_state(F&& f) {
    return state_.with(std::forward<F>(f));
  }
  // For the operations that take the State lock themselves.
  SharedState& state() { return state_; }
  template <class F>
  auto with_store(F&& f) {
    return with_held(store_, std::forward<F>(f));
  }
  // f(State&, store::Store&): the one order in which both are held.
  template <class F>
  auto with_state_and_store(F&& f) {
    return state_.with([&](State& st) { return with_held(store_, [&](store::Store& s) { return f(st, s); }); });
  }
  template <class F>
  auto with_invites(F&& f) {
    return with_held(invites_, std::forward<F>(f));
  }
  template <class F>
  auto with_medals(F&& f) {
    return with_held(medals_, std::forward<F>(f));
  }
  template <class F>
  auto with_floor(F&& f) {
    return with_held(floor_, std::forward<F>(f));
  }
  template <class F>
  auto with_blackbox(F&& f) {
    return with_held(blackbox_, std::forward<F>(f));
  }
  template <class F>
  auto with_meter(F&& f) {
    return with_held(meter_, std::forward<F>(f));
  }

  Locked<limits::FailureTable> login_guard{rank::login_guard, limits::login_guard()};
  Locked<limits::FailureTable> remote_admin_guard{rank::remote_admin_guard, limits::remote_admin_guard()};
  Locked<limits::RelayGuard> relay_guard{rank::relay_guard};
  Locked<limits::ConnectionWindow> connection_window{rank::connection_window};
  // Where logins and channel Joins check their passwords: two at a time, off the io threads.
  password::Checks password_checks{2};
  // The logins' proofs of their keys, one at a time, so that a storm of
  // logins' signature checks never runs ahead of the call on the io threads.
  password::Checks proof_checks{1};
  Locked<std::weak_ptr<AdminContext>> admin{rank::admin};
  // The WebCert every login receives; none without browser access.
  Locked<std::optional<proto::WebCert>> web_cert{rank::web_cert};
  // Set once: the WebRTC certificate, and its attestation with the WebRTC port.
  struct RtcInfo {
    http::Attestation attestation;
    std::uint16_t port = 0;
  };
  struct RtcSlot {
    std::shared_ptr<const http::BrowserCert> cert;
    std::optional<RtcInfo> info;
  };
  Locked<RtcSlot> rtc{rank::rtc_cert};
  // Where the AI participant takes the steward's notices; empty while none
  // runs. The sender must not block: what nobody takes is dropped.
  Locked<std::function<void(AiNotice)>> report_channel{rank::report_channel};
  // The problem report last previewed or refused, for the next send.
  Locked<std::optional<problem::ProblemReport>> problem_slot{rank::problem_slot};
  // Set by the standalone server's run once it has started.
  Locked<std::optional<RunSettings>> run_settings{rank::run_settings};

  // The current settings; never changes once read.
  std::shared_ptr<const Config> config() const { return config_.load(); }
  // Builds a new snapshot from the current one and puts it in place at once;
  // changes are made one at a time.
  void update_config(const std::function<void(Config&)>& change);
  // Takes over the loaded settings (and the folder they are saved to): one
  // new snapshot, then the channel options through the channel tree.
  void apply_settings(const Settings& s, std::optional<std::filesystem::path> folder = std::nullopt);

  // Connections whose login has not ended yet, shared by network
  // (net::Places); under pressure one that has not sent its Auth goes after
  // the places' patience.
  std::atomic<std::uint32_t> logins_in_progress{0};
  Locked<net::Places> login_places{rank::login_places};
  // What the server's QUIC connections hold for peers that have not taken
  // it yet, all of them together, browsers' too. Replaced only before the
  // server runs.
  std::shared_ptr<quic::SendBudget> send_budget = std::make_shared<quic::SendBudget>();
  // Addresses people logged in from: their new connections may take the
  // handshake places kept back from a crowd.
  Locked<KnownAddresses> known_addresses{rank::known_addresses};

  // Raised by the stop and restart operations; the restart flag is set first.
  std::atomic<bool> restart{false};
  WakeOne stop_signal;
  Locked<std::function<void()>> on_stop{rank::on_stop};
  void request_stop(bool restart_after);
  // What the public-listing task waits on besides its heartbeat.
  WakeOne listing_wake;
  // The public listing and the relay as their tasks last recorded them.
  ListingStatus listing_status() const;
  RelayStatus relay_status() const;
  ListingRecord& listing_record() { return *listing_; }
  RelayRecord& relay_record() { return *relay_; }
  // Bytes the relays carried that no heartbeat has reported yet.
  const std::shared_ptr<std::atomic<std::uint64_t>> relay_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The relay task's relays in use, so the stop can close them.
  Locked<std::vector<std::weak_ptr<relay::Relay>>> relays{rank::relays};

  // Changes the kept settings (nothing without a data folder) and writes
  // server.json. The snapshot lock covers only the change and the copy; the
  // write runs under a writer lock of its own and never puts an older
  // snapshot over a newer one, so the newest settings end on disk.
  expected<void, Error> save_setting(const std::function<void(Settings&)>& change);
  // Runs right before each server.json write, with only the writer lock
  // held; set before the server is shared. Tests make writes slow with it.
  std::function<void()> before_settings_write;
  // Held around reading the tree and saving it, so two saves of the channel
  // part never write an older tree last.
  RankedMutex channel_save{rank::channel_save};
  // Held around a person's rank or role change and its write to server.db,
  // so that the stored value is the one in force.
  RankedMutex member_save{rank::member_save};

  // Takes over the stores opened at start; invites that name a channel this
  // run does not have land in the Lobby.
  void adopt_stores(invites::InviteStore i, medals::MedalStore m, floor::FloorStore f);

  std::optional<std::filesystem::path> data_folder() const { return data_dir; }

  // The AI participant's run, its connections and where its tasks run.
  ai::AiSlot& ai() { return *ai_; }
  // What the administration asks of the AI; the host's.
  const AiControl ai_control;
  // What the sessions ask of the administration, and it of the setup import; the host's.
  const AdminControl admin_control;
  // Held around whole AI starts and the settings changes they follow, so
  // keys, flags and the run come from one.
  RankedMutex ai_start{rank::ai_start};

 private:
  // Takes the held value's type from the call, so that it need be complete
  // only where a caller reaches it.
  template <class T, class F>
  static auto with_held(const std::unique_ptr<Locked<T>>& held, F&& f) {
    return held->with(std::forward<F>(f));
  }

  SharedState state_;
  std::unique_ptr<ListingRecord> listing_;
  std::unique_ptr<RelayRecord> relay_;
  std::unique_ptr<Locked<store::Store>> store_;
  std::unique_ptr<Locked<invites::InviteStore>> invites_;
  std::unique_ptr<Locked<medals::MedalStore>> medals_;
  std::unique_ptr<Locked<floor::FloorStore>> floor_;
  std::unique_ptr<Locked<BlackBox>> blackbox_;
  std::unique_ptr<Locked<perf::PerfMeter>> meter_;
  std::unique_ptr<ai::AiSlot> ai_;
  std::atomic<std::shared_ptr<const Config>> config_{std::make_shared<const Config>()};
  RankedMutex config_writer_{rank::config};
  RankedMutex settings_file_{rank::settings_file};
  std::uint64_t settings_written_ = 0;  // the version last written, under settings_file_
};

}  // namespace korvan::server
