// "status": built while the State lock is held from the first step to the
// last; inside it only small values are read, each under its own lock or
// from the settings snapshot, and nothing waits for a disk.
#include "korvan/server/admin/context.hpp"
#include "korvan/server/admin/status.hpp"

#include "groups.hpp"
#include "korvan/server/core/version.hpp"
#include "korvan/server/diag/perf.hpp"
#include "korvan/server/session/addresses.hpp"
#include "korvan/server/core/restart.hpp"
#include "korvan/server/diag/replay.hpp"
#include "korvan/server/session/links.hpp"

namespace korvan::admin {
namespace {

json::Value text_or_null(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(nullptr); }

json::Value limits_json(const server::records::RelayLimits& l) {
  auto o = json::Value::object();
  o.set("connections_per_minute", l.connections_per_minute);
  o.set("entree_guests", l.entree_guests);
  return o;
}

}  // namespace

json::Value status_json(Server& s, LanLookup lan) {
  // Kept past the State lock, so the context is never released under it.
  auto ctx = s.admin.with([](const std::weak_ptr<server::AdminContext>& w) { return w.lock(); });
  // The meter is read before the State lock, which it may not be taken under.
  auto insights = s.with_meter([](perf::PerfMeter& m) { return replay::build(m.samples); });
  return s.with_state([&](server::State& st) {
    auto out = json::Value::object();
    auto addresses = links::server_addresses(s, lan);
    auto config = s.config();

    // The public address: the configured host, else the router's report;
    // an IPv6 text goes inside brackets.
    std::optional<std::string> public_address = addresses.host;
    if (public_address && public_address->find(':') != std::string::npos)
      public_address = "[" + *public_address + "]";
    json::Value source(nullptr);
    if (addresses.host) source = addresses.host_configured ? "manual" : "router";

    // The link insights only apply with the browser endpoint: without a public
    // address there is no internet link, and a browser link changes with the
    // certificate, which is renewed 6 days before it expires.
    if (addresses.browser) {
      if (!addresses.host) {
        auto o = json::Value::object();
        o.set("code", "no_public");
        insights.push(std::move(o));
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
        auto o = json::Value::object();
        o.set("code", "link_changes");
        o.set("hour", left / 3600);
        insights.push(std::move(o));
      }
    }
    out.set("insights", std::move(insights));

    out.set("name", st.name());
    out.set("version", std::string(server::kVersion));
    std::uint64_t uptime = 0;
    if (ctx && st.clock().now() > ctx->started)
      uptime = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(st.clock().now() - ctx->started).count());
    out.set("uptime_s", uptime);
    out.set("port", addresses.port);
    out.set("web_port", addresses.browser ? json::Value(static_cast<unsigned>(addresses.web_port)) : json::Value(nullptr));
    out.set("lan_address", text_or_null(addresses.lan));
    out.set("web_link", addresses.lan ? text_or_null(links::browser_link(addresses, *addresses.lan)) : json::Value(nullptr));
    out.set("public_address", text_or_null(public_address));
    out.set("public_host", config->public_host);
    out.set("public_source", std::move(source));
    out.set("internet_link",
            addresses.host ? text_or_null(links::browser_link(addresses, *addresses.host)) : json::Value(nullptr));
    out.set("fingerprint", identity::fingerprint(s.identity.public_key()));
    out.set("password", config->password_hash.has_value());

    auto records = task_records(s);
    auto listing = json::Value::object();
    listing.set("settings", config->settings ? config->settings->second.listing.to_json() : json::Value(nullptr));
    listing.set("status", std::move(records.listing));
    out.set("listing", std::move(listing));
    out.set("direct_known", config->settings ? config->settings->second.direct_known : true);

    std::uint64_t guests = 0, people = 0;
    for (auto& [id, e] : st.sessions().all()) {
      if (e.via_relay) ++guests;
      if (!e.user.bot) ++people;
    }
    auto relay = json::Value::object();
    relay.set("status", std::move(records.relay));
    relay.set("limits", limits_json(config->relay_limits));
    relay.set("guests", guests);
    out.set("relay", std::move(relay));

    out.set("users", static_cast<std::uint64_t>(st.sessions().size()));
    out.set("max_users", config->max_users);
    out.set("people", people);
    out.set("channels", static_cast<std::uint64_t>(st.channels().size()));
    // This build runs on Linux; the page reads any other value than
    // "windows" as not Windows.
    out.set("os", "linux");
    out.set("can_restart", server::can_restart());
    return out;
  });
}

Result status(Server& s, const Command&) { return status_json(s); }

}  // namespace korvan::admin
