// "status": built while the State lock is held from the first step to the
// last; inside it only small values are read, each under its own lock or
// from the settings snapshot, and nothing waits for a disk.
#include "korvan/server/admin/context.hpp"
#include "korvan/server/admin/status.hpp"

#include <asio/ip/address.hpp>

#include "groups.hpp"
#include "korvan/server/core/version.hpp"
#include "korvan/server/diag/perf.hpp"
#include "korvan/server/session/addresses.hpp"
#include "korvan/server/core/restart.hpp"
#include "korvan/server/diag/replay.hpp"
#include "korvan/server/records/answers.hpp"
#include "korvan/server/session/links.hpp"

namespace korvan::admin {
namespace {

std::optional<std::string> link_at(const links::ServerAddresses& addresses, const std::optional<std::string>& host) {
  if (!host) return std::nullopt;
  return links::browser_link(addresses, *host);
}

}  // namespace

json::Value status_json(Server& s, LanLookup lan) {
  // Kept past the State lock, so the context is never released under it.
  auto ctx = s.admin.with([](const std::weak_ptr<server::AdminContext>& w) { return w.lock(); });
  // The meter is read before the State lock, which it may not be taken under.
  auto insights = s.with_meter([](perf::PerfMeter& m) { return replay::build(m.samples); });
  // Browsers bound to one address are reached there, as the start line says.
  auto bound = s.run_settings.with([](const std::optional<server::RunSettings>& r) {
    std::optional<std::string> host;
    if (r && r->web) host = r->web->substr(0, r->web->rfind(':'));
    if (host && host->starts_with('[')) host = host->substr(1, host->size() - 2);
    if (host) {
      asio::error_code ec;
      if (auto ip = asio::ip::make_address(*host, ec); ec || ip.is_unspecified()) host.reset();
    }
    return host;
  });
  return s.with_state([&](server::State& st) {
    server::records::StatusRecord out;
    auto addresses = links::server_addresses(s, lan);
    auto config = s.config();

    // The public address: the configured host, else the router's report;
    // an IPv6 text goes inside brackets.
    std::optional<std::string> public_address = addresses.host;
    if (public_address && public_address->find(':') != std::string::npos)
      public_address = "[" + *public_address + "]";
    std::optional<std::string> source;
    if (addresses.host) source = addresses.host_configured ? "manual" : "router";

    // The link insights only apply with the browser endpoint: without a public
    // address there is no internet link, and a browser link changes with the
    // certificate, which is renewed 6 days before it expires.
    if (addresses.browser) {
      if (!addresses.host) {
        insights.push(server::records::Insight{.code = "no_public"}.to_json());
      }
      constexpr std::uint64_t kRenewBefore = 518400;
      const std::uint64_t not_after = addresses.browser->web.not_after;
      const std::uint64_t renewal = not_after > kRenewBefore ? not_after - kRenewBefore : 0;
      const std::int64_t now_ms = s.clock->unix_ms();
      std::uint64_t left = renewal;
      if (now_ms >= 0) {
        const auto now = static_cast<std::uint64_t>(now_ms / 1000);
        left = renewal > now ? renewal - now : 0;
      }
      if (left < 86400) {
        insights.push(server::records::Insight{.code = "link_changes", .hour = left / 3600}.to_json());
      }
    }
    out.insights = std::move(insights);

    out.name = st.name();
    out.version = std::string(server::kVersion);
    if (ctx && st.clock().now() > ctx->started)
      out.uptime_s = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(st.clock().now() - ctx->started).count());
    out.port = addresses.port;
    if (addresses.browser) out.web_port = addresses.web_port;
    out.lan_address = addresses.lan;
    // Without a LAN address, this PC, as the start line and invites name it.
    out.web_link = link_at(addresses, bound ? *bound : addresses.lan.value_or("127.0.0.1"));
    out.public_address = public_address;
    out.public_host = config->public_host;
    out.public_source = source;
    out.internet_link = link_at(addresses, addresses.host);
    out.fingerprint = identity::fingerprint(s.identity.public_key());
    out.password = config->password_hash.has_value();

    auto records = task_records(s);
    if (config->settings) out.listing.settings = config->settings->second.listing.to_json();
    out.listing.status = std::move(records.listing);
    out.direct_known = config->settings ? config->settings->second.direct_known : true;

    for (auto& [id, e] : st.sessions().all()) {
      if (e.via_relay) ++out.relay.guests;
      if (!e.user.bot) ++out.people;
    }
    out.relay.status = std::move(records.relay);
    out.relay.limits = config->relay_limits;

    out.users = st.sessions().size();
    out.max_users = config->max_users;
    out.channels = st.channels().size();
    // This build runs on Linux; the page reads any other value than
    // "windows" as not Windows.
    out.os = "linux";
    out.can_restart = server::can_restart();
    return out.to_json();
  });
}

Result on(Ctx& ctx, const Command::Status&) { return status_json(ctx.server); }

}  // namespace korvan::admin
