/*
 * Runs the periodic work of the server: it measures statistics, sends them to the sessions and on
 * some ticks also records a performance sample. An endless task waits for the ticker, does one
 * tick and sends its result before waiting again, so two rounds never overlap. A long tick copies
 * what it needs out of the server state, then feeds the meter, the history and the automatic
 * report.
 */
#include "korvan/server/admin/context.hpp"
#include "korvan/server/diag/perf.hpp"
#include "korvan/server/host/housekeeping.hpp"

#include <algorithm>
#include <span>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "korvan/server/diag/reports.hpp"
#include "korvan/server/store/store.hpp"

namespace korvan::housekeeping {

std::optional<server::records::AiSettings> report_settings(const std::filesystem::path& folder) {
  using server::records::AiSettings;
  auto s = AiSettings::normalize(AiSettings::load(folder));
  if (s.report.mode == "off") return std::nullopt;
  return s;
}

StatsRound tick(server::Server& server, std::uint64_t count) {
  std::vector<perf::SessionTraffic> snapshots;
  StatsRound stats;
  bool long_pass = count % kTicksPerLongPass == 0;
  // Data for the meter is copied here, so sampling and the history step run after this call has
  // ended.
  server.with_state([&](server::State& s) {
    stats.stats = state::measure_stats(s);
    stats.recipients = s.sessions().ids();
    state::expire_priority(s);
    // Leaves only the lambda; the statistics gathered so far are still returned and sent.
    if (!long_pass) return;
    for (auto& [id, e] : s.sessions().all()) {
      perf::SessionTraffic t;
      t.session = id;
      // A session without a link still gets an entry, with its traffic left at the defaults.
      if (e.link) {
        auto traffic = link::transport_stats(e.link);
        t.received = traffic.bytes_received;
        t.sent = traffic.bytes_sent;
      }
      const auto& q = e.quality;
      t.person = {e.user.display_name, store::key_fingerprint(e.user.identity_key), e.user.channel, q.rtt_ms,
                  q.loss_permille,     q.jitter_ms,                                   e.via_relay,    e.user.bot};
      snapshots.push_back(std::move(t));
    }
  });
  if (!long_pass) return stats;
  std::optional<server::records::Row> row = server.with_meter([&](perf::PerfMeter& m) {
    perf::sample(m, snapshots);
    return std::optional(server::records::Row::from_sample(m.samples.back()));
  });
  auto ctx = server.admin.with([](auto& w) { return w.lock(); });
  // The row is dropped when the admin context is gone; the statistics still go out.
  if (!ctx || !row) return stats;
  auto folder = server.data_folder();
  // Read before the row is moved into the history below.
  std::uint64_t now = row->t;
  ctx->history.with([&](std::optional<perf::PerfHistory>& h) {
    if (!h) h = perf::load(folder, now);
    perf::append(*h, std::move(*row));
    // Still under the history's lock, so a "report" never sees half a step.
    reports::automatic_step(server, ctx->archive, *h, now);
  });
  return stats;
}

asio::awaitable<void> send_stats(std::shared_ptr<server::Server> server, StatsRound round) {
  auto executor = co_await asio::this_coro::executor;
  // Looks into the round, which the coroutine holds by value, so it stays valid across the waits.
  const std::span<const std::uint32_t> all(round.recipients);
  for (std::size_t at = 0; at < all.size(); at += kStatsRecipientsPerSlice) {
    // A slice, then the back of the queue: sent at once, the statistics of a
    // full channel held the server for tens of milliseconds.
    if (at > 0) co_await asio::post(executor, asio::use_awaitable);
    const auto slice = all.subspan(at, std::min(kStatsRecipientsPerSlice, all.size() - at));
    // Enters the state anew for each slice, so other work can get in between.
    server->with_state([&](server::State& s) { state::send_stats(s, round.stats, slice); });
  }
}

asio::awaitable<void> monitor_task(std::shared_ptr<server::Server> server) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  Ticker ticker(std::chrono::steady_clock::now(), kTick);
  std::uint64_t count = 0;
  for (;;) {
    timer.expires_at(ticker.due());
    co_await timer.async_wait(asio::use_awaitable);
    ticker.fired(std::chrono::steady_clock::now());
    // Counts from 1, so the first long pass comes after kTicksPerLongPass ticks and not at the
    // start.
    co_await send_stats(server, tick(*server, ++count));
  }
}

}  // namespace korvan::housekeeping
