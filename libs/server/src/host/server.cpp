// Server's construction and destruction, the one place that sees every
// store and record it holds.
#include "korvan/server/core/server.hpp"

#include "korvan/server/admin/context.hpp"
#include "korvan/server/ai/apply.hpp"
#include "korvan/server/ai/start.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/diag/perf.hpp"
#include "korvan/server/remote/remote.hpp"
#include "korvan/server/setup/plan.hpp"
#include "korvan/server/core/relay_status.hpp"
#include "korvan/server/store/floor.hpp"
#include "korvan/server/store/invites.hpp"
#include "korvan/server/store/medals.hpp"
#include "korvan/server/store/store.hpp"

namespace korvan::server {
namespace {

// Null when remote::login gives no result. Otherwise the result moves into a shared, read-only
// record, in the form that remote_serve takes over for the session.
std::shared_ptr<const remote::RemoteAdmin> remote_login(Server& server, const Link& link, SendQueue& queue,
                                                        bool via_relay, ByteSpan challenge, std::uint32_t request_id,
                                                        const proto::Auth& auth) {
  auto admin = remote::login(server, link, queue, via_relay, challenge, request_id, auth);
  if (!admin) return nullptr;
  return std::make_shared<const remote::RemoteAdmin>(std::move(*admin));
}

// Not a coroutine itself, it only hands on the awaitable of serve_session. The reader is taken by
// reference, so the caller keeps it alive until that awaitable has ended.
asio::awaitable<void> remote_serve(std::shared_ptr<const remote::RemoteAdmin> admin, std::shared_ptr<Server> server,
                                   control::Reader& reader, std::shared_ptr<SendQueue> queue) {
  return remote::serve_session(std::move(admin), std::move(server), reader, std::move(queue));
}

AdminControl admin_control_of() {
  return {.reach = admin_reach,
          .remote_offered = remote::offered,
          .remote_login = remote_login,
          .remote_serve = remote_serve,
          .setup_import = exchange::apply};
}

}  // namespace

// The argument `c` is empty once `clock` has taken it, so state_ is built from the member, which
// therefore has to be declared before state_. The invite, medal and floor stores begin empty here;
// start() hands over the opened ones through adopt_stores before it accepts a client.
Server::Server(std::shared_ptr<Clock> c, identity::Identity id, std::string name,
               const std::vector<std::string>& channels, store::Store s, BlackBox box,
               std::optional<std::filesystem::path> dir, const ChannelIds& channel_ids)
    : clock(std::move(c)),
      data_dir(std::move(dir)),
      identity(std::move(id)),
      ai_control(ai::control()),
      admin_control(admin_control_of()),
      state_(std::move(name), channels, clock, channel_ids),
      listing_(std::make_unique<ListingRecord>()),
      relay_(std::make_unique<RelayRecord>()),
      store_(std::make_unique<Locked<store::Store>>(rank::store, std::move(s))),
      invites_(std::make_unique<Locked<invites::InviteStore>>(rank::invites)),
      medals_(std::make_unique<Locked<medals::MedalStore>>(rank::medals)),
      floor_(std::make_unique<Locked<floor::FloorStore>>(rank::floor)),
      blackbox_(std::make_unique<Locked<BlackBox>>(rank::blackbox, std::move(box))),
      meter_(std::make_unique<Locked<perf::PerfMeter>>(rank::meter)),
      ai_(std::make_unique<ai::AiSlot>()) {
  // These were built without a clock. They get the server's own, so that their times come from the
  // same source as those of state_.
  invites_->with([&](invites::InviteStore& st) { st.clock = clock; });
  medals_->with([&](medals::MedalStore& st) { st.clock = clock; });
  meter_->with([&](perf::PerfMeter& m) { m.probe.clock = clock; });
  // The bare `this` holds because state_ is a member and cannot outlive the server.
  state_.on_channels_removed([this](const std::vector<std::uint32_t>& ids) {
    invites_->with([&](invites::InviteStore& st) { invites::channels_removed(st, ids); });
  });
  // A login keeps its place while its password check waits its turn: room
  // for five guesses in flight from each of 80 networks beside a newcomer.
  net::PlaceRules logins;
  // 80 networks with five guesses each take 400 of the 512 places, which leaves 112 for others.
  logins.open = 512;
  logins.least = 4;
  login_places.with([&](net::Places& p) { p = net::Places(logins); });
  // Members are known from the start: a crowd right after a restart does
  // not shut them out.
  std::vector<asio::ip::address> members;
  // The addresses are gathered in a local list first, so the store's lock is released before the
  // one of known_addresses is taken.
  store_->with([&](const store::Store& st) {
    for (const auto& [key, m] : st.members) {
      // With an error code, a last address that does not parse is skipped instead of throwing out
      // of the constructor.
      std::error_code ec;
      auto a = asio::ip::make_address(m.last_address, ec);
      if (!ec) members.push_back(a);
    }
  });
  known_addresses.with([&](KnownAddresses& k) {
    for (const auto& a : members) k.add(a, KnownAddresses::Kind::member);
  });
}

// Defaulted here and not in the class, because a unique_ptr can only destroy a complete type and
// the includes above supply the types of the stores and records.
Server::~Server() = default;

}  // namespace korvan::server
