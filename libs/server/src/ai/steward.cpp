/*
 * Does the AI's unattended chores: letting newcomers in, moving idle people to the AFK channel,
 * and kicking, banning or alerting on request. run ticks every three seconds on a worker and calls
 * doorman each time and afk_move every tenth time. doorman gathers the waiting people, lets
 * doorman_check decide with the memory kept in StewardState, and admits through act::run_own.
 * doorman and afk_move do nothing unless their switch is on and the AI holds the needed right.
 */
#include "korvan/server/ai/steward.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>

#include "korvan/base/unicode.hpp"
#include "korvan/proto/rights.hpp"
#include "korvan/server/ai/act.hpp"
#include "korvan/server/ai/bot/reply.hpp"
#include "korvan/server/ai/memory.hpp"
#include "korvan/server/records/text.hpp"
#include "korvan/server/session/session.hpp"

namespace korvan::steward {
namespace {

using Verdict = DoormanDecision::Verdict;
using proto::Right;

struct SpamName {
  std::string_view en, nl;
};
// A reason number is the index in this table, so the order of the rows must not change.
constexpr std::array<SpamName, 5> kSpam = {{
    {"too many messages", "te veel berichten"},
    {"the same message again and again", "steeds hetzelfde bericht"},
    {"many links", "veel links"},
    {"many pictures", "veel plaatjes"},
    {"many mentions", "veel vermeldingen"},
}};

constexpr std::string_view kAdvert = "name looks like a link or advert";
constexpr std::string_view kKicked = "kicked in the last 24 hours";

bool dutch(const ai::AiContext& c) { return c.settings.language != "en"; }

bool ai_holds(std::uint64_t ai_rights, std::string_view tool) {
  const auto need = act::required_right(tool);
  return need.kind == act::ToolNeed::Kind::Right && (ai_rights >> static_cast<unsigned>(need.right) & 1);
}

// The empty first field marks a notice for the moderators; the doorman's greeting puts a person's
// key there.
void tell_moderators(ai::AiContext& c, std::string text) { c.events->send({std::nullopt, std::move(text)}); }

json::Value detail(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : members) out.set(k, v);
  return out;
}

}  // namespace

// Returns one decision per waiting person, in the same order, which doorman relies on to match
// them by index. It calls no host and changes nothing but state.
DoormanRound doorman_check(StewardState& state, const std::vector<Waiting>& waiting, std::uint64_t now,
                           std::uint32_t raid) {
  auto still_waits = [&](std::uint32_t session) {
    return std::ranges::any_of(waiting, [&](const Waiting& w) { return w.session == session; });
  };
  // Someone who left is forgotten, so coming back counts as a new arrival and can be held and
  // reported again.
  std::erase_if(state.seen, [&](const auto& e) { return !still_waits(e.first); });
  std::erase_if(state.held, [&](std::uint32_t s) { return !still_waits(s); });
  // emplace succeeds just on the first sight of a session, so waiting through many ticks adds one
  // arrival, not one per tick.
  for (const auto& w : waiting)
    if (state.seen.emplace(w.session, now).second) state.arrivals.push_back(now);
  while (!state.arrivals.empty() && state.arrivals.front() + kArrivalWindow < now) state.arrivals.pop_front();

  DoormanRound round;
  // With raid at 5 the sixth arrival in the window starts the pause. The second test keeps a
  // running pause from being extended or announced again.
  if (state.arrivals.size() > raid && now >= state.paused_until) {
    state.paused_until = now + kRaidPause;
    round.pause_started = true;
  }
  for (const auto& w : waiting) {
    DoormanDecision d{w.session, Verdict::Admit, {}};
    // During a pause nobody is put in held, so a doubtful name is still announced once the pause
    // ends.
    if (now < state.paused_until) {
      d.verdict = Verdict::Wait;
    } else {
      if (w.kicked_recently)
        d.reason = kKicked;
      else if (bot::has_link(w.name) || text::lower(w.name).find(".com") != std::string::npos ||
               text::char_count(w.name) >= 33)
        d.reason = kAdvert;
      // The first doubtful look gives Hold, which doorman reports; later ticks give Wait, so the
      // moderators are not told every three seconds.
      if (!d.reason.empty()) d.verdict = state.held.insert(w.session).second ? Verdict::Hold : Verdict::Wait;
    }
    round.decisions.push_back(std::move(d));
  }
  return round;
}

std::string_view spam_reason_name(unsigned reason, bool in_dutch) {
  if (reason >= kSpam.size()) return {};
  return in_dutch ? kSpam[reason].nl : kSpam[reason].en;
}

// afk_minutes is widened before multiplying, so 10 gives 600 seconds and large values do not
// overflow. People already in the AFK channel are skipped, or they would be picked again each
// round.
std::vector<std::uint32_t> afk_candidates(const std::vector<ai::PersonView>& people, std::uint32_t afk_channel,
                                          std::uint32_t afk_minutes) {
  std::vector<std::uint32_t> out;
  for (const auto& p : people)
    if (p.channel != afk_channel && p.muted_or_deafened && p.idle_s >= std::uint64_t{afk_minutes} * 60)
      out.push_back(p.session);
  return out;
}

void doorman(ai::AiContext& c, StewardState& state, std::uint64_t now) {
  const auto& autos = c.settings.auto_;
  const auto ai_rights = act::rights_word(c.settings);
  if (!c.host || !autos.doorman || !ai_holds(ai_rights, "admit_user")) return;
  const ai::AiHost& host = *c.host;
  const bool nl = dutch(c);

  std::vector<ai::PersonView> newcomers;
  std::vector<Waiting> waiting;
  for (auto& p : host.people())
    if (p.waiting && !p.bot) {
      // Both lists are filled together, and this one before p is moved away, so newcomers and
      // waiting share their indexes.
      waiting.push_back({p.name, p.session, host.kicked_recently(p.session)});
      newcomers.push_back(std::move(p));
    }
  auto round = doorman_check(state, waiting, now, autos.doorman_raid);

  const auto actor = act::automatic_actor(c.settings.name, "doorman");
  // Set just in the round that starts the pause. The notice says 10 minutes in plain text, while
  // the length comes from kRaidPause, so change them together.
  if (round.pause_started) {
    host.record(actor, "ai.doorman_paused", detail({{"waiting", waiting.size()}}));
    tell_moderators(c, nl ? fmt::format("Veel nieuwkomers tegelijk ({} wachten in de Entree). Ik laat 10 minuten "
                                        "niemand automatisch toe; laat zelf toe wie je kent.",
                                        waiting.size())
                          : fmt::format("Many newcomers at once ({} waiting in the Entree). I am not letting anyone in "
                                        "automatically for 10 minutes; admit the people you know yourself.",
                                        waiting.size()));
  }
  const auto greeting = std::string(trim_white_space(autos.doorman_greeting));
  for (std::size_t i = 0; i < round.decisions.size(); ++i) {
    const auto& d = round.decisions[i];
    const auto& who = newcomers[i];
    if (d.verdict == Verdict::Hold) {
      host.record(actor, "ai.doorman_hold", detail({{"name", who.name}, {"reason", d.reason}}));
      tell_moderators(c, nl ? fmt::format("{} wacht in de Entree en laat ik niet zelf toe: {}.", who.name,
                                          reason_nl(d.reason))
                            : fmt::format("{} is waiting in the Entree and I am not letting them in myself: {}.",
                                          who.name, d.reason));
    } else if (d.verdict == Verdict::Admit) {
      auto done = act::run_own(host, c.settings.name, ai_rights, {who.session, who.identity_key}, "admit_user",
                               detail({{"role", autos.doorman_role}}), "doorman");
      // A failed admission leaves the person waiting, so a later tick can try again. The greeting
      // goes out only after success.
      if (!done)
        spdlog::info("doorman did not admit session={} error={}", who.session, done.error().text());
      else if (!greeting.empty())
        c.events->send({who.identity_key, greeting});
    }
  }
}

void afk_move(ai::AiContext& c) {
  const auto& autos = c.settings.auto_;
  const auto ai_rights = act::rights_word(c.settings);
  if (!c.host || !autos.afk || !ai_holds(ai_rights, "move_user")) return;
  // The channel is looked up by name on each run, so if the name is not found the moves simply
  // stop.
  auto afk = c.host->channel_by_name(autos.afk_channel);
  if (!afk) return;
  auto people = c.host->people();
  std::erase_if(people, [](const ai::PersonView& p) { return p.waiting || p.bot; });
  for (auto session : afk_candidates(people, *afk, autos.afk_minutes)) {
    auto it = std::ranges::find(people, session, &ai::PersonView::session);
    auto done = act::run_own(*c.host, c.settings.name, ai_rights, {session, it->identity_key}, "move_user",
                             detail({{"channel", *afk}}), "AFK");
    if (!done) spdlog::debug("AFK move skipped session={} error={}", session, done.error().text());
  }
}

// A kick or ban that fails, or a missing host, falls through to the alert below, so the moderators
// hear of it. The returned phrase ends up in check_report's answer.
std::string alert_moderators(ai::AiContext& c, const Target& target, Escalation step, std::string_view reason) {
  const auto ai_rights = act::rights_word(c.settings);
  if (c.host && step == Escalation::kick) {
    if (act::run_own(*c.host, c.settings.name, ai_rights, {target.session, target.key}, "kick_user",
                     detail({{"reason", reason}}), reason))
      return fmt::format("{} was kicked", target.name);
  } else if (c.host && step == Escalation::ban) {
    // 168 hours is the 7 days named in the text below.
    if (act::run_own(*c.host, c.settings.name, ai_rights, {target.session, target.key}, "ban_user",
                     detail({{"reason", reason}, {"hours", 168}}), reason))
      return fmt::format("{} was banned for 7 days", target.name);
  }
  if (c.host)
    c.host->record(act::automatic_actor(c.settings.name, reason), "ai.alert",
                   detail({{"name", target.name}, {"reason", reason}}));
  tell_moderators(c, dutch(c) ? fmt::format("Kijk even naar {}: {}. Ik kan of mag hier zelf niets aan doen.",
                                            target.name, reason_nl(reason))
                              : fmt::format("Please look at {}: {}. I cannot or may not act on this myself.",
                                            target.name, reason));
  return "passed to the moderators";
}

asio::awaitable<void> run(std::shared_ptr<ai::AiContext> context) {
  using namespace std::chrono_literals;
  constexpr auto kPeriod = 3s;
  // Shared with the submitted work, so the state lives as long as either of them needs it.
  auto state = std::make_shared<StewardState>();
  const std::shared_ptr<Clock> clock = context->clock ? context->clock : system_clock();
  const auto ex = co_await asio::this_coro::executor;
  session::Waits waits;
  waits.clock = clock;
  auto due = clock->now();
  for (std::uint64_t tick = 1;; ++tick) {
    // An abort ends the sleep as its time coming would: no tick follows it.
    const auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return;
    // At three seconds a tick this comes about every 30 seconds, and not on the first tick.
    const bool afk_tick = tick % 10 == 0;
    // The tick's work blocks, so it runs on the steward's own worker, never
    // behind an answer; the task waits for it, so ticks never overlap.
    auto finished = std::make_shared<ai::Bell>(ex);
    (void)context->ticking->submit([context, state, afk_tick, clock, finished]() -> provider::AskPool::Answer {
      // Rings from its destructor however the work is left, as the wait below would otherwise not
      // finish.
      struct Ring {
        std::shared_ptr<ai::Bell> bell;
        ~Ring() { bell->ring(); }
      } ring{finished};
      try {
        if (context->host) {
          {
            std::lock_guard lock(state->lock);
            doorman(*context, *state, clock->unix_seconds());
          }
          if (afk_tick) afk_move(*context);
        }
      } catch (const std::exception& e) {
        // A tick that fails is forgotten; the next one comes as usual.
        spdlog::warn("AI steward tick failed error={}", e.what());
      }
      return std::string();
    });
    co_await finished->wait();
    // Counts from the previous due time so that ticks do not drift. If the first tick takes 7
    // seconds and the next ones are quick, due is 3 and then 6, so two ticks follow at once; at 9
    // the rhythm is back.
    due += kPeriod;
    const auto now = clock->now();
    if (due > now) co_await waits.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(due - now));
  }
}

}  // namespace korvan::steward
